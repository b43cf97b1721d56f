#include "runtime/task_cancel.hpp"

#include "common/internal_error.hpp"
#include "common/poison.hpp"
#include "runtime/task_pause.hpp"

namespace task_cancel {
namespace {

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  const auto first = s.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(ws);
  return s.substr(first, last - first + 1);
}

}  // namespace

poison::Mutex<CancelRegistry::Entries>::Guard CancelRegistry::lock() {
  auto guard = entries_.lock();
  if (!guard) throw InternalError("task cancel registry poisoned");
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

std::optional<std::string_view> interruption_reason(std::string_view message, const task_pause::PauseGate* gate) {
  const std::string_view text = trim(message);
  if (equals_ignore_ascii_case(text, "cancelled") || text == "Kestrova is exiting" ||
      text == "Local AI services are stopping" || text == "llama-server startup was cancelled" ||
      text == "whisper-server startup was cancelled") {
    return gate && gate->is_work_paused() ? std::string_view("paused") : std::string_view("cancelled");
  }
  if (text == task_pause::kTaskPaused || text == "All tasks are paused. Select Continue all in Projects first." ||
      text == task_pause::kProcessingPaused) {
    return std::string_view("paused");
  }
  return std::nullopt;
}

}  // namespace task_cancel
