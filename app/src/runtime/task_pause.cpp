#include "runtime/task_pause.hpp"

#include <algorithm>
#include <condition_variable>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/internal_error.hpp"

namespace runtime {

bool PauseSession::operator==(const PauseSession& other) const = default;

void PauseGate::notify_changed() const {
  {
    std::lock_guard<std::mutex> lk(change_mutex_);
    ++generation_;
  }
  change_cv_.notify_all();
}

void PauseGate::sleep_unless_changed(std::chrono::nanoseconds duration) const {
  std::unique_lock<std::mutex> lk(change_mutex_);
  const uint64_t seen = generation_;
  change_cv_.wait_for(lk, duration, [&] { return generation_ != seen; });
}

bool PauseGate::replace_session(PauseSession session) {
  {
    auto guard = session_.lock();
    if (!guard) return false;
    **guard = std::move(session);
  }
  notify_changed();
  return true;
}

bool PauseGate::session_has(const std::string& task_id) const {
  auto guard = session_.lock();
  if (!guard) throw common::InternalError("task pause state poisoned");
  const auto& ids = (*guard)->taskIds;
  return std::find(ids.begin(), ids.end(), task_id) != ids.end();
}

std::expected<common::threads::RwLock::Guard, common::Error> PauseGate::admit_with(bool paused_check_general,
                                                                                   const std::string* task_id) {
  auto guard = admission_.read();
  if (!guard) return std::unexpected(common::Error::failed(std::string(kPoisonedLock)));
  const bool paused = task_id ? is_task_paused(*task_id) : is_work_paused();
  if (paused) {
    guard->release();
    return std::unexpected(common::Error::paused(std::string(paused_check_general ? kProcessingPaused : kTaskPaused)));
  }
  return std::move(*guard);
}

std::string_view phase_name(uint8_t phase) {
  switch (phase) {
    case kPausing: return "pausing";
    case kPaused: return "paused";
    case kResuming: return "resuming";
    case kPauseFailed: return "pause_failed";
    default: return "running";
  }
}

bool PauseGate::is_task_paused(const std::string& task_id) const {
  if (phase.load(std::memory_order_acquire) != kRunning) return true;
  return session_has(task_id);
}

bool PauseGate::is_work_paused() const {
  if (phase.load(std::memory_order_acquire) != kRunning) return true;
  const auto current = runtime::current_task_id();
  return current && is_task_paused(*current);
}

std::expected<void, common::Error> PauseGate::ensure_running() const {
  if (is_work_paused()) return std::unexpected(common::Error::paused(std::string(kProcessingPaused)));
  return {};
}

std::expected<void, common::Error> PauseGate::ensure_task_running(const std::string& task_id) const {
  if (is_task_paused(task_id)) return std::unexpected(common::Error::paused(std::string(kTaskPaused)));
  return {};
}

std::expected<common::threads::RwLock::Guard, common::Error> PauseGate::admit() { return admit_with(true, nullptr); }

std::expected<common::threads::RwLock::Guard, common::Error> PauseGate::admit_task(const std::string& task_id) {
  return admit_with(false, &task_id);
}

std::expected<common::threads::Lock::Guard, common::Error> PauseGate::lock_operation() {
  auto guard = operation_.try_lock();
  if (!guard) return std::unexpected(common::Error::busy(std::string(kChangingState)));
  return std::move(*guard);
}

std::expected<void, common::Error> PauseGate::wait(std::chrono::milliseconds duration) const {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  for (;;) {
    if (is_work_paused()) return std::unexpected(common::Error::cancelled());
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return {};
    const auto remaining = deadline - now;
    sleep_unless_changed(std::min<std::chrono::nanoseconds>(remaining, std::chrono::milliseconds(50)));
  }
}

TaskProcessingState PauseGate::state() const {
  TaskProcessingState out;
  out.phase = std::string(phase_name(phase.load(std::memory_order_acquire)));
  auto guard = session_.lock();
  if (!guard) throw common::InternalError("task pause state poisoned");
  out.taskIds = (*guard)->taskIds;
  out.globalTaskIds = (*guard)->globalTaskIds;
  out.analysisTaskIds = (*guard)->analysisTaskIds;
  return out;
}

}  // namespace runtime
