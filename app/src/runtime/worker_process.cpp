#include "runtime/worker_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "common/files/quiet_files.hpp"
#include "common/internal_error.hpp"
#include "common/log/logger.hpp"
#include "runtime/task_pause.hpp"
#include "runtime/write_sandbox.hpp"

extern char** environ;

namespace runtime {
namespace {

using Record = common::threads::Mutex<WorkerChild>;
using namespace std::chrono_literals;

constexpr std::string_view kPoisoned = "poisoned lock: another task failed inside";

using common::files::errno_text;

void prune(std::vector<std::weak_ptr<Record>>& list) {
  std::erase_if(list, [](const std::weak_ptr<Record>& w) { return w.expired(); });
}

// Orphaned descendants of our workers are re-parented to this process instead of init, so
// they stay findable and are reaped here.
void become_subreaper() {
  static std::once_flag once;
  std::call_once(once, [] { ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); });
}

bool same_process(const std::optional<ProcessInfo>& info, uint64_t start_time) {
  return info && info->start_time == start_time;
}

bool same_process(const std::optional<ProcessInfo>& info, const ProcessEntry& entry) {
  return same_process(info, entry.start_time);
}

// ---- pidfds ---------------------------------------------------------------------------------

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

int pidfd_signal(int pidfd, int sig) {
#ifdef SYS_pidfd_send_signal
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

// A pidfd of the process `pid` that started at `start_time`: none when that process is gone
// or the id now names another one; an empty Fd when the kernel gives no pidfds (the start
// time then guards alone). The pidfd is opened before the start time is checked, so when the
// check holds it refers to that very process.
std::optional<Fd> pin_process(pid_t pid, uint64_t start_time) {
  Fd fd(open_pidfd(pid));
  if (!fd && errno == ESRCH) return std::nullopt;
  if (!same_process(proc_table::probe(pid), start_time)) return std::nullopt;
  return fd;
}

// Sends `sig` to exactly the recorded process: through its pidfd, else by id while the id
// still names the process with the recorded start time. A process that is gone is no failure.
std::expected<void, common::Error> signal_process(pid_t pid, uint64_t start_time, int pidfd, int sig) {
  if (pidfd >= 0) {
    if (pidfd_signal(pidfd, sig) == 0 || errno == ESRCH) return {};
    return std::unexpected(common::Error::failed(errno_text(errno)));
  }
  if (!same_process(proc_table::probe(pid), start_time)) return {};
  if (::kill(pid, sig) == 0 || errno == ESRCH) return {};
  return std::unexpected(common::Error::failed(errno_text(errno)));
}

// ---- the worker's mark ----------------------------------------------------------------------

std::string next_tree_mark() {
  static std::atomic<uint64_t> counter{0};
  return std::to_string(::getpid()) + "." + std::to_string(++counter);
}

enum class Mark { kCarried, kAbsent, kUnreadable };

// Whether the environment the process started with holds `entry` ("NAME=value"). A process
// in the middle of an exec shows no environment at all for a moment, as does one that ends
// or has none: those read as unreadable, not as unmarked.
Mark read_mark(pid_t pid, std::string_view entry) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  // Entry by entry through the stream: a process that ends between the open and the read
  // fails the read (the stream goes bad), where reading its buffer directly would throw.
  bool any = false;
  for (std::string item; std::getline(in, item, '\0');) {
    if (item == entry) return Mark::kCarried;
    any = true;
  }
  return any ? Mark::kAbsent : Mark::kUnreadable;
}

// The mark of a live process, read again while its environment cannot be read (an exec
// takes far less than the bound); one that stays unreadable is taken as unmarked.
bool carries_mark(pid_t pid, uint64_t start_time, std::string_view entry) {
  constexpr auto kExecBound = 200ms;
  const auto until = std::chrono::steady_clock::now() + kExecBound;
  for (;;) {
    const Mark mark = read_mark(pid, entry);
    if (mark != Mark::kUnreadable) return mark == Mark::kCarried;
    const auto now = proc_table::probe(pid);
    if (!now || now->start_time != start_time || now->state == 'Z' || now->state == 'X') return false;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(2ms);
  }
}

// Whether `pid` descends from this program, following the parents the table records.
bool descends_from_self(const std::map<pid_t, ProcessInfo>& table, pid_t pid) {
  const pid_t self = ::getpid();
  for (size_t steps = 0; steps <= table.size(); ++steps) {
    const auto it = table.find(pid);
    if (it == table.end() || it->second.ppid <= 1) return false;
    if (it->second.ppid == self) return true;
    pid = it->second.ppid;
  }
  return false;
}

std::vector<std::string> child_environment(const Command& command, const std::string& tree_mark) {
  std::map<std::string, std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    const auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  // Children always log to the current day's file, also after a roll-over.
  if (auto log = common::log::current_log_path()) env["KESTROVA_SESSION_LOG"] = log->string();
  for (const auto& [key, value] : command.env) {
    if (value) {
      env[key] = *value;
    } else {
      env.erase(key);
    }
  }
  env[kTreeMarkVariable] = tree_mark;
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// Reads a pipe to its end. Once `stop_fd` is signalled (the worker has ended and its tree is
// stopped), it reads only what the pipe already holds: a process that escaped the tree and
// keeps the pipe open cannot hold the reader.
std::string read_until_end(int fd, int stop_fd, std::optional<std::string>& error) {
  std::string bytes;
  char buf[8192];
  bool draining = false;
  for (;;) {
    if (!draining) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        error = errno_text(errno);
        break;
      }
      if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        if ((fds[1].revents & POLLIN) == 0) continue;
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        draining = true;
      }
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (draining && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      error = errno_text(errno);
      break;
    }
    bytes.append(buf, static_cast<size_t>(n));
  }
  return bytes;
}

}  // namespace

