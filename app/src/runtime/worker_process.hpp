#pragma once
// Supervised worker processes: children that do heavy work for a task (worker modes of this
// program, the downloader tool, the renderer's tools).
//
// Each worker runs in a process group of its own and is registered with the task bound to the
// starting thread. Pausing the task, pausing all work, exiting the application or a caller's
// timeout stops the worker and every process it started: each process is frozen with SIGSTOP
// before its children are looked for (so none escapes by forking), then the whole tree and the
// process group are killed, and the stop waits until every recorded process is gone.
//
// Finding every descendant: children of a process of the tree; members of the worker's process
// group while that group is known to be the worker's; and processes re-parented to this
// program (it is the subreaper of its descendants) that carry the worker's mark, the variable
// KESTROVA_WORKER_TREE its environment gives every descendant. So a grandchild that calls setsid
// or leaves the group after its parent exited is still stopped; only one that also clears its
// environment is not found (`output` still returns when the worker ends).
//
// Signals go through pidfds, so a handle never signals a process (or a process group) that
// merely reused the id of one of its processes; without pidfd support the start time recorded
// for each process guards the same way.
//
// Lock order: the supervisor's registry, then a worker's record, then its process tree.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/threads/poison.hpp"
#include "runtime/task_scope.hpp"

namespace runtime {
class PauseGate;
}

namespace runtime {

// The environment variable that marks a worker's descendants.
inline constexpr const char* kTreeMarkVariable = "KESTROVA_WORKER_TREE";

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  ~Fd();
  int get() const { return fd_; }
  int release();
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

enum class Stdio { Inherit, Null, Pipe };

// A prepared command.
struct Command {
  std::string program;                                    // looked up on PATH when it has no slash
  std::vector<std::string> args;                          // without the program itself
  std::map<std::string, std::optional<std::string>> env;  // changes: a value sets, none removes
  std::optional<std::string> cwd;
  Stdio in = Stdio::Inherit, out = Stdio::Inherit, err = Stdio::Inherit;
  // The worker is killed (SIGKILL) when the thread that started it ends, and so when this
  // program dies, however it dies: for a worker whose starting thread waits for its end
  // (`output`), never for one handed to another thread.
  bool dies_with_starter = false;
  // A write sandbox the worker enters before it starts (write_sandbox::Ruleset::fd), so that
  // it and its descendants write only where the sandbox allows; -1: none. Only for a worker
  // that dies with its starter; a start that cannot enter it fails.
  int write_ruleset_fd = -1;
};

// How a process ended (the raw wait status).
struct ExitStatus {
  int raw = 0;
  bool success() const;
  std::optional<int> code() const;
  std::optional<int> signal() const;
};

// One process of a worker's tree: the start time tells it apart from a later process with
// the same id, and the pidfd (when the kernel gives one) refers to exactly that process.
struct ProcessEntry {
  pid_t pid = 0;
  uint64_t start_time = 0;
  Fd pidfd;
};

struct ProcessTree {
  std::vector<ProcessEntry> entries;
  // SIGSTOP and wait (up to 1 s) until the process is stopped, a zombie or gone. The signal
  // goes through `pidfd` when one is given (>= 0).
  static std::expected<void, common::Error> freeze(pid_t pid, uint64_t start_time, int pidfd = -1);
};

struct WorkerChild {
  std::optional<std::string> owner;
  std::optional<runtime::ActivityGuard> activity;
  pid_t pid = 0;
  std::optional<ExitStatus> status;  // once reaped
  Fd stdin_pipe, stdout_pipe, stderr_pipe;
  common::threads::Mutex<ProcessTree> tree;
  uint32_t group_id = 0;
  uint64_t start_time = 0;
  // The value of KESTROVA_WORKER_TREE in the environment of the worker and its descendants;
  // empty when none was given.
  std::string tree_mark;
  bool terminated = false;

  // Stops the whole process tree and reaps the worker.
  std::expected<void, common::Error> terminate();
};

class Supervisor;

// The caller's handle; destroying it stops the worker. It must not outlive the supervisor
// that started it.
class ManagedChild {
 public:
  ManagedChild(const Supervisor& supervisor, std::shared_ptr<common::threads::Mutex<WorkerChild>> record)
      : supervisor_(&supervisor), record_(std::move(record)) {}
  ManagedChild(ManagedChild&&) noexcept = default;
  // Stops the worker this handle held before taking the other one.
  ManagedChild& operator=(ManagedChild&& other) noexcept;
  ~ManagedChild();

  pid_t id();
  std::expected<std::optional<ExitStatus>, common::Error> try_wait();
  // Waits for the exit, stopping the worker when its task (or all work) is paused or the
  // application exits.
  std::expected<ExitStatus, common::Error> wait();
  void kill_and_wait();
  // kill_and_wait that tells why the worker could not be stopped.
  std::expected<void, common::Error> terminate();
  std::optional<Fd> take_stdout();
  std::optional<Fd> take_stderr();
  std::optional<Fd> take_stdin();

 private:
  const Supervisor* supervisor_;
  std::shared_ptr<common::threads::Mutex<WorkerChild>> record_;
};

struct Output {
  ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// The registry of running workers and the flags that stop them. The program holds one, in its
// runtime object (runtime.hpp), beside the pause gate it asks. Safe for concurrent use.
class Supervisor {
 public:
  // Both must outlive the supervisor: `gate` tells which workers to stop, `activities` counts
  // each worker as an activity of its task.
  Supervisor(const runtime::PauseGate& gate, runtime::Activities& activities) : gate_(gate), activities_(activities) {}
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Set once by the exit handler; never cleared.
  std::atomic<bool> exiting{false};
  // Set while the user has paused all tasks.
  std::atomic<bool> paused{false};

  // Exiting ("Kestrova is exiting") while the application exits, paused while all tasks or
  // the calling thread's work are paused.
  std::expected<void, common::Error> ensure_running() const;
  // Refused as ensure_running; not found when the program does not exist; failed otherwise.
  std::expected<ManagedChild, common::Error> spawn(const Command& command);
  // Runs the command to completion under supervision and collects its output. Returns when the
  // worker itself has ended and its tree is stopped, even when a process that escaped the tree
  // still holds the output pipes (what is already in them is read first).
  std::expected<Output, common::Error> output(Command command);
  // Stops every worker of the task, or every worker when no task is given.
  std::expected<void, common::Error> terminate_owned(const std::optional<std::string>& task_id);

  // Whether a worker of `owner` (none: a worker without a task) must stop now: the program
  // exits, all work is paused, or the gate pauses its task.
  bool must_stop(const std::optional<std::string>& owner) const;
  // Waits up to `duration`, waking early when the pause state changes.
  void sleep_unless_changed(std::chrono::nanoseconds duration) const;

 private:
  using Record = common::threads::Mutex<WorkerChild>;
  const runtime::PauseGate& gate_;
  runtime::Activities& activities_;
  common::threads::Mutex<std::vector<std::weak_ptr<Record>>> workers_;
};

// Kills the child if it still runs, then reaps it.
std::expected<void, common::Error> terminate_child(pid_t pid, std::optional<ExitStatus>& status);

}  // namespace runtime
