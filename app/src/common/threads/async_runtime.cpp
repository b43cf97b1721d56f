#include "common/threads/async_runtime.hpp"

#include <deque>
#include <thread>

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
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  void submit(std::move_only_function<void()> run) {
    std::lock_guard<std::mutex> lk(mutex_);
    queue_.push_back(std::move(run));
    // Every queued job needs a thread of its own, or jobs that wait for each other could stall.
    if (queue_.size() <= idle_) {
      cv_.notify_one();
      return;
    }
    ++threads_;
    std::thread([self = shared_from_this()] { self->worker(); }).detach();
  }

  // The executor is gone: threads leave once nothing is queued instead of idling.
  void close() {
    std::lock_guard<std::mutex> lk(mutex_);
    closed_ = true;
    cv_.notify_all();
  }

  size_t threads() {
    std::lock_guard<std::mutex> lk(mutex_);
    return threads_;
  }

 private:
  void worker() {
    std::unique_lock<std::mutex> lk(mutex_);
    for (;;) {
      if (queue_.empty() && !wait_for_work(lk)) {
        --threads_;
        return;
      }
      auto run = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      run();
      run = nullptr;
      lk.lock();
    }
  }

  // False when the thread should leave: idle for the whole wait, or the pool closed.
  bool wait_for_work(std::unique_lock<std::mutex>& lk) {
    ++idle_;
    cv_.wait_for(lk, std::chrono::seconds(30), [&] { return !queue_.empty() || closed_; });
    --idle_;
    return !queue_.empty();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> queue_;
  size_t idle_ = 0;
  size_t threads_ = 0;
  bool closed_ = false;
};

}  // namespace detail

Executor::Executor() : pool_(std::make_shared<detail::Pool>()) {}

Executor::~Executor() { pool_->close(); }

void Executor::submit(std::move_only_function<void()> run) { pool_->submit(std::move(run)); }

size_t Executor::pool_threads() const { return pool_->threads(); }

}  // namespace common::threads
