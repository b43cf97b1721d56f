/*
 * Hands out leases on the supervisor, decides whether a server may start, and empties the two
 * server slots. A lease raises the user count in `acquire` and lowers it once through
 * `release_lease`; the release that brings the count to zero runs `stop_checked` while it still
 * holds the user-count lock. Stopping goes through `stop_child_checked`, which works on a slot of
 * the locked state. `stop_checked` also raises `stopping_`, which `ensure_running` reads without a
 * lock, so a stop can interrupt a start that is holding the state lock.
 */
#include <utility>

#include "common/text/text_lists.hpp"
#include "local_ai/runtime/local_ai_runtime.hpp"
#include "local_ai/runtime/local_ai_runtime_internal.hpp"
#include "runtime/runtime.hpp"

namespace local_ai::runtime {
namespace {

constexpr const char* kAllPaused = "All tasks are paused. Select Continue all in Projects first.";
constexpr const char* kStopping = "Local AI services are stopping";
constexpr const char* kUsersPoisoned = "local AI runtime user count poisoned";

using common::text::join;

}  // namespace

std::expected<void, common::Error> stop_child_checked(Slot& slot) {
  if (!slot) return {};
  const pid_t pid = slot->id();
  if (auto stopped = slot->terminate(); !stopped)
    return std::unexpected(common::Error::failed("Cannot stop local AI process " + std::to_string(pid) + ": " +
                                                 stopped.error().message()));
  slot.reset();
  return {};
}

// ---- leases ---------------------------------------------------------------------------------

LocalAiRuntimeLease& LocalAiRuntimeLease::operator=(LocalAiRuntimeLease&& other) noexcept {
  // Without this test a self-assignment would release the claim first and could stop both servers
  // while the lease is still in use.
  if (this != &other) {
    release();
    runtime_ = std::move(other.runtime_);
  }
  return *this;
}

void LocalAiRuntimeLease::release() {
  // The pointer is cleared before the call, so a second release, or the destructor after a release
  // or a move, finds null and the count drops once for each lease.
  if (auto runtime = std::exchange(runtime_, nullptr)) runtime->release_lease();
}

// ---- the supervisor -------------------------------------------------------------------------

std::shared_ptr<LocalAiRuntime> LocalAiRuntime::create(std::shared_ptr<::runtime::Runtime> rt,
                                                       std::shared_ptr<Locator> locator, Options options) {
  // The constructor is private, so `std::make_shared` cannot reach it; `acquire` needs the object
  // to be owned by a `shared_ptr` because it calls `shared_from_this`.
  return std::shared_ptr<LocalAiRuntime>(new LocalAiRuntime(std::move(rt), std::move(locator), std::move(options)));
}

LocalAiRuntime::LocalAiRuntime(std::shared_ptr<::runtime::Runtime> rt, std::shared_ptr<Locator> locator,
                               Options options)
    : rt_(std::move(rt)), locator_(std::move(locator)), options_(std::move(options)), log_(rt_->log_sink()) {}

LocalAiRuntime::~LocalAiRuntime() {
  auto state = state_.lock();
  if (!state) return;
  (void)stop_child_checked((*state)->whisper);
  (void)stop_child_checked((*state)->llama);
}

std::expected<LocalAiRuntimeLease, common::Error> LocalAiRuntime::acquire() {
  auto users = users_.lock();
  if (!users) return std::unexpected(common::Error::failed(kUsersPoisoned));
  ++**users;
  return LocalAiRuntimeLease(shared_from_this());
}

size_t LocalAiRuntime::users() {
  auto users = users_.lock();
  return users ? **users : 0;
}

void LocalAiRuntime::release_lease() {
  auto users = users_.lock();
  if (!users) return;
  // With two users the count goes from 2 to 1 and the servers stay up; from 1 to 0 they are
  // stopped. A count already at 0 stays there instead of wrapping round.
  const size_t before = **users;
  **users = before > 0 ? before - 1 : 0;
  // Still under the user-count lock, so a new lease waits until the servers are down.
  if (before <= 1) (void)stop_checked();
}

std::expected<void, common::Error> LocalAiRuntime::ensure_running() const {
  // The order decides which reason is reported when several hold: an exit hides a pause, and a
  // pause of all tasks hides a stop under way.
  if (exiting.load(std::memory_order_acquire)) return std::unexpected(common::Error::exiting(kExiting));
  if (all_tasks_paused.load(std::memory_order_acquire)) return std::unexpected(common::Error::paused(kAllPaused));
  if (stopping_.load() > 0) return std::unexpected(common::Error::cancelled(kStopping));
  if (rt_->pause.is_work_paused())
    return std::unexpected(common::Error::paused(std::string(::runtime::kProcessingPaused)));
  return {};
}

std::expected<common::threads::Mutex<LocalAiRuntime::State>::Guard, common::Error> LocalAiRuntime::lock_state() {
  auto state = state_.lock();
  if (!state) return std::unexpected(common::Error::failed(std::string(::runtime::kPoisonedLock)));
  return std::move(*state);
}

std::expected<void, common::Error> LocalAiRuntime::stop_checked() {
  // Raised before the lock is awaited, so that a start waiting for its server sees the stop.
  stopping_.fetch_add(1);
  // Lowers the count on every return path. It is declared before the guard and so destroyed after
  // it: the state lock is free again before the count drops.
  struct Lower {
    std::atomic<uint32_t>& count;
    ~Lower() { count.fetch_sub(1); }
  } lower{stopping_};
  auto guard = lock_state();
  if (!guard) return std::unexpected(guard.error());
  State& state = **guard;
  std::vector<std::string> errors;
  if (auto stopped = stop_child_checked(state.whisper); !stopped) errors.push_back(stopped.error().message());
  if (auto stopped = stop_child_checked(state.llama); !stopped) errors.push_back(stopped.error().message());
  // What is known of a server is forgotten only when its slot is empty, because a child that could
  // not be stopped stays in the slot and its model, backend and preference still describe it.
  if (!state.whisper) {
    state.whisper_model_path.reset();
    state.whisper_backend.reset();
    state.whisper_preference.reset();
  }
  if (!state.llama) {
    state.llama_context_tokens.reset();
    state.llama_preference.reset();
  }
  if (!errors.empty()) return std::unexpected(common::Error::failed(join(errors, "; ")));
  return {};
}

void LocalAiRuntime::State::replace_llama() {
  // A child that cannot be stopped is dropped from the slot anyway (and stopped once more).
  (void)stop_child_checked(llama);
  llama.reset();
  llama_context_tokens.reset();
  llama_preference.reset();
}

void LocalAiRuntime::State::replace_whisper() {
  (void)stop_child_checked(whisper);
  whisper.reset();
  whisper_backend.reset();
  whisper_preference.reset();
}

// Does not raise `stopping_`, so it waits for a start that holds the state lock instead of
// cancelling it.
void LocalAiRuntime::stop_llama() {
  auto guard = state_.lock();
  if (!guard) return;
  (void)stop_child_checked((*guard)->llama);
  (*guard)->llama_context_tokens.reset();
  (*guard)->llama_preference.reset();
}

void LocalAiRuntime::stop_whisper() {
  auto guard = state_.lock();
  if (!guard) return;
  (void)stop_child_checked((*guard)->whisper);
  (*guard)->whisper_model_path.reset();
  (*guard)->whisper_backend.reset();
  (*guard)->whisper_preference.reset();
}

}  // namespace local_ai::runtime
