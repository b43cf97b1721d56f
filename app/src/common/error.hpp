#pragma once
// The program's error value: a kind the code branches on and the message users and stored
// run records see.
//
// Code decides what happened (a pause, a cancellation, an exit, a real failure) by the kind,
// never by the message, so a message can be reworded without changing what the program
// does. The message is kept exactly as it was made.
//
//   std::expected<void, common::Error> ensure_running() {
//     if (paused()) return std::unexpected(common::Error::paused("Task processing is paused. ..."));
//     return {};
//   }
//   if (auto r = ensure_running(); !r && r.error().is_paused()) ...
//
// Whether an error is an interruption and of which sort is decided in one place,
// task_cancel::interruption_reason. Code that still carries messages as text receives them
// through `message_only`, the one place where a kind is dropped.
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

namespace common {

enum class ErrorKind : uint8_t {
  kFailed,        // a real failure of the operation
  kCancelled,     // the work was asked to stop (a cancel word raised, the work paused meanwhile)
  kPaused,        // the work was refused or stopped because its task or all tasks are paused
  kExiting,       // the application or a service the work needs is shutting down
  kInvalidInput,  // the caller's input cannot be used as given
  kNotFound,      // something the operation names does not exist
  kBusy,          // another operation holds what this one needs; try again later
  kUnavailable,   // the system could not provide what the operation needs (a thread, a process)
};

// "failed", "cancelled", "paused", "exiting", "invalid_input", "not_found", "busy",
// "unavailable".
constexpr const char* error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kCancelled: return "cancelled";
    case ErrorKind::kPaused: return "paused";
    case ErrorKind::kExiting: return "exiting";
    case ErrorKind::kInvalidInput: return "invalid_input";
    case ErrorKind::kNotFound: return "not_found";
    case ErrorKind::kBusy: return "busy";
    case ErrorKind::kUnavailable: return "unavailable";
    case ErrorKind::kFailed: break;
  }
  return "failed";
}

// The message of work that was asked to stop, as users and stored files see it.
inline constexpr std::string_view kCancelledMessage = "cancelled";

class Error {
 public:
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static Error failed(std::string message) { return {ErrorKind::kFailed, std::move(message)}; }
  // kCancelledMessage is the message every cancelled piece of work carries.
  static Error cancelled(std::string message = std::string(kCancelledMessage)) {
    return {ErrorKind::kCancelled, std::move(message)};
  }
  static Error paused(std::string message) { return {ErrorKind::kPaused, std::move(message)}; }
  static Error exiting(std::string message) { return {ErrorKind::kExiting, std::move(message)}; }
  static Error invalid_input(std::string message) { return {ErrorKind::kInvalidInput, std::move(message)}; }
  static Error not_found(std::string message) { return {ErrorKind::kNotFound, std::move(message)}; }
  static Error busy(std::string message) { return {ErrorKind::kBusy, std::move(message)}; }
  static Error unavailable(std::string message) { return {ErrorKind::kUnavailable, std::move(message)}; }

  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  bool is_failed() const { return kind_ == ErrorKind::kFailed; }
  bool is_cancelled() const { return kind_ == ErrorKind::kCancelled; }
  bool is_paused() const { return kind_ == ErrorKind::kPaused; }
  bool is_exiting() const { return kind_ == ErrorKind::kExiting; }
  bool is_invalid_input() const { return kind_ == ErrorKind::kInvalidInput; }
  bool is_not_found() const { return kind_ == ErrorKind::kNotFound; }
  bool is_busy() const { return kind_ == ErrorKind::kBusy; }
  bool is_unavailable() const { return kind_ == ErrorKind::kUnavailable; }

  bool operator==(const Error&) const = default;

 private:
  ErrorKind kind_;
  std::string message_;
};

// The boundary to code that takes messages as text (a string-typed result, a log line built
// elsewhere): the message, with the kind dropped.
inline std::string message_only(const Error& e) { return e.message(); }

// "{kind}: {message}", for test and log diagnostics; never parsed.
std::ostream& operator<<(std::ostream& out, const Error& e);

}  // namespace common