// ---- Fd, ExitStatus -------------------------------------------------------------------------

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}
Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}
int Fd::release() { return std::exchange(fd_, -1); }

bool ExitStatus::success() const { return WIFEXITED(raw) && WEXITSTATUS(raw) == 0; }
std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  return std::nullopt;
}
std::optional<int> ExitStatus::signal() const {
  if (WIFSIGNALED(raw)) return WTERMSIG(raw);
  return std::nullopt;
}

// ---- process table --------------------------------------------------------------------------

namespace proc_table {

std::optional<ProcessInfo> probe(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  std::vector<std::string> fields;
  std::string f;
  while (rest >> f) fields.push_back(f);
  if (fields.size() < 20) return std::nullopt;
  ProcessInfo info;
  info.pid = pid;
  info.state = fields[0].empty() ? '?' : fields[0][0];
  info.ppid = static_cast<pid_t>(std::stol(fields[1]));
  info.pgrp = static_cast<pid_t>(std::stol(fields[2]));
  info.start_time = std::stoull(fields[19]);
  return info;
}

std::expected<std::map<pid_t, ProcessInfo>, common::Error> snapshot() {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr)
    return std::unexpected(common::Error::failed("cannot read the process table: " + errno_text(errno)));
  std::map<pid_t, ProcessInfo> out;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid <= 0) continue;
    if (auto info = probe(static_cast<pid_t>(pid))) out.emplace(info->pid, *info);
  }
  ::closedir(dir);
  return out;
}

}  // namespace proc_table

std::expected<void, common::Error> ProcessTree::freeze(pid_t pid, uint64_t start_time, int pidfd) {
  if (auto sent = signal_process(pid, start_time, pidfd, SIGSTOP); !sent) return sent;
  const auto deadline = std::chrono::steady_clock::now() + 1s;
  for (;;) {
    const auto info = proc_table::probe(pid);
    if (!info || info->start_time != start_time) return {};
    if (info->state == 'T' || info->state == 't' || info->state == 'Z' || info->state == 'X') return {};
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(common::Error::failed("Worker did not stop before descendant discovery"));
    std::this_thread::sleep_for(10ms);
  }
}

