#include "project/pipeline_queue.hpp"

#include <algorithm>

#include "common/internal_error.hpp"
#include "common/time_util.hpp"
#include "common/crypto/uuid.hpp"
#include "runtime/task_pause.hpp"

namespace project {

common::threads::Mutex<PipelineQueue::Inner>::Guard PipelineQueue::lock() {
  auto guard = inner_.lock();
  if (!guard) throw common::InternalError("pipeline queue poisoned");
  return std::move(*guard);
}

bool PipelineQueue::has_job(const Inner& inner, const std::string& task_id) {
  return std::any_of(inner.jobs.begin(), inner.jobs.end(), [&](const PipelineJob& j) { return j.task_id == task_id; });
}

bool PipelineQueue::waiting(const Inner& inner, const std::string& task_id) {
  return inner.active_task_id.has_value() || inner.order.empty() || inner.order.front() != task_id;
}

void PipelineQueue::remove_order(Inner& inner, const std::string& task_id) {
  inner.order.erase(std::remove(inner.order.begin(), inner.order.end(), task_id), inner.order.end());
}

std::optional<bool> PipelineQueue::enqueue(PipelineJob job) {
  auto inner = lock();
  const std::string id = job.task_id;
  if (gate_.is_task_paused(id) || inner->active_task_id == id || has_job(*inner, id) || inner->reservations.count(id))
    return std::nullopt;
  if (std::find(inner->order.begin(), inner->order.end(), id) == inner->order.end()) inner->order.push_back(id);
  bool w = waiting(*inner, id);
  inner->jobs.push_back(std::move(job));
  return w;
}

std::optional<std::string> PipelineQueue::begin_model_preparation(const std::string& task_id) {
  auto inner = lock();
  if (gate_.is_task_paused(task_id) || inner->active_task_id == task_id || has_job(*inner, task_id) ||
      inner->reservations.count(task_id))
    return std::nullopt;
  std::string token = common::crypto::uuid_v4();
  if (std::find(inner->order.begin(), inner->order.end(), task_id) == inner->order.end())
    inner->order.push_back(task_id);
  inner->reservations[task_id] = token;
  return token;
}

std::optional<bool> PipelineQueue::enqueue_prepared(PipelineJob job, const std::string& token,
                                                    state::TaskStore& store) {
  auto inner = lock();
  const std::string id = job.task_id;
  auto it = inner->reservations.find(id);
  if (it == inner->reservations.end() || it->second != token) return std::nullopt;
  inner->reservations.erase(it);
  bool refused = gate_.is_task_paused(id);
  if (!refused) {
    auto stored = store.task(id);
    refused = !stored || stored->status != "waiting_models";
  }
  if (!refused) {
    auto updated = store.update_task(id, [](state::ClipTask& t) {
      t.status = "queued";
      t.message = "Local AI is ready. Queued for analysis.";
      t.updatedAt = common::unix_seconds_text();
    });
    refused = !updated || !updated->has_value();
  }
  if (refused) {
    remove_order(*inner, id);
    return std::nullopt;
  }
  bool w = waiting(*inner, id);
  inner->jobs.push_back(std::move(job));
  return w;
}

bool PipelineQueue::finish_model_preparation(const std::string& task_id, const std::string& token,
                                             const std::optional<std::function<void()>>& update) {
  auto inner = lock();
  auto it = inner->reservations.find(task_id);
  if (it == inner->reservations.end() || it->second != token) return false;
  if (update && *update) (*update)();
  inner->reservations.erase(task_id);
  remove_order(*inner, task_id);
  return true;
}

std::optional<PipelineJob> PipelineQueue::take_next_if_idle() {
  auto inner = lock();
  if (inner->paused || gate_.phase.load(std::memory_order_acquire) != runtime::kRunning || inner->active_task_id ||
      inner->order.empty())
    return std::nullopt;
  const std::string id = inner->order.front();
  if (gate_.is_task_paused(id)) return std::nullopt;
  auto job =
      std::find_if(inner->jobs.begin(), inner->jobs.end(), [&](const PipelineJob& j) { return j.task_id == id; });
  if (job == inner->jobs.end()) return std::nullopt;
  PipelineJob taken = std::move(*job);
  inner->jobs.erase(job);
  inner->order.pop_front();
  inner->active_task_id = id;
  inner->active_copy_source = taken.copy_source;
  return taken;
}

bool PipelineQueue::clear_active_if(const std::string& task_id) {
  auto inner = lock();
  if (inner->active_task_id != task_id) return false;
  inner->active_task_id.reset();
  inner->active_copy_source.reset();
  return true;
}

bool PipelineQueue::remove_pending(const std::string& task_id) {
  auto inner = lock();
  size_t jobs = inner->jobs.size();
  size_t order = inner->order.size();
  inner->jobs.erase(std::remove_if(inner->jobs.begin(), inner->jobs.end(),
                                   [&](const PipelineJob& j) { return j.task_id == task_id; }),
                    inner->jobs.end());
  remove_order(*inner, task_id);
  bool reservation = inner->reservations.erase(task_id) > 0;
  return reservation || jobs != inner->jobs.size() || order != inner->order.size();
}

std::map<std::string, state::ClipTask> PipelineQueue::pause_and_drain() {
  auto inner = lock();
  inner->paused = true;
  std::map<std::string, state::ClipTask> sources;
  if (inner->active_task_id && inner->active_copy_source) sources[*inner->active_task_id] = *inner->active_copy_source;
  while (!inner->jobs.empty()) {
    PipelineJob job = std::move(inner->jobs.front());
    inner->jobs.pop_front();
    if (job.copy_source) sources[job.task_id] = std::move(*job.copy_source);
  }
  inner->reservations.clear();
  inner->order.clear();
  return sources;
}

std::map<std::string, state::ClipTask> PipelineQueue::copy_sources() {
  auto inner = lock();
  std::map<std::string, state::ClipTask> sources;
  if (inner->active_task_id && inner->active_copy_source) sources[*inner->active_task_id] = *inner->active_copy_source;
  for (const auto& job : inner->jobs)
    if (job.copy_source) sources[job.task_id] = *job.copy_source;
  return sources;
}

std::vector<std::string> PipelineQueue::ordered_task_ids() {
  auto inner = lock();
  std::vector<std::string> ids;
  if (inner->active_task_id) ids.push_back(*inner->active_task_id);
  ids.insert(ids.end(), inner->order.begin(), inner->order.end());
  return ids;
}

void PipelineQueue::reserve_resume_order(const std::vector<std::string>& task_ids) {
  auto inner = lock();
  inner->paused = true;
  std::deque<std::string> order;
  auto add = [&](const std::string& id) {
    if (inner->active_task_id == id) return;
    if (std::find(order.begin(), order.end(), id) != order.end()) return;
    order.push_back(id);
  };
  for (const auto& id : inner->order)
    if (has_job(*inner, id) || inner->reservations.count(id)) add(id);
  for (const auto& id : task_ids) add(id);
  inner->order = std::move(order);
}

void PipelineQueue::pause() { lock()->paused = true; }
void PipelineQueue::resume() { lock()->paused = false; }

bool PipelineQueue::is_active(const std::string& task_id) { return lock()->active_task_id == task_id; }

bool PipelineQueue::is_active_or_pending(const std::string& task_id) {
  auto inner = lock();
  return inner->active_task_id == task_id || has_job(*inner, task_id) || inner->reservations.count(task_id) > 0;
}

void PipelineSlot::release() {
  if (released_) return;
  released_ = true;
  if (queue_->clear_active_if(task_id_) && dispatch_) dispatch_();
}

}  // namespace project
