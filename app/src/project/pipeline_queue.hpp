#pragma once
// The application-wide queue of local jobs (analysis, reanalysis and copy of one project).
//
// At most one job is active at a time; jobs are taken strictly in dispatch order, and nothing
// is taken while the queue is paused or task processing is not running. A job whose local AI
// models must be prepared first keeps its place under a reservation token while the
// preparation runs outside the queue:
//
//   auto token = queue.begin_model_preparation(id);          // none: refused
//   ... prepare the models ...
//   queue.enqueue_prepared(std::move(job), *token, store);   // or finish_model_preparation
//   while (auto next = queue.take_next_if_idle()) { start it on a thread of its own; break; }
//
// Every operation is one critical section. Lock order: the queue, then the pause state, then
// the task store. A poisoned queue throws InternalError("pipeline queue poisoned").
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/threads/poison.hpp"
#include "state/task_store.hpp"

namespace runtime {
class PauseGate;
}

namespace project {

enum class PipelineJobKind : uint8_t { Analysis = 0, Copy = 1, Reanalysis = 2 };

struct PipelineJob {
  state::ClipTask task;
  state::AppConfig config;
  std::optional<state::ClipTask> copy_source;
  std::string task_id;
  std::string work_dir;
  PipelineJobKind kind = PipelineJobKind::Analysis;
};

class PipelineQueue {
 public:
  // Nothing moves while `gate` is not running, and a paused task is refused; the gate must
  // outlive the queue.
  explicit PipelineQueue(const runtime::PauseGate& gate) : gate_(gate) {}

  // The `waiting` flag: false when no job is active and the task is first in the order.
  std::optional<bool> enqueue(PipelineJob job);
  std::optional<std::string> begin_model_preparation(const std::string& task_id);
  std::optional<bool> enqueue_prepared(PipelineJob job, const std::string& token, state::TaskStore& store);
  // `update` runs under the queue's lock when the reservation still matches.
  bool finish_model_preparation(const std::string& task_id, const std::string& token,
                                const std::optional<std::function<void()>>& update = std::nullopt);
  std::optional<PipelineJob> take_next_if_idle();
  bool clear_active_if(const std::string& task_id);
  bool remove_pending(const std::string& task_id);
  std::map<std::string, state::ClipTask> pause_and_drain();
  std::map<std::string, state::ClipTask> copy_sources();
  std::vector<std::string> ordered_task_ids();
  void reserve_resume_order(const std::vector<std::string>& task_ids);
  void pause();
  void resume();
  bool is_active(const std::string& task_id);
  bool is_active_or_pending(const std::string& task_id);

 private:
  struct Inner {
    std::deque<PipelineJob> jobs;
    std::deque<std::string> order;
    std::optional<std::string> active_task_id;
    std::optional<state::ClipTask> active_copy_source;
    std::unordered_map<std::string, std::string> reservations;
    bool paused = false;
  };
  common::threads::Mutex<Inner>::Guard lock();
  static bool has_job(const Inner& inner, const std::string& task_id);
  static bool waiting(const Inner& inner, const std::string& task_id);
  static void remove_order(Inner& inner, const std::string& task_id);

  const runtime::PauseGate& gate_;
  common::threads::Mutex<Inner> inner_;
};

// The job thread's hold on the active slot: releasing it (or destroying it) clears the active
// job once and, when that cleared it, dispatches the queue again.
class PipelineSlot {
 public:
  PipelineSlot(PipelineQueue& queue, std::string task_id, std::function<void()> dispatch)
      : queue_(&queue), task_id_(std::move(task_id)), dispatch_(std::move(dispatch)) {}
  PipelineSlot(const PipelineSlot&) = delete;
  PipelineSlot& operator=(const PipelineSlot&) = delete;
  ~PipelineSlot() { release(); }
  void release();

 private:
  PipelineQueue* queue_;
  std::string task_id_;
  std::function<void()> dispatch_;
  bool released_ = false;
};

}  // namespace project
