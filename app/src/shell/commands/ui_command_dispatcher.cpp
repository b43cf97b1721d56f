#include "shell/commands/ui_command_dispatcher.hpp"

#include "common/threads/async_runtime.hpp"
#include "desktop/framework/framework_commands.hpp"

namespace shell::commands {
namespace {

Result run_bound(const Command& command, const desktop::CommandMessage& message, const desktop::AppHandle& app) {
  Call call(message, app);
  try {
    return command.handler(call);
  } catch (const BindError& e) {
    return std::unexpected(common::Error::invalid_input(e.message));
  }
}

void answer(const desktop::Reply& reply, const Result& result) {
  if (result) {
    reply.resolve(*result);
  } else {
    reply.reject(result.error().message());
  }
}

std::string prefixed(const Command& command, const std::string& text) {
  std::string prefix = command.failure_prefix.empty() ? "Command " + command.name + " failed" : command.failure_prefix;
  return prefix + ": " + text;
}

}  // namespace

void Dispatcher::add(Command command) {
  auto shared = std::make_shared<const Command>(std::move(command));
  auto& bucket = by_length_[shared->name.size()];
  for (auto& existing : bucket) {
    if (existing->name == shared->name) {
      existing = shared;
      return;
    }
  }
  bucket.push_back(std::move(shared));
}

const Command* Dispatcher::find(std::string_view name) const {
  auto it = by_length_.find(name.size());
  if (it == by_length_.end()) return nullptr;
  for (const auto& c : it->second)
    if (c->name == name) return c.get();
  return nullptr;
}

bool Dispatcher::handles(std::string_view name) const { return find(name) != nullptr; }

std::vector<std::string> Dispatcher::names() const {
  std::vector<std::string> out;
  for (const auto& [_, bucket] : by_length_)
    for (const auto& c : bucket) out.push_back(c->name);
  return out;
}

bool Dispatcher::dispatch(desktop::CommandMessage& message, const desktop::AppHandle& app) const {
  auto it = by_length_.find(message.name.size());
  if (it == by_length_.end()) return false;
  std::shared_ptr<const Command> command;
  for (const auto& c : it->second)
    if (c->name == message.name) command = c;
  if (!command) return false;

  switch (command->mode) {
    case RunMode::Sync: {
      Result result;
      try {
        result = run_bound(*command, message, app);
      } catch (const std::exception& e) {
        result = std::unexpected(common::Error::failed(prefixed(*command, e.what())));
      }
      answer(message.reply, result);
      return true;
    }
    case RunMode::Async: {
      executor_->spawn([command, message, app](common::threads::JobContext&) {
        Result result;
        try {
          result = run_bound(*command, message, app);
        } catch (const std::exception& e) {
          result = std::unexpected(common::Error::failed(prefixed(*command, e.what())));
        }
        answer(message.reply, result);
      });
      return true;
    }
    case RunMode::Blocking: {
      executor_->spawn([executor = executor_, command, message, app](common::threads::JobContext&) {
        auto job = executor->spawn_blocking([command, message, app] { return run_bound(*command, message, app); });
        auto joined = job.join();
        if (!joined) {
          message.reply.reject(prefixed(*command, joined.error().message));
          return;
        }
        answer(message.reply, *joined);
      });
      return true;
    }
  }
  return false;
}

void Dispatcher::install(const desktop::AppHandle& app) const {
  // The framework's own "plugin:" commands come with the application's.
  desktop::framework::install(app);
  std::weak_ptr<desktop::Backend> weak = app;
  app->services().dispatcher = [this, weak](desktop::CommandMessage& message) {
    auto strong = weak.lock();
    return strong && dispatch(message, strong);
  };
}

}  // namespace shell::commands
