#pragma once
// Test support: one page command dispatched straight to a dispatcher, waiting for its answer.
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "shell/commands/ui_command_dispatcher.hpp"
#include "testing/processes.hpp"

namespace testing_support {

struct Answer {
  bool handled = false;  // the dispatcher knows the command
  bool ok = false;
  nlohmann::ordered_json value;
};

inline Answer call_command(const shell::commands::Dispatcher& dispatcher, const desktop::AppHandle& app,
                           const std::string& name, nlohmann::json args = nlohmann::json::object()) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  desktop::CommandMessage message{name, std::make_shared<const nlohmann::json>(std::move(args)),
                                  desktop::CommandMessage::Body::Json, "main",
                                  desktop::Reply([promise](bool ok, const nlohmann::ordered_json& v) {
                                    promise->set_value(Answer{true, ok, v});
                                  })};
  if (!dispatcher.dispatch(message, app)) return Answer{};
  EXPECT_EQ(future.wait_for(kHangBound), std::future_status::ready) << name;
  return future.get();
}

}  // namespace testing_support