// ---- stopping -------------------------------------------------------------------------------

std::expected<void, common::Error> terminate_child(pid_t pid, std::optional<ExitStatus>& status) {
  if (status) return {};
  int raw = 0;
  pid_t r = ::waitpid(pid, &raw, WNOHANG);
  if (r < 0) return std::unexpected(common::Error::failed(errno_text(errno)));
  if (r == pid) {
    status = ExitStatus{raw};
    return {};
  }
  if (::kill(pid, SIGKILL) != 0) {
    const int kill_err = errno;
    r = ::waitpid(pid, &raw, WNOHANG);
    if (r == pid) {
      status = ExitStatus{raw};
      return {};
    }
    return std::unexpected(common::Error::failed(errno_text(kill_err)));
  }
  for (;;) {
    r = ::waitpid(pid, &raw, 0);
    if (r == pid) {
      status = ExitStatus{raw};
      return {};
    }
    if (r < 0 && errno == EINTR) continue;
    return std::unexpected(common::Error::failed(errno_text(errno)));
  }
}

namespace {

// One stop of a worker's tree, step by step: freeze the recorded processes, find and freeze
// their descendants until a pass finds no more, then kill them newest first and the group.
// Runs with the worker's record and its tree locked; collects every failure.
class TreeStop {
 public:
  TreeStop(const WorkerChild& child, ProcessTree& tree)
      : child_(child),
        tree_(tree),
        mark_entry_(child.tree_mark.empty() ? std::string() : std::string(kTreeMarkVariable) + "=" + child.tree_mark) {}

  std::vector<common::Error> run() {
    freeze_recorded();
    discover();
    kill_all();
    return std::move(failures_);
  }

 private:
  bool alive(const ProcessEntry& e) const { return same_process(proc_table::probe(e.pid), e); }

  bool in_tree(pid_t pid, uint64_t start_time) const {
    for (const auto& e : tree_.entries)
      if (e.pid == pid && e.start_time == start_time) return true;
    return false;
  }

  bool parent_in_tree(const ProcessInfo& p) const {
    for (const auto& e : tree_.entries)
      if (e.pid == p.ppid && alive(e)) return true;
    return false;
  }

  // The same, from one snapshot of the whole table (the first look at every process).
  bool parent_in_tree(const std::map<pid_t, ProcessInfo>& table, const ProcessInfo& p) const {
    const auto parent = table.find(p.ppid);
    return parent != table.end() && in_tree(parent->first, parent->second.start_time);
  }

  // The group id is the worker's while the worker is not reaped (its id cannot be reused then)
  // or while a live process of the tree is still in that group; afterwards the id may name
  // another program's group.
  bool group_is_workers() const {
    if (child_.group_id == 0) return false;
    if (!child_.status) return true;
    for (const auto& e : tree_.entries) {
      const auto info = proc_table::probe(e.pid);
      if (same_process(info, e) && info->pgrp == static_cast<pid_t>(child_.group_id)) return true;
    }
    return false;
  }

  bool in_workers_group(const ProcessInfo& p) const {
    return p.pgrp == static_cast<pid_t>(child_.group_id) && group_is_workers();
  }

  // Re-parented to this program (or below such a process) and carrying the worker's mark.
  bool marked(const std::map<pid_t, ProcessInfo>& table, const ProcessInfo& p) const {
    return !mark_entry_.empty() && descends_from_self(table, p.pid) && carries_mark(p.pid, p.start_time, mark_entry_);
  }

  void fail(std::expected<void, common::Error> result) {
    if (!result) failures_.push_back(std::move(result.error()));
  }

  void freeze_recorded() {
    for (const ProcessEntry& e : tree_.entries) {
      if (alive(e)) fail(ProcessTree::freeze(e.pid, e.start_time, e.pidfd.get()));
    }
  }

