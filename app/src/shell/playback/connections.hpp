#pragma once
// The connections of the playback server: the bounded set of those being served, the accept
// loop, and the reading of one request up to the part that answers it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/log/log_sink.hpp"
#include "shell/playback/playback_registry.hpp"

namespace shell::playback {

// The connections being served: their number is bounded, and the server ends them when it
// stops. Thread-safe.
class ConnectionSet {
 public:
  explicit ConnectionSet(size_t limit) : limit_(limit) {}
  // Takes `fd` in once fewer than `limit` connections are open; false (nothing taken) once
  // the set is closed.
  bool admit(int fd);
  // Takes `fd` out and closes it.
  void release(int fd);
  // Admits nothing more and shuts every open connection down, which ends their reads and writes.
  void close();
  // Waits until every connection was released or `limit` passed; whether none is left.
  bool wait_empty(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  const size_t limit_;
  // --- guarded by mutex_
  bool closed_ = false;
  std::set<int> open_;
};

// What a connection needs to know of its server.
struct ServerContext {
  SharedRegistry registry;
  uint16_t port = 0;
  std::vector<std::string> allowed_origins;
  std::shared_ptr<ConnectionSet> connections;
  // Where the server writes its lines; empty: the installed session.
  common::log::LogSink log;
};

// A request head must arrive whole within this time, however slowly its bytes come.
inline constexpr std::chrono::seconds HEAD_TIMEOUT{5};

// The accept loop: one detached thread per connection, at most the connection set's limit at
// once; returns when the listener is shut down or the connection set closed.
void serve(int listener, std::shared_ptr<const ServerContext> context);
// Serves one request on `fd` (which it closes). An error is a request that was not answered.
std::expected<void, common::Error> handle_connection(int fd, const ServerContext& context);
// After `close`: waits (two seconds at most) for the connections to end, and says in `log`
// when some are still open.
void await_closed(ConnectionSet& connections, const common::log::LogSink& log);

}  // namespace shell::playback
