#include "task_pause.hpp"

#include <algorithm>
#include <condition_variable>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/internal_error.hpp"

namespace task_pause {

bool PauseSession::operator==(const PauseSession& other) const = default;

namespace detail {

poison::RwLock& admission() {
  static auto* lock = new poison::RwLock();
  return *lock;
}

poison::Mutex<PauseSession>& session_mutex() {
  static auto* session = new poison::Mutex<PauseSession>();
  return *session;
}

namespace {
struct ChangeSignal {
  std::mutex mutex;
  std::condition_variable cv;
  uint64_t generation = 0;
};
ChangeSignal& change_signal() {
  static auto* signal = new ChangeSignal();
  return *signal;
}
}  // namespace

void notify_changed() {
  auto& signal = change_signal();
  {
    std::lock_guard<std::mutex> lk(signal.mutex);
    ++signal.generation;
  }
  signal.cv.notify_all();
}

void sleep_unless_changed(std::chrono::nanoseconds duration) {
  auto& signal = change_signal();
  std::unique_lock<std::mutex> lk(signal.mutex);
  const uint64_t seen = signal.generation;
  signal.cv.wait_for(lk, duration, [&] { return signal.generation != seen; });
}

bool replace_session(PauseSession session) {
  {
    auto guard = session_mutex().lock();
    if (!guard) return false;
    **guard = std::move(session);
  }
  notify_changed();
  return true;
}

}  // namespace detail

namespace {

poison::Lock& operation() {
  static auto* lock = new poison::Lock();
  return *lock;
}

bool session_has(const std::string& task_id) {
  auto guard = detail::session_mutex().lock();
  if (!guard) throw InternalError("task pause state poisoned");
  const auto& ids = (*guard)->taskIds;
  return std::find(ids.begin(), ids.end(), task_id) != ids.end();
}

std::expected<poison::RwLock::Guard, error::Error> admit_with(bool paused_check_general,
                                                              const std::string* task_id) {
  auto guard = detail::admission().read();
  if (!guard) return std::unexpected(error::Error::failed(std::string(kPoisonedLock)));
  const bool paused = task_id ? is_task_paused(*task_id) : is_work_paused();
  if (paused) {
    guard->release();
    return std::unexpected(error::Error::paused(std::string(paused_check_general ? kProcessingPaused : kTaskPaused)));
  }
  return std::move(*guard);
}

}  // namespace

std::string_view phase_name(uint8_t phase) {
  switch (phase) {
    case kPausing:
      return "pausing";
    case kPaused:
      return "paused";
    case kResuming:
      return "resuming";
    case kPauseFailed:
      return "pause_failed";
    default:
      return "running";
  }
}

bool is_task_paused(const std::string& task_id) {
  if (PHASE.load(std::memory_order_acquire) != kRunning) return true;
  return session_has(task_id);
}

bool is_work_paused() {
  if (PHASE.load(std::memory_order_acquire) != kRunning) return true;
  const auto current = task_scope::current_task_id();
  return current && is_task_paused(*current);
}

std::expected<void, error::Error> ensure_running() {
  if (is_work_paused()) return std::unexpected(error::Error::paused(std::string(kProcessingPaused)));
  return {};
}

std::expected<void, error::Error> ensure_task_running(const std::string& task_id) {
  if (is_task_paused(task_id)) return std::unexpected(error::Error::paused(std::string(kTaskPaused)));
  return {};
}

std::expected<poison::RwLock::Guard, error::Error> admit() { return admit_with(true, nullptr); }

std::expected<poison::RwLock::Guard, error::Error> admit_task(const std::string& task_id) {
  return admit_with(false, &task_id);
}

std::expected<poison::Lock::Guard, error::Error> lock_operation() {
  auto guard = operation().try_lock();
  if (!guard) return std::unexpected(error::Error::busy(std::string(kChangingState)));
  return std::move(*guard);
}

std::expected<void, error::Error> wait(std::chrono::milliseconds duration) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  for (;;) {
    if (is_work_paused()) return std::unexpected(error::Error::cancelled(std::string(kCancelled)));
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return {};
    const auto remaining = deadline - now;
    detail::sleep_unless_changed(std::min<std::chrono::nanoseconds>(remaining, std::chrono::milliseconds(50)));
  }
}

TaskProcessingState state() {
  TaskProcessingState out;
  out.phase = std::string(phase_name(PHASE.load(std::memory_order_acquire)));
  auto guard = detail::session_mutex().lock();
  if (!guard) throw InternalError("task pause state poisoned");
  out.taskIds = (*guard)->taskIds;
  out.globalTaskIds = (*guard)->globalTaskIds;
  out.analysisTaskIds = (*guard)->analysisTaskIds;
  return out;
}

}  // namespace task_pause