  void discover() {
    const pid_t self = ::getpid();
    for (bool added = true; added;) {
      added = false;
      auto table = proc_table::snapshot();
      if (!table) {
        failures_.push_back(table.error());
        return;
      }
      for (const auto& [pid, info] : *table) {
        if (pid == self || in_tree(pid, info.start_time)) continue;
        const bool is_marked = !parent_in_tree(*table, info) && !in_workers_group(info) && marked(*table, info);
        auto still = [&] {
          const auto now = proc_table::probe(pid);
          if (!same_process(now, info.start_time)) return false;
          return is_marked || parent_in_tree(*now) || in_workers_group(*now);
        };
        if (!is_marked && !still()) continue;
        auto pinned = pin_process(pid, info.start_time);
        if (!pinned) continue;
        if (auto frozen = ProcessTree::freeze(pid, info.start_time, pinned->get()); !frozen) {
          failures_.push_back(frozen.error());
          continue;
        }
        if (!still()) {
          // Not ours after all (it moved away meanwhile): let it run on.
          (void)signal_process(pid, info.start_time, pinned->get(), SIGCONT);
          continue;
        }
        tree_.entries.push_back({pid, info.start_time, std::move(*pinned)});
        added = true;
      }
    }
  }

  void kill_all() {
    const bool group_known = group_is_workers();
    for (auto it = tree_.entries.rbegin(); it != tree_.entries.rend(); ++it)
      fail(signal_process(it->pid, it->start_time, it->pidfd.get(), SIGKILL));
    // The group is signalled only while its id is surely the worker's (the worker unreaped).
    if (group_known && !child_.status && ::kill(-static_cast<pid_t>(child_.group_id), SIGKILL) != 0 && errno != ESRCH)
      failures_.push_back(common::Error::failed(errno_text(errno)));
  }

