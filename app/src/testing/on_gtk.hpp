#pragma once
// Test support: a call on the GTK backend's own thread, for checks of what GTK shows.
#include <future>
#include <memory>

#include "desktop/gtk_backend.hpp"

namespace testing_support {

// Runs `fn` on the backend's GTK thread and waits for its result.
template <class F>
auto on_gtk(desktop::GtkBackend& backend, F fn) -> decltype(fn()) {
  auto promise = std::make_shared<std::promise<decltype(fn())>>();
  auto future = promise->get_future();
  backend.post([promise, fn] { promise->set_value(fn()); });
  return future.get();
}

}  // namespace testing_support
