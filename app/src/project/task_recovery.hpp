#pragma once
// Carrying local projects across a restart: at start every unfinished local task becomes
// "interrupted" and the graph runs it left running in its run stores are marked interrupted,
// so that the next run of each graph resumes from its completed nodes and never finds an
// attempt of the previous process still "running".
//
// The program keeps one StartupRecovery (the start-up commands hold it):
//
//   auto tasks = recovery.mark_interrupted_tasks(rt.app_paths, *store);    // first call sweeps
//   auto offer = recovery.claim_startup_recovery_tasks();    // handed out once
#include <atomic>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/log/log_sink.hpp"
#include "common/files/paths.hpp"
#include "common/threads/poison.hpp"
#include "state/task_store.hpp"

namespace project {

// For each task, its work folder's "node-pipeline.sqlite3" and then "clip-production.sqlite3"
// (those that exist): the latest running or failed graph run and its running attempts become
// interrupted. A store that cannot be marked is logged and the walk goes on.
void mark_node_graphs_interrupted(const common::files::AppPaths& folders, const std::vector<state::ClipTask>& tasks,
                                  const common::log::LogSink& log);

class StartupRecovery {
 public:
  // On the first successful call: marks unfinished local tasks interrupted (and their graph
  // runs), and keeps the interrupted tasks that can be resumed for the start-up offer. Every
  // call answers all tasks in store order.
  // What it marks is logged in `log` (empty: the installed session).
  std::expected<std::vector<state::ClipTask>, common::Error> mark_interrupted_tasks(
      const common::files::AppPaths& folders, state::TaskStore& store, const common::log::LogSink& log = {});
  // The kept list, once per object; empty afterwards or before the sweep has run.
  std::vector<state::ClipTask> claim_startup_recovery_tasks();

 private:
  common::threads::Mutex<std::optional<std::vector<state::ClipTask>>> tasks_;
  std::atomic<bool> claimed_{false};
};

}  // namespace project
