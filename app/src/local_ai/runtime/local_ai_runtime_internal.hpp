#pragma once
// What the sources of the local AI runtime share (not part of its interface): the slot of a
// server's process and how it is emptied. The supervisor's start and stop of its servers is in
// local_ai_runtime.cpp, its leases and its running state in local_ai_runtime_lifecycle.cpp.
#include <expected>
#include <optional>

#include "common/error.hpp"
#include "runtime/worker_process.hpp"

namespace local_ai::runtime {

using Slot = std::optional<::runtime::ManagedChild>;

inline constexpr const char* kExiting = "Kestrova is exiting";

// Ends the process in the slot and empties it; on failure the slot keeps the child.
std::expected<void, common::Error> stop_child_checked(Slot& slot);

}  // namespace local_ai::runtime
