#include "shell/playback/connections.hpp"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "common/files/quiet_files.hpp"
#include "common/text/text.hpp"
#include "common/text/utf8.hpp"
#include "shell/playback/http_wire.hpp"
#include "shell/playback/local_media.hpp"
#include "shell/playback/remote_relay.hpp"

namespace shell::playback {

namespace {

constexpr size_t kReadChunk = 2048;
constexpr size_t kMaxHeadBytes = 32 * 1024;
constexpr std::chrono::seconds kStopWait{2};
constexpr std::string_view kHeadTimedOut = "Playback request head did not arrive in time";

using common::files::errno_text;

void set_thread_name(const char* name) {
  // The kernel keeps 15 bytes of a thread's name.
  pthread_setname_np(pthread_self(), std::string(name).substr(0, 15).c_str());
}

void log_request_failure(const ServerContext& context, const std::string& error) {
  context.log.write_line("warn", "playback", "local_playback_request_failed error=" + error);
}

bool host_names_this_server(std::string_view host, uint16_t port) {
  const std::string value = common::text::to_lower_ascii(host);
  const std::string suffix = ":" + std::to_string(port);
  return value == "127.0.0.1" + suffix || value == "localhost" + suffix;
}

// Sets the socket's read timeout to what is left until `deadline`; false when nothing is left.
bool read_until(int fd, std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  timeval timeout{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  return true;
}

// Serves one request on `fd`, which the caller closes.
std::expected<void, common::Error> answer_connection(int fd, const ServerContext& context) {
  timeval write_timeout{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &write_timeout, sizeof(write_timeout));

  // The whole head within the timeout: a client that sends a byte now and then must not hold
  // its connection thread for longer than an idle one.
  const auto deadline = std::chrono::steady_clock::now() + HEAD_TIMEOUT;
  std::string bytes;
  size_t head_end = std::string::npos;
  char chunk[kReadChunk];
  for (;;) {
    if (!read_until(fd, deadline)) return std::unexpected(common::Error::failed(std::string(kHeadTimedOut)));
    ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        return std::unexpected(common::Error::failed(std::string(kHeadTimedOut)));
      return std::unexpected(common::Error::failed(errno_text(errno)));
    }
    if (n == 0) break;
    size_t search_from = bytes.size() >= 3 ? bytes.size() - 3 : 0;
    bytes.append(chunk, static_cast<size_t>(n));
    head_end = bytes.find("\r\n\r\n", search_from);
    if (head_end != std::string::npos) break;
    if (bytes.size() >= kMaxHeadBytes)
      return std::unexpected(common::Error::failed("Playback request headers are too large"));
  }
  if (head_end != std::string::npos && head_end + 4 > kMaxHeadBytes) {
    return std::unexpected(common::Error::failed("Playback request headers are too large"));
  }
  if (!common::text::is_valid_utf8(bytes))
    return std::unexpected(common::Error::failed("Playback request head is not valid UTF-8"));

  Request request;
  request.head = std::string_view(bytes).substr(0, head_end);
  size_t line_end = bytes.find("\r\n");
  if (line_end == std::string::npos) return write_error(fd, 400, "Bad Request");
  std::string_view request_line = std::string_view(bytes).substr(0, line_end);
  {
    std::vector<std::string_view> words;
    size_t pos = 0;
    while (words.size() < 2) {
      pos = request_line.find_first_not_of(" \t", pos);
      if (pos == std::string_view::npos) break;
      size_t end = request_line.find_first_of(" \t", pos);
      words.push_back(request_line.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
      pos = end;
    }
    if (!words.empty()) request.method = std::string(words[0]);
    if (words.size() > 1) request.target = std::string(words[1]);
  }

  // A page elsewhere must not reach this server through a name that points at loopback.
  auto host = find_header(request.head, "host");
  if (!host || !host_names_this_server(*host, context.port)) return write_error(fd, 403, "Forbidden");
  if (auto origin = find_header(request.head, "origin")) {
    if (std::find(context.allowed_origins.begin(), context.allowed_origins.end(), *origin) !=
        context.allowed_origins.end()) {
      request.cors_origin = *origin;
    }
  }

  if (request.method == "OPTIONS") return write_headers(fd, 204, "No Content", {}, 0, request.cors_origin);
  if (request.method != "GET" && request.method != "HEAD") {
    return write_error(fd, 405, "Method Not Allowed", request.cors_origin);
  }
  std::string_view path = std::string_view(request.target).substr(0, request.target.find('?'));
  if (path.starts_with("/hls/")) return serve_remote(fd, request, context);
  if (path.starts_with("/media/") && path.size() > 7)
    return serve_local(fd, request, context, std::string(path.substr(7)));
  return write_error(fd, 404, "Not Found", request.cors_origin);
}

}  // namespace

std::expected<void, common::Error> handle_connection(int fd, const ServerContext& context) {
  FdCloser closer{fd};
  return answer_connection(fd, context);
}

bool ConnectionSet::admit(int fd) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return closed_ || open_.size() < limit_; });
  if (closed_) return false;
  open_.insert(fd);
  return true;
}

void ConnectionSet::release(int fd) {
  {
    std::lock_guard lock(mutex_);
    // Closed under the lock, so that `close` never shuts down a number that was reused.
    open_.erase(fd);
    ::close(fd);
  }
  changed_.notify_all();
}

void ConnectionSet::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
}

bool ConnectionSet::wait_empty(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return open_.empty(); });
}

void serve(int listener, std::shared_ptr<const ServerContext> context) {
  set_thread_name("kestrova-playback-server");
  const std::shared_ptr<ConnectionSet> connections = context->connections;
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINVAL || errno == EBADF || errno == ENOTSOCK) return;  // the listener was shut down
      continue;
    }
    if (!connections->admit(fd)) {
      ::close(fd);
      return;
    }
    try {
      std::thread([fd, context, connections] {
        set_thread_name("kestrova-playback-request");
        auto served = answer_connection(fd, *context);
        if (!served) log_request_failure(*context, served.error().message());
        connections->release(fd);  // last: once every connection is released, stop may return
      }).detach();
    } catch (const std::exception&) {
      connections->release(fd);
    }
  }
}

void await_closed(ConnectionSet& connections, const common::log::LogSink& log) {
  if (!connections.wait_empty(kStopWait)) {
    log.write_line("warn", "playback", "local_playback_server_stop connections still open");
  }
}

}  // namespace shell::playback
