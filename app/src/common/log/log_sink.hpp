#pragma once
// The sink a component writes the session log through (logger.hpp has the log itself). Kept
// apart so that a services record can hold one without the rest of the log's header.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace common::log {

class SessionLog;
struct ClientLogRequest;

// Where a component writes its lines, handed down in the services record it already takes
// (as the runtime hands down its own `log`), never reached for: a library holds one and calls
// sink.log_event(...) as it would the free functions. A sink handed a session writes to it
// while that session lives and drops its lines after (as the runtime's log does once the
// runtime is gone); an empty sink (a record built without one: a test's, or a driver's that
// hands none yet) writes to the installed session, as the free functions do. Cheap to copy and
// safe for concurrent use.
//
//   common::log::LogSink log = runtime.log_sink();   // at the composition root
//   services.log = log;                               // in a library's services record
//   services.log.log_event("info", "task", "started");
class LogSink {
 public:
  LogSink() = default;
  // `log` none: the empty sink.
  explicit LogSink(const std::shared_ptr<SessionLog>& log) : log_(log), handed_(log != nullptr) {}

  void write_line(std::string_view level, std::string_view category, std::string_view message,
                  std::optional<std::string_view> detail = std::nullopt) const;
  void log_event(std::string_view level, std::string_view category, std::string message) const;
  void log_error(std::string_view category, std::string_view message, std::string detail) const;
  // A line sent by the UI (ClientLogRequest in logger.hpp).
  void log_client_event(const ClientLogRequest& request) const;

 private:
  std::weak_ptr<SessionLog> log_;
  bool handed_ = false;  // whether a session was handed in (its loss then drops the lines)
};

}  // namespace common::log