  const WorkerChild& child_;
  ProcessTree& tree_;
  const std::string mark_entry_;
  std::vector<common::Error> failures_;
};

// Waits up to 10 s until every recorded process is gone (a zombie counts as gone; zombies
// that were re-parented to this program are reaped here).
std::expected<void, common::Error> wait_until_gone(const std::vector<std::pair<pid_t, uint64_t>>& processes,
                                                   pid_t worker) {
  const pid_t self = ::getpid();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    bool gone = true;
    for (const auto& [pid, start_time] : processes) {
      const auto info = proc_table::probe(pid);
      if (!same_process(info, start_time)) continue;
      if (info->state == 'Z' || info->state == 'X') {
        if (info->ppid == self && pid != worker) {
          int raw = 0;
          ::waitpid(pid, &raw, WNOHANG);
        }
        continue;
      }
      gone = false;
    }
    if (gone) return {};
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(common::Error::failed("Worker process group did not exit"));
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace

std::expected<void, common::Error> WorkerChild::terminate() {
  if (terminated) return {};
  std::optional<common::Error> earlier;
  if (auto snap = proc_table::snapshot(); !snap) {
    earlier = snap.error();
  } else if (auto tree_guard = tree.lock(); !tree_guard) {
    earlier = common::Error::failed(std::string(kPoisoned));
  } else if (auto failures = TreeStop(*this, **tree_guard).run(); !failures.empty()) {
    earlier = failures.front();
  }
  auto reaped = terminate_child(pid, status);
  if (earlier) return std::unexpected(*earlier);
  if (!reaped) return reaped;

  if (auto s = proc_table::snapshot(); !s) return std::unexpected(s.error());
  std::vector<std::pair<pid_t, uint64_t>> processes;
  {
    auto tree_guard = tree.lock();
    if (!tree_guard) return std::unexpected(common::Error::failed(std::string(kPoisoned)));
    for (const auto& e : (*tree_guard)->entries) processes.emplace_back(e.pid, e.start_time);
  }
  if (auto gone = wait_until_gone(processes, pid); !gone) return gone;
  terminated = true;
  activity.reset();
  return {};
}

// ---- handle ---------------------------------------------------------------------------------

namespace {
auto lock_record(Record& record) {
  auto guard = record.lock();
  if (!guard) throw common::InternalError("worker child poisoned");
  return std::move(*guard);
}
}  // namespace

ManagedChild::~ManagedChild() {
  if (record_) kill_and_wait();
}

ManagedChild& ManagedChild::operator=(ManagedChild&& other) noexcept {
  if (this != &other) {
    if (record_) kill_and_wait();
    record_ = std::move(other.record_);
  }
  return *this;
}

pid_t ManagedChild::id() { return lock_record(*record_)->pid; }

std::expected<std::optional<ExitStatus>, common::Error> ManagedChild::try_wait() {
  auto guard = lock_record(*record_);
  WorkerChild& child = *guard;
  if (child.status) return child.status;
  int raw = 0;
  const pid_t r = ::waitpid(child.pid, &raw, WNOHANG);
  if (r < 0) return std::unexpected(common::Error::failed(errno_text(errno)));
  if (r == 0) return std::optional<ExitStatus>();
  child.status = ExitStatus{raw};
  return child.status;
}

std::expected<ExitStatus, common::Error> ManagedChild::wait() {
  for (;;) {
    auto done = try_wait();
    if (!done) return std::unexpected(done.error());
    if (*done) return **done;
    std::optional<std::string> owner = lock_record(*record_)->owner;
    if (supervisor_->must_stop(owner)) {
      kill_and_wait();
    } else {
      supervisor_->sleep_unless_changed(50ms);
    }
  }
}

void ManagedChild::kill_and_wait() { (void)terminate(); }

std::expected<void, common::Error> ManagedChild::terminate() {
  auto guard = record_->lock();
  if (!guard) return std::unexpected(common::Error::failed(std::string(kPoisoned)));
  return (*guard)->terminate();
}

std::optional<Fd> ManagedChild::take_stdout() {
  auto guard = record_->lock();
  if (!guard || !(*guard)->stdout_pipe) return std::nullopt;
  return std::move((*guard)->stdout_pipe);
}
std::optional<Fd> ManagedChild::take_stderr() {
  auto guard = record_->lock();
  if (!guard || !(*guard)->stderr_pipe) return std::nullopt;
  return std::move((*guard)->stderr_pipe);
}
std::optional<Fd> ManagedChild::take_stdin() {
  auto guard = record_->lock();
  if (!guard || !(*guard)->stdin_pipe) return std::nullopt;
  return std::move((*guard)->stdin_pipe);
}

// ---- starting a worker that dies with its starter ------------------------------------------

namespace {

// The child's way out when its start fails: the error number to the parent, then exit.
[[noreturn]] void exit_reporting(int report_fd, int err) {
  (void)!::write(report_fd, &err, sizeof err);
  ::_exit(127);
}

// In the child between fork and exec: only async-signal-safe calls. The death signal is set
// first; a parent that died before it was set shows as another parent process.
[[noreturn]] void exec_dying_with_starter(pid_t parent, const Command& command, const Stdio (&modes)[3],
                                          const int (&pipes)[3][2], char* const* argv, char* const* envp,
                                          int report_fd) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) exit_reporting(report_fd, errno);
  if (::getppid() != parent) ::_exit(137);
  if (::setpgid(0, 0) != 0) exit_reporting(report_fd, errno);
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::Null) {
      const int fd = ::open("/dev/null", i == 0 ? O_RDONLY : O_WRONLY);
      if (fd < 0 || ::dup2(fd, i) < 0) exit_reporting(report_fd, errno);
      if (fd != i) ::close(fd);
    } else if (modes[i] == Stdio::Pipe) {
      const int end = i == 0 ? pipes[i][0] : pipes[i][1];
      // dup2 onto itself would keep the close-on-exec flag.
      if (end == i ? ::fcntl(i, F_SETFD, 0) < 0 : ::dup2(end, i) < 0) exit_reporting(report_fd, errno);
    }
  }
  if (command.cwd && ::chdir(command.cwd->c_str()) != 0) exit_reporting(report_fd, errno);
  if (command.write_ruleset_fd >= 0)
    if (const int err = runtime::enter(command.write_ruleset_fd); err != 0) exit_reporting(report_fd, err);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (command.program.find('/') == std::string::npos)
    ::execvpe(command.program.c_str(), argv, envp);
  else
    ::execve(command.program.c_str(), argv, envp);
  exit_reporting(report_fd, errno);
}

