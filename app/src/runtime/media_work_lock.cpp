#include "runtime/media_work_lock.hpp"

#include <chrono>

#include "runtime/task_pause.hpp"

namespace runtime {

std::expected<MediaWorkGuard, common::Error> MediaWorkLock::acquire_for_task(const std::string& task_id) {
  for (;;) {
    if (gate_.is_task_paused(task_id)) return std::unexpected(common::Error::paused(std::string(runtime::kTaskPaused)));
    MediaWorkGuard guard(mutex_, std::try_to_lock);
    if (guard.owns_lock()) return guard;
    gate_.sleep_unless_changed(std::chrono::milliseconds(50));
  }
}

bool MediaWorkLock::is_idle() {
  std::unique_lock<std::mutex> guard(mutex_, std::try_to_lock);
  return guard.owns_lock();
}

}  // namespace runtime
