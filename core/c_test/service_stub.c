/* Runs a small HTTP/1.1 server on a loopback socket, with one background thread that answers
   connections strictly one after another. stub_start opens the socket and starts accept_loop,
   which hands each connection to serve; serve reads one whole request, logs it, and picks the
   answer from the method and path. The upload state and the request log live in service_stub and
   are changed under its mutex, so stub_requests can copy the log from another thread. stub_stop
   must follow a successful stub_start, because it joins that thread. */
#define _POSIX_C_SOURCE 200809L
#include "service_stub.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

typedef struct buffer {
  char* data;
  size_t size, capacity;
} buffer;

/* Grows by doubling and always keeps one spare byte for a NUL, so the string functions can search
   the data. With 4000 bytes held in a capacity of 4096, adding 8192 needs 12193, so the capacity
   goes through 8192 to 16384. On failure the old block stays valid and the caller still has to
   free it. */
static int buffer_append(buffer* b, const char* data, size_t size) {
  if (b->size + size + 1 > b->capacity) {
    size_t capacity = b->capacity ? b->capacity : 4096;
    while (capacity < b->size + size + 1) capacity *= 2;
    char* grown = realloc(b->data, capacity);
    if (!grown) return -1;
    b->data = grown;
    b->capacity = capacity;
  }
  memcpy(b->data + b->size, data, size);
  b->size += size;
  b->data[b->size] = '\0';
  return 0;
}

/* Loops because send may accept only part of the data. An error ends it silently, and MSG_NOSIGNAL
   turns a closed peer into such an error instead of a SIGPIPE that would kill the process. */
static void send_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= (size_t)n;
  }
}

static void reply(int fd, int status, const char* extra_headers, const char* body, size_t body_size) {
  const char* reason = status == 200   ? "OK"
                       : status == 206 ? "Partial Content"
                       : status == 404 ? "Not Found"
                       : status == 416 ? "Range Not Satisfiable"
                                       : "Error";
  char head[512];
  int n = snprintf(head, sizeof head,
                   "HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %zu\r\n"
                   "Connection: close\r\n%s\r\n",
                   status, reason, body_size, extra_headers ? extra_headers : "");
  send_all(fd, head, (size_t)n);
  send_all(fd, body, body_size);
}

/* Copies the value of header name (case-insensitive) into out; empty when absent. */
static void header_value(const char* head, const char* name, char* out, size_t size) {
  out[0] = '\0';
  size_t length = strlen(name);
  /* Starting at the first line break skips the request line, and a line beginning with a carriage
     return is the blank one that ends the head, so body text is never taken for a header. */
  for (const char* line = strstr(head, "\r\n"); line && line[2] != '\r'; line = strstr(line + 2, "\r\n")) {
    const char* start = line + 2;
    /* Matching at the line start and requiring the colon keeps "Range" from matching
       "Content-Range". */
    if (strncasecmp(start, name, length) == 0 && start[length] == ':') {
      const char* value = start + length + 1;
      while (*value == ' ') ++value;
      const char* end = strstr(value, "\r\n");
      size_t n = end ? (size_t)(end - value) : strlen(value);
      if (n >= size) n = size - 1;
      memcpy(out, value, n);
      out[n] = '\0';
      return;
    }
  }
}

/* The value of "key": in a compact JSON body, as text (strings without quotes). */
static void json_value(const char* body, const char* key, char* out, size_t size) {
  out[0] = '\0';
  char pattern[64];
  /* The colon is part of the pattern, so a key followed by a space before its colon is not found. */
  snprintf(pattern, sizeof pattern, "\"%s\":", key);
  const char* at = strstr(body, pattern);
  if (!at) return;
  at += strlen(pattern);
  int quoted = *at == '"';
  if (quoted) ++at;
  size_t n = 0;
  while (at[n] && (quoted ? at[n] != '"' : (at[n] != ',' && at[n] != '}'))) ++n;
  if (n >= size) n = size - 1;
  memcpy(out, at, n);
  out[n] = '\0';
}