// fork and exec with the parent-death signal set in the child; the same outcome as
// posix_spawn: 0 and the child's id, or the error number of the failed start.
int fork_dying_with_starter(pid_t& pid, const Command& command, const Stdio (&modes)[3], const int (&pipes)[3][2],
                            char* const* argv, char* const* envp) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return err;
  }
  if (child == 0) exec_dying_with_starter(parent, command, modes, pipes, argv, envp, report[1]);
  ::close(report[1]);
  int err = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &err, sizeof err);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof err)) {
    int raw = 0;
    while (::waitpid(child, &raw, 0) < 0 && errno == EINTR) {
    }
    return err != 0 ? err : ECHILD;
  }
  pid = child;
  return 0;
}

// The pipes of a child's standard streams, one per stream in pipe mode. The parent's ends stay
// close-on-exec; the child's ends are moved onto 0, 1 and 2. Whatever was not taken is closed.
class ChildPipes {
 public:
  ChildPipes() = default;
  ChildPipes(const ChildPipes&) = delete;
  ChildPipes& operator=(const ChildPipes&) = delete;
  ~ChildPipes() { close_all(); }

  std::expected<void, common::Error> open(const Stdio (&modes)[3]) {
    for (int i = 0; i < 3; ++i) {
      if (modes[i] == Stdio::Pipe && ::pipe2(fds_[i], O_CLOEXEC) != 0) {
        const std::string err = errno_text(errno);
        close_all();
        return std::unexpected(common::Error::failed(err));
      }
    }
    return {};
  }

  const int (&fds() const)[3][2] { return fds_; }

  // The parent's end of stream i (the writing end of stdin, the reading end of the others).
  std::optional<Fd> take_parent_end(int i) {
    int& fd = i == 0 ? fds_[0][1] : fds_[i][0];
    if (fd < 0) return std::nullopt;
    return Fd(std::exchange(fd, -1));
  }

  void close_all() {
    for (auto& p : fds_)
      for (int& fd : p)
        if (fd >= 0) ::close(std::exchange(fd, -1));
  }

