#include "project/task_recovery.hpp"

#include <filesystem>
#include <system_error>

#include "common/log/logger.hpp"
#include "pipeline/graph/runner.hpp"
#include "render/render_recovery.hpp"
#include "runtime/task_runner.hpp"

namespace project {

namespace fs = std::filesystem;
using state::ClipTask;

namespace {

// Interrupted, shown, and with a source that is still there to resume from.
bool offered_for_recovery(const ClipTask& task) {
  if (task.hidden || task.status != "interrupted") return false;
  if (task.urlImport) return true;
  std::error_code ec;
  return fs::is_regular_file(task.sourceVideoPath, ec);
}

}  // namespace

void mark_node_graphs_interrupted(const common::files::AppPaths& folders, const std::vector<ClipTask>& tasks,
                                  const common::log::LogSink& log) {
  for (const auto& task : tasks) {
    auto work_dir = runtime::task_work_dir(folders, task.localId);
    if (!work_dir) continue;
    for (const char* database : {"node-pipeline.sqlite3", "clip-production.sqlite3"}) {
      fs::path store = *work_dir / database;
      std::error_code ec;
      if (!fs::is_regular_file(store, ec)) continue;
      if (auto r = pipeline::graph::RunStore::mark_latest_interrupted(store, log); !r)
        log.write_line("warn", "pipeline",
                       "failed to mark node graph interrupted local_id=" + task.localId + " database=" + database +
                           ": " + r.error().message());
    }
  }
}

std::expected<std::vector<ClipTask>, common::Error> StartupRecovery::mark_interrupted_tasks(
    const common::files::AppPaths& folders, state::TaskStore& store, const common::log::LogSink& log) {
  auto slot = tasks_.lock();
  if (!slot) return std::unexpected(common::Error::failed("poisoned lock: another task failed inside"));
  if (!**slot) {
    auto changed = store.mark_unfinished_local_pipeline_tasks_interrupted();
    if (!changed) return std::unexpected(changed.error());
    mark_node_graphs_interrupted(folders, *changed, log);
    // A render into a chosen folder that the previous process never finished.
    if (auto restored = render::restore_stuck_renders(store, log); !restored) return std::unexpected(restored.error());
    if (!changed->empty())
      log.write_line("info", "task",
                     "marked interrupted local pipeline tasks count=" + std::to_string(changed->size()));
    std::vector<ClipTask> offered;
    for (auto& task : store.tasks())
      if (offered_for_recovery(task)) offered.push_back(std::move(task));
    **slot = std::move(offered);
  }
  return store.tasks();
}

std::vector<ClipTask> StartupRecovery::claim_startup_recovery_tasks() {
  if (claimed_.exchange(true)) return {};
  auto slot = tasks_.lock();
  if (!slot || !**slot) return {};
  return ***slot;
}

}  // namespace project