static void serve(service_stub* stub, int fd) {
  buffer in = {0};
  char chunk[8192];
  size_t head_end = 0;
  long long content_length = 0;
  int continued = 0;
  for (;;) {
    char* end = in.data ? strstr(in.data, "\r\n\r\n") : NULL;
    if (end && !head_end) {
      head_end = (size_t)(end - in.data) + 4;
      char value[64];
      header_value(in.data, "Content-Length", value, sizeof value);
      content_length = atoll(value);
      header_value(in.data, "Expect", value, sizeof value);
      /* A client that sent this header may hold its body back until the interim answer arrives,
         while the loop below would be waiting for that body. */
      if (!continued && strcasecmp(value, "100-continue") == 0) {
        send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n", 25);
        continued = 1;
      }
    }
    /* Without a Content-Length the length is 0 and the request ends with its head. A head of 120
       bytes and a length of 30 need 150 bytes in the buffer. */
    if (head_end && in.size >= head_end + (size_t)content_length) break;
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || buffer_append(&in, chunk, (size_t)n) != 0) {
      free(in.data);
      return;
    }
  }

  stub_request r;
  memset(&r, 0, sizeof r);
  /* The widths leave room for the NUL in the 16 and 256 byte fields. */
  sscanf(in.data, "%15s %255s", r.method, r.path);
  header_value(in.data, "Authorization", r.authorization, sizeof r.authorization);
  header_value(in.data, "Content-Range", r.content_range, sizeof r.content_range);
  header_value(in.data, "Range", r.range, sizeof r.range);
  const char* body = in.data + head_end;
  r.body_size = (size_t)content_length;
  /* Copies at most 511 bytes; the zeroed record supplies the NUL. body_size keeps the full length
     even when the copy is cut. */
  memcpy(r.body, body, r.body_size < sizeof r.body - 1 ? r.body_size : sizeof r.body - 1);

  pthread_mutex_lock(&stub->mutex);
  /* Once the log is full, further requests are still answered but no longer recorded. */
  if (stub->request_count < STUB_MAX_REQUESTS) stub->requests[stub->request_count++] = r;
  char answer[512];
  if (strcmp(r.method, "POST") == 0 && strcmp(r.path, "/api/uploads") == 0) {
    char total[32];
    json_value(r.body, "filename", stub->upload_name, sizeof stub->upload_name);
    json_value(r.body, "total_size", total, sizeof total);
    stub->upload_total = atoll(total);
    stub->upload_size = 0;
    snprintf(answer, sizeof answer, "{\"received_bytes\":0,\"upload_id\":\"up-1\"}");
    reply(fd, 200, NULL, answer, strlen(answer));
  } else if (strcmp(r.method, "PUT") == 0 && stub->stall_uploads && ++stub->stalled_puts > 50) {
    reply(fd, 500, NULL, "stalled", 7);
  } else if (strcmp(r.method, "PUT") == 0 && strcmp(r.path, "/api/uploads/up-1") == 0) {
    long long first = 0, last = 0, total = 0;
    sscanf(r.content_range, "bytes %lld-%lld/%lld", &first, &last, &total);
    /* A chunk may overlap stored bytes but not leave a gap. With 100 bytes stored, a chunk
       starting at 200 is dropped and the answer still reports 100; one of 100 bytes starting at 50
       is stored and makes the size 150. */
    if (!stub->stall_uploads && (size_t)first <= stub->upload_size) {
      char* grown = realloc(stub->upload_bytes, (size_t)first + r.body_size + 1);
      if (grown) {
        stub->upload_bytes = grown;
        memcpy(grown + first, body, r.body_size);
        stub->upload_size = (size_t)first + r.body_size;
      }
    }
    snprintf(answer, sizeof answer, "{\"complete\":%s,\"received_bytes\":%zu,\"total_size\":%lld}",
             (long long)stub->upload_size == stub->upload_total ? "true" : "false", stub->upload_size,
             stub->upload_total);
    reply(fd, 200, NULL, answer, strlen(answer));
  } else if (strcmp(r.method, "POST") == 0 && strcmp(r.path, "/api/uploads/up-1/complete") == 0) {
    snprintf(answer, sizeof answer, "{\"fileName\":\"stored/%s\"}", stub->upload_name);
    reply(fd, 200, NULL, answer, strlen(answer));
  } else if (strcmp(r.method, "POST") == 0 && strcmp(r.path, "/v1/kestrova/StartHighlightAnalysisJob") == 0) {
    snprintf(answer, sizeof answer, "{\"jobid\":\"job-7\"}");
    reply(fd, 200, NULL, answer, strlen(answer));
  } else if (strcmp(r.method, "GET") == 0 && strcmp(r.path, "/api/jobs/job-7/manifest") == 0 && stub->manifest) {
    size_t size = strlen(stub->manifest);
    long long from = 0;
    if (sscanf(r.range, "bytes=%lld-", &from) == 1) {
      /* Also catches an empty manifest, for which size - 1 below would wrap around. */
      if ((size_t)from >= size) {
        reply(fd, 416, NULL, "", 0);
      } else {
        char range_header[128];
        /* Only the start of the range is read, and the answer runs to the end: for 10 bytes and
           "bytes=4-" it is "bytes 4-9/10" with 6 bytes. */
        snprintf(range_header, sizeof range_header, "Content-Range: bytes %lld-%zu/%zu\r\n", from, size - 1, size);
        reply(fd, 206, range_header, stub->manifest + from, size - (size_t)from);
      }
    } else {
      reply(fd, 200, NULL, stub->manifest, size);
    }
  } else {
    snprintf(answer, sizeof answer, "{\"error\":\"not found\"}");
    reply(fd, 404, NULL, answer, strlen(answer));
  }
  pthread_mutex_unlock(&stub->mutex);
  free(in.data);
}