 private:
  int fds_[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
};

// The posix_spawn settings of a child: its streams on /dev/null or its pipes, its folder, an
// empty signal mask, SIGPIPE at its default and a process group of its own.
class SpawnSettings {
 public:
  SpawnSettings(const Command& command, const Stdio (&modes)[3], const int (&pipes)[3][2]) {
    posix_spawn_file_actions_init(&actions_);
    for (int i = 0; i < 3; ++i) {
      if (modes[i] == Stdio::Null) {
        posix_spawn_file_actions_addopen(&actions_, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
      } else if (modes[i] == Stdio::Pipe) {
        const int child_end = i == 0 ? pipes[i][0] : pipes[i][1];
        posix_spawn_file_actions_adddup2(&actions_, child_end, i);
      }
    }
    if (command.cwd) posix_spawn_file_actions_addchdir_np(&actions_, command.cwd->c_str());
    posix_spawnattr_init(&attr_);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    posix_spawnattr_setpgroup(&attr_, 0);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;
  ~SpawnSettings() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }

  // 0 and the child's id, or the error number of the failed start. A program without a slash
  // is looked up on the PATH of the child's environment.
  int spawn(pid_t& pid, const std::string& program, char* const* argv, char* const* envp) const {
    if (program.find('/') == std::string::npos)
      return ::posix_spawnp(&pid, program.c_str(), &actions_, &attr_, argv, envp);
    return ::posix_spawn(&pid, program.c_str(), &actions_, &attr_, argv, envp);
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Null-terminated pointers into `strings`, as exec takes its arguments and environment.
std::vector<char*> exec_pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Starts the command with its streams on `pipes`: 0 and the child's id, or the error number.
int start_child(pid_t& pid, const Command& command, const Stdio (&modes)[3], const int (&pipes)[3][2],
                const std::string& tree_mark) {
  std::vector<std::string> args_store;
  args_store.push_back(command.program);
  args_store.insert(args_store.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv = exec_pointers(args_store);
  std::vector<std::string> env_store = child_environment(command, tree_mark);
  std::vector<char*> envp = exec_pointers(env_store);
  if (command.dies_with_starter) return fork_dying_with_starter(pid, command, modes, pipes, argv.data(), envp.data());
  if (command.write_ruleset_fd >= 0) return EINVAL;  // a sandbox is entered only on the fork path
  const SpawnSettings settings(command, modes, pipes);
  return settings.spawn(pid, command.program, argv.data(), envp.data());
}

}  // namespace

// ---- operations -----------------------------------------------------------------------------

bool Supervisor::must_stop(const std::optional<std::string>& owner) const {
  if (exiting.load(std::memory_order_acquire) || paused.load(std::memory_order_acquire)) return true;
  return owner ? gate_.is_task_paused(*owner) : gate_.phase.load(std::memory_order_acquire) != runtime::kRunning;
}

void Supervisor::sleep_unless_changed(std::chrono::nanoseconds duration) const { gate_.sleep_unless_changed(duration); }

std::expected<void, common::Error> Supervisor::ensure_running() const {
  if (exiting.load(std::memory_order_acquire)) return std::unexpected(common::Error::exiting("Kestrova is exiting"));
  if (paused.load(std::memory_order_acquire))
    return std::unexpected(common::Error::paused("All tasks are paused. Select Continue all in Projects first."));
  if (gate_.is_work_paused()) return std::unexpected(common::Error::paused(std::string(runtime::kProcessingPaused)));
  return {};
}

std::expected<ManagedChild, common::Error> Supervisor::spawn(const Command& command) {
  auto registry = workers_.lock();
  if (!registry) return std::unexpected(common::Error::failed(std::string(kPoisoned)));
  if (auto ok = ensure_running(); !ok) return std::unexpected(std::move(ok.error()));
  become_subreaper();

  const Stdio modes[3] = {command.in, command.out, command.err};
  ChildPipes pipes;
  if (auto opened = pipes.open(modes); !opened) return std::unexpected(std::move(opened.error()));
  const std::string tree_mark = next_tree_mark();
  pid_t pid = 0;
  const int rc = start_child(pid, command, modes, pipes.fds(), tree_mark);
  if (rc != 0) {
    pipes.close_all();
    return std::unexpected(rc == ENOENT ? common::Error::not_found(errno_text(rc))
                                        : common::Error::failed(errno_text(rc)));
  }

  auto record = std::make_shared<Record>();
  {
    auto guard = record->lock();
    WorkerChild& child = **guard;
    child.pid = pid;
    child.group_id = static_cast<uint32_t>(pid);
    child.tree_mark = tree_mark;
    if (auto fd = pipes.take_parent_end(0)) child.stdin_pipe = std::move(*fd);
    if (auto fd = pipes.take_parent_end(1)) child.stdout_pipe = std::move(*fd);
    if (auto fd = pipes.take_parent_end(2)) child.stderr_pipe = std::move(*fd);
    pipes.close_all();  // the child's ends

    auto snap = proc_table::snapshot();
    if (!snap) {
      (void)terminate_child(pid, child.status);
      return std::unexpected(std::move(snap.error()));
    }
    if (auto it = snap->find(pid); it != snap->end()) {
      child.start_time = it->second.start_time;
      // Our unreaped child: its id cannot be reused, so the pidfd surely refers to it.
      (*child.tree.lock())->entries.push_back({pid, it->second.start_time, Fd(open_pidfd(pid))});
    }
    child.owner = runtime::current_task_id();
    child.activity = activities_.activity(child.owner);
    if (auto ok = ensure_running(); !ok) {
      (void)child.terminate();
      return std::unexpected(std::move(ok.error()));
    }
  }
  prune(**registry);
  (*registry)->push_back(record);
  return ManagedChild(*this, record);
}

std::expected<void, common::Error> Supervisor::terminate_owned(const std::optional<std::string>& task_id) {
  std::vector<std::shared_ptr<Record>> live;
  {
    auto registry = workers_.lock();
    if (!registry) return std::unexpected(common::Error::failed(std::string(kPoisoned)));
    prune(**registry);
    for (const auto& w : **registry)
      if (auto r = w.lock()) live.push_back(std::move(r));
  }
  std::vector<std::string> failures;
  for (const auto& record : live) {
    auto guard = record->lock();
    if (!guard) {
      failures.emplace_back(kPoisoned);
      continue;
    }
    WorkerChild& child = **guard;
    if (task_id && child.owner != task_id) continue;
    if (auto ok = child.terminate(); !ok)
      failures.push_back("Cannot stop worker " + std::to_string(child.pid) + ": " + ok.error().message());
  }
  if (failures.empty()) return {};
  std::string joined;
  for (const auto& f : failures) {
    if (!joined.empty()) joined += "; ";
    joined += f;
  }
  return std::unexpected(common::Error::failed(std::move(joined)));
}

std::expected<Output, common::Error> Supervisor::output(Command command) {
  command.in = Stdio::Null;
  command.out = Stdio::Pipe;
  command.err = Stdio::Pipe;
  auto child = spawn(command);
  if (!child) return std::unexpected(std::move(child.error()));
  auto out_fd = child->take_stdout();
  if (!out_fd) return std::unexpected(common::Error::failed("Worker stdout is unavailable"));
  auto err_fd = child->take_stderr();
  if (!err_fd) return std::unexpected(common::Error::failed("Worker stderr is unavailable"));

  struct Reader {
    std::string bytes;
    std::optional<std::string> error;
    bool failed = false;
    std::thread thread;
  };
  // Signalled once the worker has ended and its tree is stopped: the readers then take what
  // the pipes hold and finish, whoever else still has them open.
  Fd done(::eventfd(0, EFD_CLOEXEC));
  auto finish_readers = [&done] {
    const uint64_t one = 1;
    if (done) (void)!::write(done.get(), &one, sizeof one);
  };
  auto start_reader = [&done](Reader& r, Fd fd) {
    try {
      r.thread = std::thread([&r, &done, fd = std::move(fd)]() mutable {
        try {
          r.bytes = read_until_end(fd.get(), done.get(), r.error);
        } catch (...) {
          r.failed = true;
        }
        fd = Fd();
      });
    } catch (const std::system_error&) {
      throw common::InternalError("failed to spawn thread");
    }
  };
  Reader out_reader, err_reader;
  start_reader(out_reader, std::move(*out_fd));
  try {
    start_reader(err_reader, std::move(*err_fd));
  } catch (...) {
    child->kill_and_wait();
    finish_readers();
    out_reader.thread.join();
    throw;
  }
  auto status = child->wait();
  child->kill_and_wait();  // descendants that outlived the worker
  finish_readers();
  out_reader.thread.join();
  err_reader.thread.join();
  if (!status) return std::unexpected(std::move(status.error()));
  if (out_reader.failed) return std::unexpected(common::Error::failed("Worker stdout reader failed"));
  if (err_reader.failed) return std::unexpected(common::Error::failed("Worker stderr reader failed"));
  if (out_reader.error) return std::unexpected(common::Error::failed(*out_reader.error));
  if (err_reader.error) return std::unexpected(common::Error::failed(*err_reader.error));
  return Output{*status, std::move(out_reader.bytes), std::move(err_reader.bytes)};
}

}  // namespace runtime
