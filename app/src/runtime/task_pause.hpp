#pragma once
// The pause gate every piece of background work asks before it runs.
//
// It holds the phase of pausing and continuing, the pause session (which tasks are paused
// and what to restart when they continue), the admission lock (work about to change task
// state holds its read side; pause, continue and source relink take the write side), the
// operation lock (one pause or continue at a time) and the cancel word of native work that
// no task owns. Blocking code waits through `wait` and runs asynchronous work through
// `run_async`; both give up as soon as the work they serve is paused.
//
// Lock order: OPERATION, then ADMISSION, then SESSION.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/threads/async_runtime.hpp"
#include "common/error.hpp"
#include "common/files/paths.hpp"
#include "common/threads/poison.hpp"
#include "common/threads/rw_lock.hpp"
#include "runtime/task_scope.hpp"
#include "state/task_store.hpp"

namespace runtime {

inline constexpr std::string_view kProcessingPaused = "Task processing is paused. Select Continue in Projects first.";
inline constexpr std::string_view kTaskPaused = "This task is paused. Select Continue in Projects first.";
inline constexpr std::string_view kChangingState = "Task processing is already changing state.";
inline constexpr std::string_view kNoResult = "Task request ended without a result";
inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

enum Phase : uint8_t { kRunning = 0, kPausing = 1, kPaused = 2, kResuming = 3, kPauseFailed = 4 };

// "running", "pausing", "paused", "resuming", "pause_failed"; any other value reads "running".
std::string_view phase_name(uint8_t phase);

// Which tasks are paused and what to restart when they are continued ("paused-tasks.json").
struct PauseSession {
  std::vector<std::string> taskIds;
  std::vector<std::string> globalTaskIds;
  bool groupsRecorded = false;
  bool globalPaused = false;
  std::vector<std::string> analysisTaskIds;
  bool analysisOrderPreserved = false;
  std::vector<std::string> importTaskIds;
  // Paused copy jobs: the copy's task id -> the record of the task it copies, as the
  // pipeline queue held it.
  std::map<std::string, state::ClipTask> copySources;

  bool operator==(const PauseSession&) const;

  // Keeps in every list (and in copySources) only the ids for which `keep` holds.
  void retain_tasks(const std::function<bool(const std::string&)>& keep);
  // Orders analysisTaskIds by the queue order (or by their own order once preserved); ids
  // without a rank go last, ties by the task's creation time (ids without a record first).
  void preserve_analysis_order(const std::vector<std::string>& queue_order,
                               const std::vector<std::pair<std::string, std::string>>& created_at_by_id);
};

// The snapshot sent to the UI with the event "task-processing-state".
struct TaskProcessingState {
  std::string phase;
  std::vector<std::string> taskIds;
  std::vector<std::string> globalTaskIds;
  std::vector<std::string> analysisTaskIds;
};

// The gate itself. The program holds one, in its runtime object (runtime.hpp), and passes it
// to the work that asks it. Safe for concurrent use from any thread.
class PauseGate {
 public:
  // `activities` counts the jobs of `run_async`, which run on `executor`; both must outlive
  // the gate. The pause session is stored in the data folder of `folders`.
  PauseGate(runtime::Activities& activities, common::threads::Executor& executor, common::files::AppPaths folders = {})
      : activities_(activities), executor_(executor), folders_(std::move(folders)) {}
  PauseGate(const PauseGate&) = delete;
  PauseGate& operator=(const PauseGate&) = delete;

  // The phase (0 running, 1 pausing, 2 paused, 3 resuming, 4 pause_failed). Load with acquire;
  // store and compare-and-swap with sequential consistency.
  std::atomic<uint8_t> phase{0};
  // Cancel word for native work without a task: 0 run, 1 stop. The media core polls it, so
  // it stays a 32-bit word that lives as long as the gate.
  std::atomic<uint32_t> native_cancel{0};

  bool is_work_paused() const;
  bool is_task_paused(const std::string& task_id) const;
  // Paused (kProcessingPaused, kTaskPaused) when the work or the task is paused.
  std::expected<void, common::Error> ensure_running() const;
  std::expected<void, common::Error> ensure_task_running(const std::string& task_id) const;

  // Read side of ADMISSION, held while the caller changes task state. Paused as
  // ensure_running and ensure_task_running; failed (kPoisonedLock) when the lock is poisoned.
  std::expected<common::threads::RwLock::Guard, common::Error> admit();
  std::expected<common::threads::RwLock::Guard, common::Error> admit_task(const std::string& task_id);

  // OPERATION, tried without waiting; busy (kChangingState) while another operation holds it.
  std::expected<common::threads::Lock::Guard, common::Error> lock_operation();

