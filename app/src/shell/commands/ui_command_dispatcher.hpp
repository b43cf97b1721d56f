#pragma once
// The dispatcher of UI commands: finds a command's handler by its exact name, binds the
// handler's parameters (the application handle, the calling window and JSON arguments) and
// answers the page exactly once, with a JSON value or an error text.
//
// Handlers bind through `Call`: the first argument that does not bind ends the call with the
// binding text, and nothing after it is read. An argument nested deeper than the JSON readers
// accept does not bind ("recursion limit exceeded"). The shared objects a handler serves are given
// to it when it is built (see ui_command_table.hpp); none is looked up at call time.
//
// Heavy header (the JSON record codec): include it from .cpp files only.
#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/threads/async_runtime.hpp"
#include "common/error.hpp"
#include "common/json/json_record.hpp"
#include "desktop/shell.hpp"

namespace shell::commands {

enum class RunMode {
  Sync,      // bound and answered inside the dispatch call
  Async,     // bound and run on the asynchronous runtime
  Blocking,  // bound on the runtime and run as a job of its blocking pool
};

// A parameter that did not bind: its text is the call's rejection.
struct BindError {
  std::string message;
};

class Call {
 public:
  Call(const desktop::CommandMessage& message, desktop::AppHandle app) : message_(message), app_(std::move(app)) {}

  const std::string& name() const { return message_.name; }
  const std::string& window_label() const { return message_.window_label; }
  const desktop::AppHandle& app() const { return app_; }

  // A required JSON argument converted to T.
  template <class T>
  T arg(std::string_view key) const {
    const nlohmann::json* value = lookup(key);
    if (!value) fail(key, "command " + name() + " missing required key " + std::string(key));
    return convert<T>(key, *value);
  }

  // An optional JSON argument: none when absent or null.
  template <class T>
  std::optional<T> optional_arg(std::string_view key) const {
    const nlohmann::json* value = lookup(key);
    if (!value || value->is_null()) return std::nullopt;
    return convert<T>(key, *value);
  }

  // A required argument read by its own reader (command argument records); the reader's
  // message is the reason when it refuses the value.
  template <class T>
  T arg_with(std::string_view key,
             const std::function<std::expected<T, common::Error>(const nlohmann::json&)>& reader) const {
    const nlohmann::json* value = lookup(key);
    if (!value) fail(key, "command " + name() + " missing required key " + std::string(key));
    auto out = reader(*value);
    if (!out) fail(key, out.error().message());
    return std::move(*out);
  }

  // A shared object the handler was built with; `key` names the parameter in the message
  // when the handler was built without it (the object is not part of this start).
  template <class T>
  T& require(const std::shared_ptr<T>& object, std::string_view key) const {
    if (!object)
      throw BindError{"state not managed for field `" + std::string(key) + "` on command `" + name() +
                      "`. You must call `.manage()` before using this command"};
    return *object;
  }

  [[noreturn]] void fail(std::string_view key, const std::string& reason) const {
    throw BindError{"invalid args `" + std::string(key) + "` for command `" + name() + "`: " + reason};
  }

 private:
  const nlohmann::json* lookup(std::string_view key) const {
    if (message_.body == desktop::CommandMessage::Body::Bytes || !message_.args) {
      fail(key, "command " + name() + " expected a value for key " + std::string(key) +
                    " but the IPC call used a bytes payload");
    }
    if (!message_.args->is_object()) return nullptr;
    auto it = message_.args->find(std::string(key));
    if (it == message_.args->end()) return nullptr;
    // Converting or copying a value recurses once per level: a page's argument nested deeper
    // than the readers accept is refused before either happens.
    if (common::json::too_deep(*it)) fail(key, "recursion limit exceeded");
    return &*it;
  }

  template <class T>
  T convert(std::string_view key, const nlohmann::json& value) const {
    if constexpr (std::is_same_v<T, nlohmann::json>) {
      return value;
    } else {
      auto out = common::json::read_value<T>(value);
      if (!out) fail(key, out.error().message);
      return std::move(*out);
    }
  }

  const desktop::CommandMessage& message_;
  desktop::AppHandle app_;
};

// A handler's answer: the page receives the value, or the error's message as the rejection.
using Result = std::expected<nlohmann::ordered_json, common::Error>;
using Handler = std::function<Result(Call&)>;

struct Command {
  std::string name;
  RunMode mode = RunMode::Sync;
  Handler handler;
  // Blocking commands: the text before ": " when the job ends without a result.
  std::string failure_prefix;
};

class Dispatcher {
 public:
  // The async and blocking commands run as jobs of `executor`; each job holds it until it ends.
  explicit Dispatcher(std::shared_ptr<common::threads::Executor> executor) : executor_(std::move(executor)) {}

  // The executor the commands run on (a handler that waits for a job of its own runs it here).
  const std::shared_ptr<common::threads::Executor>& executor() const { return executor_; }

  void add(Command command);
  bool handles(std::string_view name) const;
  std::vector<std::string> names() const;

  // True when `message.name` is one of the handled names; the reply is then completed by the
  // handler (at once for sync commands, later for the others).
  bool dispatch(desktop::CommandMessage& message, const desktop::AppHandle& app) const;

  // Installs the dispatcher as the command handler of `app`. The dispatcher must outlive it.
  void install(const desktop::AppHandle& app) const;

 private:
  const Command* find(std::string_view name) const;
  std::shared_ptr<common::threads::Executor> executor_;
  std::map<size_t, std::vector<std::shared_ptr<const Command>>> by_length_;
};

// A record's JSON form (camelCase keys in declaration order).
template <class T>
nlohmann::ordered_json to_json(const T& value) {
  return common::json::write_json(value);
}

}  // namespace shell::commands
