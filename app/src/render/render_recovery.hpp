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
#include "common/log/log_sink.hpp"
#include "state/task_store.hpp"

namespace render {

inline constexpr std::string_view kRenderPausedMessage = "Local render was paused. Render again to continue.";

// The tasks that were changed; their count is logged in `log` (empty: the installed session).
std::expected<std::vector<state::ClipTask>, common::Error> restore_stuck_renders(state::TaskStore& store,
                                                                                 const common::log::LogSink& log = {});

}  // namespace render
