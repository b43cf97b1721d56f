#pragma once
// Which task (project) the code on this thread works for, and how many pieces of work of
// each task are alive.
//
// The thread binding is read by the pause gate (is this thread's work paused?), by the media
// core wrappers (which cancel word to pass) and by worker spawning (who owns the worker).
// Activities count every live piece of work of a task: task threads, render jobs, blocking
// jobs, scoped asynchronous jobs and worker processes. The program holds one count, in its
// runtime object (runtime.hpp).
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/threads/poison.hpp"

namespace runtime {

// This thread's current task id (a copy), none when the thread works for no task.
std::optional<std::string> current_task_id();

// Binds a task id (or none) to this thread until destroyed, then restores what was bound
// before. Destroy it on the thread that created it.
class ContextGuard {
 public:
  explicit ContextGuard(std::optional<std::string> task_id);
  ~ContextGuard();
  ContextGuard(const ContextGuard&) = delete;
  ContextGuard& operator=(const ContextGuard&) = delete;

 private:
  std::optional<std::string> previous_;
};

class Activities;

// One live unit of work of a task in the activity counts. It must not outlive the counts.
class ActivityGuard {
 public:
  ActivityGuard(ActivityGuard&& other) noexcept : counts_(other.counts_), task_id_(std::move(other.task_id_)) {
    other.task_id_.reset();
  }
  ActivityGuard& operator=(ActivityGuard&& other) noexcept;
  ActivityGuard(const ActivityGuard&) = delete;
  ActivityGuard& operator=(const ActivityGuard&) = delete;
  ~ActivityGuard();

  const std::string& task_id() const { return *task_id_; }

 private:
  friend class Activities;
  ActivityGuard(Activities& counts, std::string task_id) : counts_(&counts), task_id_(std::move(task_id)) {}
  void release();
  Activities* counts_;
  std::optional<std::string> task_id_;
};

// The live activities of every task. Safe for concurrent use.
class Activities {
 public:
  Activities() = default;
  Activities(const Activities&) = delete;
  Activities& operator=(const Activities&) = delete;

  // None for no id; otherwise counts one more activity of the task.
  std::optional<ActivityGuard> activity(const std::optional<std::string>& task_id);
  // Work that must not start on a project being deleted (exports, thumbnails, covers): one
  // more activity of the task, or none while a removal of the task is under way.
  std::optional<ActivityGuard> activity_unless_removing(const std::string& task_id);
  // Live activities of a task, 0 when there are none.
  size_t active_count(const std::string& task_id);
  // Every task with at least one live activity, in no particular order.
  std::vector<std::string> active_task_ids();

  // Marks a task as being removed until the mark is destroyed; marks of one task nest.
  class Removal {
   public:
    Removal(const Removal&) = delete;
    Removal& operator=(const Removal&) = delete;
    ~Removal();

   private:
    friend class Activities;
    Removal(Activities& counts, std::string task_id) : counts_(counts), task_id_(std::move(task_id)) {}
    Activities& counts_;
    std::string task_id_;
  };
  std::unique_ptr<Removal> begin_removal(const std::string& task_id);

 private:
  friend class ActivityGuard;
  struct Counts {
    std::map<std::string, size_t> live;
    std::map<std::string, size_t> removing;
  };
  common::threads::Mutex<Counts>::Guard lock();
  common::threads::Mutex<Counts> counts_;
};

// A thread bound to a task and counted as one of its activities. Task threads and blocking
// jobs hold one for their whole run.
class Guard {
 public:
  Guard(Activities& counts, std::string task_id);
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  std::optional<ContextGuard> context_;
  std::optional<ActivityGuard> activity_;
};

// Asynchronous work that keeps its task wherever it runs: every call (each time the runtime
// runs the wrapped computation) binds the task id (or none) to the running thread for the
// duration of that call and restores the thread's own binding afterwards. It counts as one
// activity of the task in `counts` from `scope` until it is destroyed.
template <class F>
class ScopedFuture {
 public:
  ScopedFuture(Activities& counts, std::optional<std::string> task_id, F computation)
      : task_id_(std::move(task_id)),
        activity_(counts.activity(task_id_)),
        computation_(std::make_unique<F>(std::move(computation))) {}
  ScopedFuture(ScopedFuture&&) noexcept = default;
  ScopedFuture& operator=(ScopedFuture&&) noexcept = default;

  template <class... Args>
  decltype(auto) operator()(Args&&... args) {
    ContextGuard bind(task_id_);
    return (*computation_)(std::forward<Args>(args)...);
  }

  const std::optional<std::string>& task_id() const { return task_id_; }

 private:
  std::optional<std::string> task_id_;
  std::optional<ActivityGuard> activity_;
  std::unique_ptr<F> computation_;
};

template <class F>
ScopedFuture<F> scope(Activities& counts, std::optional<std::string> task_id, F computation) {
  return ScopedFuture<F>(counts, std::move(task_id), std::move(computation));
}

}  // namespace runtime
