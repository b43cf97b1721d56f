#pragma once
// The two shared words of the resource store (local_ai/resources/resource_manager.hpp): whether the
// application is exiting, and how many resource activities are live. They sit in the runtime
// object because the exit sequence raises the first and pausing all work waits on the second.
#include <atomic>
#include <cstdint>

namespace runtime {

struct ResourceFlags {
  // Raised once by the exit sequence (sequentially consistent store) and never cleared; every
  // resource loop reads it (acquire) before each step.
  std::atomic<bool> exiting{false};
  // Live resource activities. Pausing all work keeps waiting while it is not zero.
  std::atomic<uint64_t> active_operations{0};

  bool is_exiting() const { return exiting.load(std::memory_order_acquire); }
};

}  // namespace runtime
