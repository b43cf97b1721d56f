#include "common/threads/async_runtime.hpp"

#include <deque>
#include <map>
#include <thread>
#include <vector>

namespace common::threads {

bool JobContext::aborted() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return aborted_;
}

bool JobContext::sleep_for(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lk(mutex_);
  cv_.wait_for(lk, d, [&] { return aborted_; });
  return !aborted_;
}

uint64_t JobContext::on_abort(std::function<void()> callback) {
  std::unique_lock<std::mutex> lk(mutex_);
  if (aborted_) {
    lk.unlock();
    callback();
    return 0;
  }
  const uint64_t id = next_id_++;
  callbacks_.emplace_back(id, std::move(callback));
  return id;
}

void JobContext::remove_abort_callback(uint64_t id) {
  std::unique_lock<std::mutex> lk(mutex_);
  std::erase_if(callbacks_, [&](const auto& entry) { return entry.first == id; });
  callback_done_.wait(lk, [&] { return running_callback_ != id || id == 0; });
}

void JobContext::abort() {
  std::unique_lock<std::mutex> lk(mutex_);
  if (aborted_) return;
  aborted_ = true;
  cv_.notify_all();
  while (!callbacks_.empty()) {
    auto entry = std::move(callbacks_.front());
    callbacks_.erase(callbacks_.begin());
    running_callback_ = entry.first;
    lk.unlock();
    entry.second();
    lk.lock();
    running_callback_ = 0;
    callback_done_.notify_all();
  }
}

namespace detail {

// The pool's state, shared by the executor and each of its threads: it lives until the
// executor and the last thread are gone.
//
// Every thread is held here as a joinable std::thread until it is joined or let go:
// - a thread that leaves while the executor lives (idle for 30 s) parks itself in `ended_`,
//   and the next submit or the executor's end joins it;
// - when the executor ends, it waits until every thread not running a job has left and joins
//   them all, so that none of them is still ending (running its thread-exit handlers, which
//   free the per-thread state of the libraries it used, OpenSSL's among them) once the
//   executor is gone: a process that then runs its exit handlers finds no thread of the pool
//   inside a library's state. A job counts as running until it has ended (job_ended), which
//   is before its handle's join() returns;
// - a thread still running a job then is let go (detached) when it leaves: the executor does
//   not wait for a job that is stuck.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  void submit(std::move_only_function<void()> run) {
    std::vector<std::thread> ended;
    {
      std::lock_guard<std::mutex> lk(mutex_);
      ended.swap(ended_);
      queue_.push_back(std::move(run));
      // Every queued job needs a thread of its own, or jobs that wait for each other could stall.
      if (queue_.size() <= idle_) {
        cv_.notify_one();
      } else {
        // The new thread takes the mutex before anything else, so it finds itself here.
        std::thread thread([self = shared_from_this()] { self->worker(); });
        const std::thread::id id = thread.get_id();
        threads_.emplace(id, Worker{std::move(thread)});
      }
    }
    join_all(ended);
  }

  // The executor is gone: threads leave once nothing is queued instead of idling. Returns once
  // every thread that was not running a job has ended.
  void close() {
    std::vector<std::thread> ended;
    {
      std::unique_lock<std::mutex> lk(mutex_);
      closed_ = true;
      cv_.notify_all();
      left_.wait(lk, [&] { return only_jobs_left(); });
      ended.swap(ended_);
      gone_ = true;
    }
    join_all(ended);
  }

  // The job of the calling thread has ended (its work and what it held are gone).
  void job_ended() {
    std::lock_guard<std::mutex> lk(mutex_);
    if (auto own = threads_.find(std::this_thread::get_id()); own != threads_.end() && own->second.in_job) {
      own->second.in_job = false;
      left_.notify_all();
    }
  }

  size_t threads() {
    std::lock_guard<std::mutex> lk(mutex_);
    return threads_.size();
  }

 private:
  struct Worker {
    std::thread thread;
    bool in_job = false;
  };

  void worker();

  // False when the thread should leave: idle for the whole wait, or the pool closed.
  bool wait_for_work(std::unique_lock<std::mutex>& lk) {
    ++idle_;
    cv_.wait_for(lk, std::chrono::seconds(30), [&] { return !queue_.empty() || closed_; });
    --idle_;
    return !queue_.empty();
  }

  // Every thread that has not left runs a job, or is the caller (the executor may end on one
  // of its own threads, in a job that held its owner last).
  bool only_jobs_left() const {
    for (const auto& [id, worker] : threads_) {
      if (!worker.in_job && id != std::this_thread::get_id()) return false;
    }
    return true;
  }

  // The calling thread's last step, under the mutex: parked to be joined, or, when the executor
  // that would join it has already ended, let go.
  void leave() {
    auto own = threads_.find(std::this_thread::get_id());
    if (gone_) {
      own->second.thread.detach();
    } else {
      ended_.push_back(std::move(own->second.thread));
    }
    threads_.erase(own);
    left_.notify_all();
  }

  static void join_all(std::vector<std::thread>& threads) {
    for (std::thread& thread : threads) thread.join();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  // Signalled whenever a thread leaves or its job ends.
  std::condition_variable left_;
  std::deque<std::move_only_function<void()>> queue_;
  // Threads that have not left, by id.
  std::map<std::thread::id, Worker> threads_;
  // Threads that have left and wait to be joined.
  std::vector<std::thread> ended_;
  size_t idle_ = 0;
  bool closed_ = false;  // the executor is ending: threads leave once nothing is queued
  bool gone_ = false;    // the executor has ended: nobody joins a thread that leaves now
};

namespace {
// The pool whose thread this is; none on other threads.
thread_local Pool* this_threads_pool = nullptr;
}  // namespace

void Pool::worker() {
  this_threads_pool = this;
  std::unique_lock<std::mutex> lk(mutex_);
  for (;;) {
    if (queue_.empty() && !wait_for_work(lk)) {
      leave();
      return;
    }
    auto run = std::move(queue_.front());
    queue_.pop_front();
    threads_.at(std::this_thread::get_id()).in_job = true;
    lk.unlock();
    run();
    run = nullptr;
    lk.lock();
    threads_.at(std::this_thread::get_id()).in_job = false;
    left_.notify_all();
  }
}

void job_ended() {
  if (this_threads_pool != nullptr) this_threads_pool->job_ended();
}

}  // namespace detail

Executor::Executor() : pool_(std::make_shared<detail::Pool>()) {}

Executor::~Executor() { pool_->close(); }

void Executor::submit(std::move_only_function<void()> run) { pool_->submit(std::move(run)); }

size_t Executor::pool_threads() const { return pool_->threads(); }

}  // namespace common::threads
