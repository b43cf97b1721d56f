#include "runtime/task_cancel.hpp"

#include "common/internal_error.hpp"
#include "common/threads/poison.hpp"
#include "runtime/task_pause.hpp"

namespace runtime {

common::threads::Mutex<CancelRegistry::Entries>::Guard CancelRegistry::lock() {
  auto guard = entries_.lock();
  if (!guard) throw common::InternalError("task cancel registry poisoned");
  return std::move(*guard);
}

CancelWord CancelRegistry::find(const std::string& task_id) {
  auto guard = lock();
  auto it = guard->find(task_id);
  return it == guard->end() ? nullptr : it->second;
}

CancelWord CancelRegistry::register_task(const std::string& task_id) {
  auto guard = lock();
  auto& slot = (*guard)[task_id];
  if (!slot) slot = std::make_shared<CancelState>();
  return slot;
}

void CancelRegistry::request_cancel(const std::string& task_id, bool external) {
  CancelWord state;
  {
    auto guard = lock();
    auto& slot = (*guard)[task_id];
    if (!slot) slot = std::make_shared<CancelState>();
    state = slot;
  }
  if (external) state->external.store(true, std::memory_order_release);
  state->word.store(1, std::memory_order_release);
}

bool CancelRegistry::is_cancelled(const std::string& task_id) {
  auto state = find(task_id);
  return state && state->word.load(std::memory_order_acquire) != 0;
}

bool CancelRegistry::was_aborted_externally(const std::string& task_id) {
  auto state = find(task_id);
  return state && state->external.load(std::memory_order_acquire);
}

void CancelRegistry::clear(const std::string& task_id) {
  auto guard = lock();
  guard->erase(task_id);
}

void CancelRegistry::clear_all() {
  auto guard = lock();
  guard->clear();
}

std::optional<std::string_view> interruption_reason(const common::Error& error, const runtime::PauseGate* gate) {
  switch (error.kind()) {
    case common::ErrorKind::kCancelled:
    case common::ErrorKind::kExiting:
      return gate && gate->is_work_paused() ? std::string_view("paused") : std::string_view("cancelled");
    case common::ErrorKind::kPaused: return std::string_view("paused");
    default: return std::nullopt;
  }
}

}  // namespace runtime
