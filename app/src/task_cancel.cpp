/*
 * Keeps one shared cancel state per task id in a process-wide locked map. A cancel request sets
 * the flags in that state, and running work sees them by id or through the pointer it got on
 * registering. Clearing an entry leaves such pointers valid but no longer connected to the id.
 * Errors are also turned into a short reason, paused or cancelled.
 */
#include "task_cancel.hpp"

#include <map>

#include "common/internal_error.hpp"
#include "common/poison.hpp"
#include "task_pause.hpp"

namespace task_cancel {
namespace {

using Registry = std::map<std::string, CancelWord, std::less<>>;

poison::Mutex<Registry>& registry() {
  // Never deleted, so it stays usable while static objects are destroyed at exit.
  static auto* r = new poison::Mutex<Registry>();
  return *r;
}

auto lock_registry() {
  auto guard = registry().lock();
  if (!guard) throw InternalError("task cancel registry poisoned");
  return std::move(*guard);
}

CancelWord find(const std::string& task_id) {
  auto guard = lock_registry();
  auto it = guard->find(task_id);
  return it == guard->end() ? nullptr : it->second;
}

}  // namespace

CancelWord register_task(const std::string& task_id) {
  auto guard = lock_registry();
  auto& slot = (*guard)[task_id];
  if (!slot) slot = std::make_shared<CancelState>();
  return slot;
}

void request_cancel(const std::string& task_id, bool external) {
  CancelWord state;
  {
    auto guard = lock_registry();
    // Creates the entry if needed, so a cancel that arrives before the task registers is not lost.
    auto& slot = (*guard)[task_id];
    if (!slot) slot = std::make_shared<CancelState>();
    state = slot;
  }
  // Stored before the word, so whoever sees the cancel also sees that it came from outside.
  if (external) state->external.store(true, std::memory_order_release);
  state->word.store(1, std::memory_order_release);
}

bool is_cancelled(const std::string& task_id) {
  auto state = find(task_id);
  return state && state->word.load(std::memory_order_acquire) != 0;
}

bool was_aborted_externally(const std::string& task_id) {
  auto state = find(task_id);
  return state && state->external.load(std::memory_order_acquire);
}

void clear(const std::string& task_id) {
  auto guard = lock_registry();
  guard->erase(task_id);
}

void clear_all() {
  auto guard = lock_registry();
  guard->clear();
}

std::optional<std::string_view> interruption_reason(const error::Error& error) {
  switch (error.kind()) {
    case error::Kind::kCancelled:
    case error::Kind::kExiting:
      return task_pause::is_work_paused() ? std::string_view("paused") : std::string_view("cancelled");
    case error::Kind::kPaused:
      return std::string_view("paused");
    default:
      return std::nullopt;
  }
}

}  // namespace task_cancel