static void* accept_loop(void* argument) {
  service_stub* stub = argument;
  while (!stub->stopping) {
    struct pollfd p = {stub->listen_fd, POLLIN, 0};
    /* The 50 ms timeout lets the loop notice stopping even when no client connects. */
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = accept(stub->listen_fd, NULL, NULL);
    if (fd < 0) continue;
    serve(stub, fd);
    close(fd);
  }
  return NULL;
}

/* Clears the whole record first, so manifest and stall_uploads have to be set after this call. The
   port stays 0 for bind, which lets the system choose one; getsockname then reads it back. */
int stub_start(service_stub* stub) {
  memset(stub, 0, sizeof *stub);
  pthread_mutex_init(&stub->mutex, NULL);
  stub->listen_fd = socket(AF_INET, SOCK_STREAM, 0);
  if (stub->listen_fd < 0) return -1;
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(stub->listen_fd, (struct sockaddr*)&address, sizeof address) != 0 || listen(stub->listen_fd, 16) != 0 ||
      getsockname(stub->listen_fd, (struct sockaddr*)&address, &length) != 0) {
    close(stub->listen_fd);
    return -1;
  }
  stub->port = ntohs(address.sin_port);
  if (pthread_create(&stub->thread, NULL, accept_loop, stub) != 0) {
    close(stub->listen_fd);
    return -1;
  }
  return 0;
}

void stub_stop(service_stub* stub) {
  stub->stopping = 1;
  /* The thread uses the socket, the upload bytes and the mutex, so it must have ended before they
     are released. */
  pthread_join(stub->thread, NULL);
  close(stub->listen_fd);
  free(stub->upload_bytes);
  pthread_mutex_destroy(&stub->mutex);
}

int stub_requests(service_stub* stub, stub_request* out, int capacity) {
  pthread_mutex_lock(&stub->mutex);
  int n = stub->request_count < capacity ? stub->request_count : capacity;
  memcpy(out, stub->requests, (size_t)n * sizeof *out);
  pthread_mutex_unlock(&stub->mutex);
  return n;
}
