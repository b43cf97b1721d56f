#pragma once
// The persisted pause session ("paused-tasks.json" in the data directory) and the operations
// of pausing and continuing that change it or the gate's phase. They are called by the pause,
// pause-all, continue and source-relink commands while those hold `lock_operation`, and run
// under the write side of the admission lock.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "runtime/task_pause.hpp"
#include "state/modes.hpp"

namespace runtime {
class TaskRuntime;
}

namespace runtime {
struct Runtime;
}

namespace runtime {

// What pausing one project and relinking its video need to know of the task store, the
// pipeline queue, video import and the render queues.
class PauseWorkView {
 public:
  struct TaskFacts {
    std::string local_id;
    std::string status;
    state::RecognitionMode llm_mode;
    std::string created_at;
    std::string source_video_path;
    bool has_url_import = false;
  };
  virtual ~PauseWorkView() = default;
  virtual std::optional<TaskFacts> task(const std::string& task_id) = 0;
  virtual std::vector<TaskFacts> tasks() = 0;
  // The pipeline queue: active task first, then the queued order.
  virtual std::vector<std::string> queue_ordered_task_ids() = 0;
  virtual bool queue_active_or_pending(const std::string& task_id) = 0;
  // The queue's copy source of the task's job: the record of the task it copies.
  virtual std::optional<state::ClipTask> queue_copy_source(const std::string& task_id) = 0;
  // Video import: running, or waiting to hand over to analysis.
  virtual bool import_running(const std::string& task_id) = 0;
  virtual bool import_waiting_handover(const std::string& task_id) = 0;
  // Render queues: an item of the project queued, scheduled or rendering (promo: queued or
  // rendering); a store reports the project active; a render worker process runs for it.
  virtual bool render_items_pending(const std::string& task_id) = 0;
  virtual bool render_active(const std::string& task_id) = 0;
  // Source relink: the expected duration, the location guard and the task update.
  virtual std::optional<double> expected_duration(const std::string& task_id) = 0;
  virtual std::expected<void, common::Error> ensure_recoverable_source_location(const std::filesystem::path& video,
                                                                                const std::string& task_id) = 0;
  // Points the task at the new video; none when the task vanished; the store's error.
  virtual std::expected<std::optional<std::string>, common::Error> relink_source(const std::string& task_id,
                                                                                 const std::filesystem::path& video,
                                                                                 double duration_sec) = 0;
};

struct TaskPauseUpdate {
  PauseSession session;
  bool analysis_work = false;
  bool import_work = false;
  bool stop_local_ai = false;
};

// Each operation changes the gate of the runtime it is given. Pausing reaches the worker
// processes too (`rt.workers`): `begin_pause` sets the supervisor's pause-all flag and stops
// every worker, `update_task_session` stops the workers of the project it pauses, and
// `finish_continue_for` clears the flag again.
std::expected<void, common::Error> begin_pause(runtime::Runtime& rt);
std::expected<void, common::Error> save_session(PauseGate& gate, const PauseSession& session);
std::expected<void, common::Error> finish_pause(PauseGate& gate, PauseSession session);
std::expected<void, common::Error> save_task_session(PauseGate& gate, const PauseSession& session);
std::expected<TaskPauseUpdate, common::Error> update_task_session(runtime::Runtime& rt, PauseWorkView& view,
                                                                  runtime::TaskRuntime& tasks,
                                                                  const std::string& task_id);
std::expected<void, common::Error> finish_continue_for(runtime::Runtime& rt, const std::vector<std::string>& task_ids);
// Relink of a project's original video; returns the updated task record (compact JSON).
std::expected<std::string, common::Error> with_exclusive_admission(PauseGate& gate, PauseWorkView& view,
                                                                   runtime::TaskRuntime& tasks,
                                                                   const std::string& task_id, double duration_sec,
                                                                   const std::filesystem::path& video);
// Reads the stored session into the gate at start-up. A file that is damaged (too large,
// unreadable, not UTF-8, not a session) is copied to "paused-tasks.json.corrupt" and leaves the
// gate running with an empty session; the error is then the line written to standard error.
std::expected<void, common::Error> restore(PauseGate& gate);
PauseSession session(const PauseGate& gate);
std::expected<void, common::Error> persist_session(const PauseGate& gate, const PauseSession& session);

// The file's JSON text and its reading, as stored.
std::string write_session_text(const PauseSession& session);
std::expected<PauseSession, common::Error> read_session_text(std::string_view text);
// The UI payload of "task-processing-state" (compact JSON).
std::string write_state_text(const TaskProcessingState& state);

}  // namespace runtime
