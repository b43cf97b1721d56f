#pragma once
// The one lock that serialises heavy local media work (analysis, reanalysis, copy, clip and
// promo renders, publishing-clip preparation). It is only ever tried, every 50 ms, so a
// waiting task gives up as soon as it is paused.
#include <expected>
#include <mutex>
#include <string>

#include "common/error.hpp"

namespace media_work_lock {

using MediaWorkGuard = std::unique_lock<std::mutex>;

// Waits for the lock; paused ("This task is paused. Select Continue in Projects first.") as
// soon as the task is paused (checked before every try). Never times out.
std::expected<MediaWorkGuard, error::Error> acquire_for_task(const std::string& task_id);

// True when nobody holds the lock right now.
bool is_idle();

}  // namespace media_work_lock
