/* A loopback stand-in of the analysis service for the C interface test: the upload,
 * analysis-job and manifest endpoints, one request per connection, each request logged. */
#ifndef KT_C_TEST_SERVICE_STUB_H
#define KT_C_TEST_SERVICE_STUB_H

#include <pthread.h>
#include <stdatomic.h>
#include <stddef.h>

#define STUB_MAX_REQUESTS 64

typedef struct stub_request {
  char method[16];
  char path[256];
  char authorization[256];
  char content_range[128];
  char range[128];
  char body[512]; /* the first bytes of the body, NUL-terminated */
  size_t body_size;
} stub_request;

typedef struct service_stub {
  int listen_fd;
  int port;
  pthread_t thread;
  pthread_mutex_t mutex;
  atomic_int stopping;
  /* what the one upload received, in order */
  char* upload_bytes;
  size_t upload_size;
  long long upload_total;
  char upload_name[128];
  /* when set, chunks are dropped and every PUT confirms the same bytes again (a service that
   * never advances); after 50 such PUTs it answers 500, so a client that never gives up ends */
  int stall_uploads;
  int stalled_puts;
  /* the manifest served for job "job-7"; other jobs get 404 */
  const char* manifest;
  stub_request requests[STUB_MAX_REQUESTS];
  int request_count;
} service_stub;

/* Listens on an ephemeral loopback port and serves on a thread of its own; 0 on success. */
int stub_start(service_stub* stub);
void stub_stop(service_stub* stub);
/* A copy of the request log (count returned); safe while the stub runs. */
int stub_requests(service_stub* stub, stub_request* out, int capacity);

#endif
