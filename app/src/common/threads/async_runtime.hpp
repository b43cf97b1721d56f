#pragma once
// The asynchronous runtime: an executor, a pool of threads that runs the jobs handed to it,
// with a handle per job to abort it and to block until it ended. The program's executor is
// owned by its runtime object (runtime::Runtime) and handed to what starts jobs; a test builds
// its own.
//
//   common::threads::Executor executor;
//   auto job = executor.spawn_blocking([] { return 41 + 1; });
//   auto value = job.join();  // 42, or why the job ended without it
//
// Jobs started with `spawn` receive a JobContext. Aborting a job raises its context's abort
// mark, wakes its sleeps and runs its abort callbacks (which cancel a request in flight);
// the job returns at its next suspension point (a sleep, a poll of `aborted()`, an HTTP
// transfer through async_http). A job aborted before it starts never runs.
// `spawn_blocking` runs plain blocking work on the same pool.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace common::threads {

class JobContext {
 public:
  bool aborted() const;
  // Sleeps up to `d`; false when the job was aborted before or during the sleep.
  bool sleep_for(std::chrono::milliseconds d);
  // Runs `callback` once when the job is aborted (at once when it already was). The returned
  // id removes it again with `remove_abort_callback`, which also waits for a running call.
  uint64_t on_abort(std::function<void()> callback);
  void remove_abort_callback(uint64_t id);

  // Internal: raised by the handle.
  void abort();

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool aborted_ = false;
  uint64_t next_id_ = 1;
  uint64_t running_callback_ = 0;
  std::condition_variable callback_done_;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks_;
};

// Why a job ended without its value.
struct JoinError {
  bool cancelled = false;  // aborted before it could finish
  std::string message;     // "job was cancelled", "job panicked: <what>"
};

namespace detail {

struct JobStateBase {
  std::mutex mutex;
  std::condition_variable cv;
  bool finished = false;
  bool started = false;
  std::optional<JoinError> error;
  std::shared_ptr<JobContext> context = std::make_shared<JobContext>();
};

template <class T>
struct JobState : JobStateBase {
  std::optional<T> value;
};
template <>
struct JobState<void> : JobStateBase {};

class Pool;

// Tells the pool of the calling thread that its job has ended, so that the executor's end
// waits for the thread to leave; called before the job's handle learns it ended. Nothing on a
// thread of no pool.
void job_ended();

template <class T, bool with_context, class F>
void run_job(const std::shared_ptr<JobState<T>>& state, F& fn) {
  {
    std::lock_guard<std::mutex> lk(state->mutex);
    state->started = true;
  }
  std::optional<JoinError> error;
  std::optional<std::conditional_t<std::is_void_v<T>, char, T>> value;
  {
    // The job's own copy of its work is destroyed before the job counts as ended, so that
    // whatever the work holds (an activity of its task, say) is gone once join() returns.
    F fn_local = std::move(fn);
    auto& fn = fn_local;
    if (state->context->aborted()) {
      error = JoinError{true, "job was cancelled"};
    } else {
      try {
        if constexpr (std::is_void_v<T>) {
          if constexpr (with_context) {
            fn(*state->context);
          } else {
            fn();
          }
          value.emplace('\0');
        } else {
          if constexpr (with_context) {
            value.emplace(fn(*state->context));
          } else {
            value.emplace(fn());
          }
        }
      } catch (const std::exception& e) {
        error = JoinError{false, std::string("job panicked: ") + e.what()};
      } catch (...) {
        error = JoinError{false, "job panicked"};
      }
    }
  }
  job_ended();
  std::lock_guard<std::mutex> lk(state->mutex);
  if (error) {
    state->error = std::move(error);
  } else if constexpr (!std::is_void_v<T>) {
    state->value = std::move(*value);
  }
  state->finished = true;
  state->cv.notify_all();
}

}  // namespace detail

template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::JobState<T>> state) : state_(std::move(state)) {}

  bool valid() const { return state_ != nullptr; }

  // Asks the job to stop; it ends at its next suspension point (or never starts).
  void abort() {
    if (state_) state_->context->abort();
  }

  bool is_finished() const {
    std::lock_guard<std::mutex> lk(state_->mutex);
    return state_->finished;
  }

  // Blocks until the job has ended, at most `d`. True when it has.
  bool wait_for(std::chrono::milliseconds d) const {
    std::unique_lock<std::mutex> lk(state_->mutex);
    return state_->cv.wait_for(lk, d, [&] { return state_->finished; });
  }

  // Blocks until the job has ended and gives its value, or why it has none.
  std::expected<T, JoinError> join() {
    std::unique_lock<std::mutex> lk(state_->mutex);
    state_->cv.wait(lk, [&] { return state_->finished; });
    if (state_->error) return std::unexpected(*state_->error);
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*state_->value);
    }
  }

 private:
  std::shared_ptr<detail::JobState<T>> state_;
};

// A pool that grows while all its threads are busy (every queued job gets a thread, so jobs
// that wait for each other never stall) and lets a thread go after 30 seconds idle. Safe for
// concurrent use.
//
// Ending: the destructor does not wait for jobs. The pool's threads share its state with the
// executor, so a job still running when the executor goes touches nothing freed: the idle
// threads leave at once, and the destructor returns once they have ended (joined, their
// thread-exit handlers run), so no thread of the pool outlives it unless it runs a job; the
// busy ones leave once the queue is empty. So the process never waits at exit for a job that
// is stuck. A job that starts further jobs holds the executor itself (through its owner's
// shared pointer) for as long as it may start them.
class Executor {
 public:
  Executor();
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Hands a unit of work to the pool; `run` is called on a pool thread.
  void submit(std::move_only_function<void()> run);

  // Starts `fn(JobContext&)` on the pool.
  template <class F>
  auto spawn(F fn) -> JoinHandle<std::invoke_result_t<F&, JobContext&>> {
    using T = std::invoke_result_t<F&, JobContext&>;
    auto state = std::make_shared<detail::JobState<T>>();
    submit([state, fn = std::move(fn)]() mutable { detail::run_job<T, true>(state, fn); });
    return JoinHandle<T>(state);
  }

  // Starts blocking work `fn()` on the pool.
  template <class F>
  auto spawn_blocking(F fn) -> JoinHandle<std::invoke_result_t<F&>> {
    using T = std::invoke_result_t<F&>;
    auto state = std::make_shared<detail::JobState<T>>();
    submit([state, fn = std::move(fn)]() mutable { detail::run_job<T, false>(state, fn); });
    return JoinHandle<T>(state);
  }

  // Threads of the pool right now (busy and idle); for diagnostics and tests.
  size_t pool_threads() const;

 private:
  std::shared_ptr<detail::Pool> pool_;
};

}  // namespace common::threads
