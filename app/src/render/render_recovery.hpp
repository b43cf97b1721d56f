#pragma once
// Start-up repair of projects that a render into a chosen folder left "rendering": the render
// ended with the process (or its second admission failed when the project was paused), so the
// record is put back to "completed" with a message that the render stopped. Otherwise such a
// project would refuse renders and resume forever.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "state/task_store.hpp"

namespace render {

inline constexpr std::string_view kRenderPausedMessage = "Local render was paused. Render again to continue.";

// The tasks that were changed.
std::expected<std::vector<state::ClipTask>, common::Error> restore_stuck_renders(state::TaskStore& store);

}  // namespace render
