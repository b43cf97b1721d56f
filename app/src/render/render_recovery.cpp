/*
 * Turns tasks stored as rendering into completed ones with the paused message, one store update at
 * a time, and returns those changed; the first failed update ends the run with its error.
 */
#include "render/render_recovery.hpp"

#include "common/log/logger.hpp"

namespace render {

std::expected<std::vector<state::ClipTask>, common::Error> restore_stuck_renders(state::TaskStore& store,
                                                                                 const common::log::LogSink& log) {
  std::vector<state::ClipTask> changed;
  for (const auto& task : store.tasks()) {
    if (task.status != "rendering") continue;
    auto updated = store.update_task(task.localId, [](state::ClipTask& t) {
      // Tested again inside the update, so a task that left rendering after the list was read
      // stays untouched.
      if (t.status != "rendering") return;
      t.status = "completed";
      t.progress = 1.0;
      t.message = std::string(kRenderPausedMessage);
      t.error.reset();
    });
    if (!updated) return std::unexpected(updated.error());
    if (*updated) changed.push_back(**updated);
  }
  if (!changed.empty()) {
    log.write_line("info", "task", "restored projects left rendering count=" + std::to_string(changed.size()));
  }
  return changed;
}

}  // namespace render
