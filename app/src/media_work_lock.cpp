#include "media_work_lock.hpp"

#include <chrono>
#include <thread>

#include "task_pause.hpp"

namespace media_work_lock {
namespace {

// A plain mutex: a holder that fails releases it through its guard, and the next job takes it
// as sound, which is what the heavy-work lock wants (it guards no data).
std::mutex& media_lock() {
  static auto* m = new std::mutex();
  return *m;
}

}  // namespace

std::expected<MediaWorkGuard, error::Error> acquire_for_task(const std::string& task_id) {
  for (;;) {
    if (task_pause::is_task_paused(task_id))
      return std::unexpected(error::Error::paused(std::string(task_pause::kTaskPaused)));
    MediaWorkGuard guard(media_lock(), std::try_to_lock);
    if (guard.owns_lock()) return guard;
    task_pause::detail::sleep_unless_changed(std::chrono::milliseconds(50));
  }
}

bool is_idle() {
  std::unique_lock<std::mutex> guard(media_lock(), std::try_to_lock);
  return guard.owns_lock();
}

}  // namespace media_work_lock
