#include "runtime/task_scope.hpp"

#include "common/internal_error.hpp"
#include "common/threads/poison.hpp"

namespace runtime {
namespace {

thread_local std::optional<std::string> current_task;

}  // namespace

std::optional<std::string> current_task_id() { return current_task; }

ContextGuard::ContextGuard(std::optional<std::string> task_id)
    : previous_(std::exchange(current_task, std::move(task_id))) {}

ContextGuard::~ContextGuard() { current_task = std::move(previous_); }

ActivityGuard& ActivityGuard::operator=(ActivityGuard&& other) noexcept {
  if (this != &other) {
    release();
    counts_ = other.counts_;
    task_id_ = std::move(other.task_id_);
    other.task_id_.reset();
  }
  return *this;
}

ActivityGuard::~ActivityGuard() { release(); }

void ActivityGuard::release() {
  if (!task_id_) return;
  std::string id = std::move(*task_id_);
  task_id_.reset();
  auto guard = counts_->counts_.lock();
  if (!guard) return;  // the registry is already unusable; nothing to give back
  auto& live = (*guard)->live;
  auto it = live.find(id);
  if (it == live.end()) return;
  if (--it->second == 0) live.erase(it);
}

common::threads::Mutex<Activities::Counts>::Guard Activities::lock() {
  auto guard = counts_.lock();
  if (!guard) throw common::InternalError("task activity registry poisoned");
  return std::move(*guard);
}

std::optional<ActivityGuard> Activities::activity(const std::optional<std::string>& task_id) {
  if (!task_id) return std::nullopt;
  {
    auto guard = lock();
    ++guard->live[*task_id];
  }
  return ActivityGuard(*this, *task_id);
}

std::optional<ActivityGuard> Activities::activity_unless_removing(const std::string& task_id) {
  {
    auto guard = lock();
    if (guard->removing.count(task_id)) return std::nullopt;
    ++guard->live[task_id];
  }
  return ActivityGuard(*this, task_id);
}

std::unique_ptr<Activities::Removal> Activities::begin_removal(const std::string& task_id) {
  {
    auto guard = lock();
    ++guard->removing[task_id];
  }
  return std::unique_ptr<Removal>(new Removal(*this, task_id));
}

Activities::Removal::~Removal() {
  auto guard = counts_.counts_.lock();
  if (!guard) return;
  auto& removing = (*guard)->removing;
  auto it = removing.find(task_id_);
  if (it != removing.end() && --it->second == 0) removing.erase(it);
}

Guard::Guard(Activities& counts, std::string task_id) {
  context_.emplace(task_id);
  activity_ = counts.activity(task_id);
}

Guard::~Guard() {
  context_.reset();
  activity_.reset();
}

size_t Activities::active_count(const std::string& task_id) {
  auto guard = lock();
  auto it = guard->live.find(task_id);
  return it == guard->live.end() ? 0 : it->second;
}

std::vector<std::string> Activities::active_task_ids() {
  auto guard = lock();
  std::vector<std::string> ids;
  ids.reserve(guard->live.size());
  for (const auto& [id, count] : guard->live) ids.push_back(id);
  return ids;
}

}  // namespace runtime
