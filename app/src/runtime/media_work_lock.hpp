#pragma once
// The one lock that serialises heavy local media work (analysis, reanalysis, copy, clip and
// promo renders, publishing-clip preparation). It is only ever tried, every 50 ms, so a
// waiting task gives up as soon as it is paused. The program holds one, in its runtime object
// (runtime.hpp).
#include <expected>
#include <mutex>
#include <string>

#include "common/error.hpp"

namespace runtime {
class PauseGate;
}

namespace runtime {

using MediaWorkGuard = std::unique_lock<std::mutex>;

class MediaWorkLock {
 public:
  // `gate` tells which tasks are paused; it must outlive the lock.
  explicit MediaWorkLock(const runtime::PauseGate& gate) : gate_(gate) {}
  MediaWorkLock(const MediaWorkLock&) = delete;
  MediaWorkLock& operator=(const MediaWorkLock&) = delete;

  // Waits for the lock; paused ("This task is paused. Select Continue in Projects first.") as
  // soon as the task is paused (checked before every try). Never times out.
  std::expected<MediaWorkGuard, common::Error> acquire_for_task(const std::string& task_id);

  // True when nobody holds the lock right now.
  bool is_idle();

 private:
  const runtime::PauseGate& gate_;
  // A plain mutex: a holder that fails releases it through its guard, and the next job takes
  // it as sound, which is what the heavy-work lock wants (it guards no data).
  std::mutex mutex_;
};

}  // namespace runtime