  // Sleeps up to `duration` in slices of at most 50 ms; cancelled ("cancelled") when the work
  // is paused.
  std::expected<void, common::Error> wait(std::chrono::milliseconds duration) const;

  TaskProcessingState state() const;

  // Runs `computation(common::threads::JobContext&) -> std::expected<T, common::Error>` on the
  // gate's executor, bound to the calling thread's task and counted as one of its activities,
  // and waits for its result. When the work is paused meanwhile, the job is aborted (a request
  // in flight is cancelled), awaited, and cancelled ("cancelled") returned. Refused as paused
  // when the work is paused before it starts; a job that ends without a result fails.
  template <class T, class F>
  std::expected<T, common::Error> run_async(F computation) const;
  // The executor the gate's jobs run on; blocking work that waits for its job at once (model
  // preparation, downloads) runs there too.
  common::threads::Executor& executor() const { return executor_; }
  // The folders the pause session is stored in.
  const common::files::AppPaths& folders() const { return folders_; }

  // Sleeps up to `duration`, waking early when the pause state changes, so that pollers of the
  // gate notice a pause at once instead of at their next poll.
  void sleep_unless_changed(std::chrono::nanoseconds duration) const;
  // Wakes every sleeper of `sleep_unless_changed`: the session or the phase has changed.
  void notify_changed() const;

  // ---- for the pause and continue operations (task_pause_session.hpp) ----
  common::threads::RwLock& admission() { return admission_; }
  common::threads::Mutex<PauseSession>& session_mutex() const { return session_; }
  // Replaces the in-memory session (and wakes `sleep_unless_changed`); false when its mutex
  // is poisoned.
  bool replace_session(PauseSession session);

 private:
  bool session_has(const std::string& task_id) const;

  runtime::Activities& activities_;
  common::threads::Executor& executor_;
  const common::files::AppPaths folders_;
  std::expected<common::threads::RwLock::Guard, common::Error> admit_with(bool paused_check_general,
                                                                          const std::string* task_id);

  common::threads::RwLock admission_;
  mutable common::threads::Mutex<PauseSession> session_;
  common::threads::Lock operation_;
  // --- The change signal: the generation grows on every change; protected by change_mutex_.
  mutable std::mutex change_mutex_;
  mutable std::condition_variable change_cv_;
  mutable uint64_t generation_ = 0;
};

template <class T, class F>
std::expected<T, common::Error> PauseGate::run_async(F computation) const {
  if (is_work_paused()) return std::unexpected(common::Error::paused(std::string(kProcessingPaused)));

  struct Channel {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<std::expected<T, common::Error>> result;
    bool closed = false;
  };
  auto channel = std::make_shared<Channel>();
  // Closes the channel when the body ends, with or without a result.
  struct Sender {
    std::shared_ptr<Channel> channel;
    explicit Sender(std::shared_ptr<Channel> c) : channel(std::move(c)) {}
    Sender(Sender&&) = default;
    ~Sender() {
      if (!channel) return;
      std::lock_guard<std::mutex> lk(channel->mutex);
      channel->closed = true;
      channel->cv.notify_all();
    }
    void send(std::expected<T, common::Error> value) {
      std::lock_guard<std::mutex> lk(channel->mutex);
      channel->result.emplace(std::move(value));
      channel->cv.notify_all();
    }
  };

  auto body = [sender = std::make_shared<Sender>(channel),
               computation = std::move(computation)](common::threads::JobContext& ctx) mutable {
    auto keep = std::move(sender);
    keep->send(computation(ctx));
  };
  auto handle = executor_.spawn(runtime::scope(activities_, runtime::current_task_id(), std::move(body)));

  for (;;) {
    if (is_work_paused()) {
      handle.abort();
      (void)handle.join();
      return std::unexpected(common::Error::cancelled());
    }
    std::unique_lock<std::mutex> lk(channel->mutex);
    channel->cv.wait_for(lk, std::chrono::milliseconds(25), [&] { return channel->result || channel->closed; });
    if (channel->result) {
      auto result = std::move(*channel->result);
      lk.unlock();
      auto outcome = handle.join();
      if (!outcome) return std::unexpected(common::Error::failed(outcome.error().message));
      if (is_work_paused()) return std::unexpected(common::Error::cancelled());
      return result;
    }
    if (channel->closed) {
      lk.unlock();
      auto outcome = handle.join();
      if (outcome) return std::unexpected(common::Error::failed(std::string(kNoResult)));
      return std::unexpected(common::Error::failed(outcome.error().message));
    }
  }
}

}  // namespace runtime
