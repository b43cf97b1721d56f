#pragma once
// The idle-sleep guard: one background thread that looks every 2 s whether long local work
// runs (local tasks, URL imports, clip renders) and whether the user allows the application
// to keep the machine awake (`preventSystemSleep`), and holds an idle inhibitor of logind
// exactly while both are true. The inhibitor is a file descriptor: holding it open blocks
// idle sleep, closing it lets the machine sleep again.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/log/log_sink.hpp"

namespace state {
class TaskStore;
}
namespace runtime {
class TaskRuntime;
struct ActiveImports;
}  // namespace runtime

namespace shell::services {

// The clip render queue as the guard sees it.
class RenderWork {
 public:
  virtual ~RenderWork() = default;
  // True while a clip render is queued or running.
  virtual bool has_work() = 0;
};

// One held idle inhibitor; destroying it releases the inhibitor.
class IdleBlocker {
 public:
  // Asks logind on the system bus for an "idle" inhibitor in "block" mode.
  static std::expected<IdleBlocker, common::Error> acquire();

  explicit IdleBlocker(int fd) : fd_(fd) {}
  IdleBlocker(IdleBlocker&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  IdleBlocker& operator=(IdleBlocker&& other) noexcept;
  ~IdleBlocker();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

inline constexpr std::chrono::seconds PASS_INTERVAL{2};
inline constexpr std::chrono::seconds RETRY_AFTER_FAILURE{60};

// The guard's state between passes: the held inhibitor and when the next attempt may be made.
// An inhibitor that cannot be taken is said in `log` (empty: the installed session).
class Guard {
 public:
  using Acquire = std::function<std::expected<IdleBlocker, common::Error>()>;
  Guard(Acquire acquire, std::chrono::steady_clock::time_point started, common::log::LogSink log = {})
      : acquire_(std::move(acquire)), next_attempt_(started), log_(std::move(log)) {}

  // One decision: hold the inhibitor when `wanted`, release it otherwise.
  void pass(bool wanted, std::chrono::steady_clock::time_point now);
  void release() { held_.reset(); }
  bool holding() const { return held_.has_value(); }

 private:
  Acquire acquire_;
  std::optional<IdleBlocker> held_;
  std::chrono::steady_clock::time_point next_attempt_;
  common::log::LogSink log_;
};

// What each pass reads. The guard never keeps these objects alive.
struct Inputs {
  std::weak_ptr<state::TaskStore> store;
  std::weak_ptr<runtime::TaskRuntime> runtime;
  std::weak_ptr<RenderWork> renders;
  std::weak_ptr<const runtime::ActiveImports> imports;
  // Where the guard writes its lines; empty: the installed session.
  common::log::LogSink log;
};

// One pass over the inputs; false when one of them is gone (the inhibitor is released then).
// A poisoned store or running-task set throws.
bool run_pass(const Inputs& inputs, Guard& guard, std::chrono::steady_clock::time_point now);

// Starts the detached guard thread (the first pass runs at once). Failing to start the
// thread is fatal ("failed to spawn thread").
void start(const std::shared_ptr<state::TaskStore>& store, const std::shared_ptr<runtime::TaskRuntime>& runtime,
           const std::shared_ptr<RenderWork>& renders, const std::shared_ptr<const runtime::ActiveImports>& imports,
           common::log::LogSink log = {});
// The same with another way of taking the inhibitor (for tests).
void start(Inputs inputs, Guard::Acquire acquire);

}  // namespace shell::services
