#pragma once
// Pausing, continuing and aborting projects.
//
// Pause stops everything that works for the affected projects (their analysis jobs, clip and
// promo renders, video imports, worker processes and, when needed, the local AI servers),
// waits (every 50 ms, without a limit) until none of it runs any more, marks the tasks paused
// and records in the pause session ("paused-tasks.json") what was paused, so that continue
// restores exactly that work: analysis jobs re-enqueued in the saved order, imports resumed,
// renders put back in their queues. Abort ends a project's local processing as failed.
//
// Pause and continue hold the gate's operation lock for the whole command, waits included; a
// second one fails at once with "Task processing is already changing state.". They block:
// run them on the blocking pool.
//
//   auto tasks = project::commands::pause_task(services, hooks, id);
//   auto tasks = project::commands::continue_paused_tasks(services, hooks, sessions, id);
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "project/task_lifecycle.hpp"
#include "project/task_services.hpp"

namespace project {

// A UI event and its payload ("clip-render-state", "roda-vezezu-render-state").
using StateEvent = std::pair<std::string, nlohmann::ordered_json>;

// What pausing and continuing reach beyond the task services: the render queues, the promo
// renders, video imports and the local AI servers' pause flag. A hook left empty stands for
// a part that is not in this start: it has nothing to pause, nothing runs in it.
struct PauseHooks {
  // Pauses the queued and rendering clip and promo renders of a project (none: all); the
  // states that changed, as events.
  std::function<std::vector<StateEvent>(const std::optional<std::string>& task_id)> pause_renders;
  // The projects with a clip render queued or rendering, or a promo render rendering, queued
  // or running.
  std::function<std::set<std::string>()> render_projects;
  // A clip render of the project queued, scheduled or rendering, or a promo render rendering
  // or queued.
  std::function<bool(const std::string& task_id)> render_items_pending;
  // A render job runs: the clip render queue's job, a promo job, a render of a spec (for the
  // project; none: any).
  std::function<bool(const std::optional<std::string>& task_id)> render_running;
  // Puts the paused renders of the continued projects back in their queues; the renders of
  // the deferred projects wait for their analysis.
  std::function<std::vector<StateEvent>(const std::vector<std::string>& continued,
                                        const std::vector<std::string>& deferred)>
      resume_renders;
  std::function<void()> kick_clip_render_worker;
  // Video imports: one runs for the project; the projects with a running import; those whose
  // finished import waits for its hand-over to analysis; resuming a paused import.
  std::function<bool(const std::string& task_id)> import_running;
  std::function<std::vector<std::string>()> active_import_ids;
  std::function<std::vector<std::string>()> pending_handoff_ids;
  std::function<std::expected<void, common::Error>(const std::string& task_id)> resume_import;
  // The local AI runtime's "all tasks paused" flag.
  std::function<void(bool)> set_all_tasks_paused;
};

// One paused analysis project as the page prepared it for continuing.
struct ContinueSession {
  std::string localId;
  std::optional<std::string> usageReservationKey;
  std::optional<double> sourceDurationSec;
  // The cloud provider settings of the command; empty: none to apply.
  ApplyCredentials apply_credentials;
};

struct AbortRequest {
  std::optional<std::string> localId;
  std::optional<std::string> jobId;
  std::optional<std::string> message;
  std::optional<std::string> error;
};

inline constexpr std::string_view kPausedMessage = "Paused. Select Continue to resume from saved progress.";

// Both answer all tasks, or the error that ended the command (a paused gate's or a busy
// operation lock's error keeps its kind).
std::expected<Tasks, common::Error> pause_task(const std::shared_ptr<TaskServices>& services, const PauseHooks& hooks,
                                               const std::string& local_id);
std::expected<Tasks, common::Error> pause_all_tasks(const std::shared_ptr<TaskServices>& services,
                                                    const PauseHooks& hooks);
// With a task id: that paused project; without: the projects the last global pause added.
std::expected<Tasks, common::Error> continue_paused_tasks(const std::shared_ptr<TaskServices>& services,
                                                          const PauseHooks& hooks,
                                                          const std::vector<ContinueSession>& sessions,
                                                          const std::optional<std::string>& task_id);
// True when the project was aborted, false when there was nothing to abort.
bool abort_local_pipeline(const std::shared_ptr<TaskServices>& services, const AbortRequest& request);

}  // namespace project
