#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include "common/files/quiet_files.hpp"
#include "runtime/process_table.hpp"
#include "runtime/task_pause.hpp"
#include "runtime/worker_internal.hpp"

namespace runtime {

// ---- pidfds ---------------------------------------------------------------------------------

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

namespace {

using namespace std::chrono_literals;

using common::files::errno_text;

bool same_process(const std::optional<ProcessInfo>& info, uint64_t start_time) {
  return info && info->start_time == start_time;
}

bool same_process(const std::optional<ProcessInfo>& info, const ProcessEntry& entry) {
  return same_process(info, entry.start_time);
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
  if (!same_process(probe_process(pid), start_time)) return std::nullopt;
  return fd;
}

// Sends `sig` to exactly the recorded process: through its pidfd, else by id while the id
// still names the process with the recorded start time. A process that is gone is no failure.
std::expected<void, common::Error> signal_process(pid_t pid, uint64_t start_time, int pidfd, int sig) {
  if (pidfd >= 0) {
    if (pidfd_signal(pidfd, sig) == 0 || errno == ESRCH) return {};
    return std::unexpected(common::Error::failed(errno_text(errno)));
  }
  if (!same_process(probe_process(pid), start_time)) return {};
  if (::kill(pid, sig) == 0 || errno == ESRCH) return {};
  return std::unexpected(common::Error::failed(errno_text(errno)));
}

// ---- the worker's mark ----------------------------------------------------------------------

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
    const auto now = probe_process(pid);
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

}  // namespace

std::expected<void, common::Error> ProcessTree::freeze(pid_t pid, uint64_t start_time, int pidfd) {
  if (auto sent = signal_process(pid, start_time, pidfd, SIGSTOP); !sent) return sent;
  const auto deadline = std::chrono::steady_clock::now() + 1s;
  for (;;) {
    const auto info = probe_process(pid);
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
  bool alive(const ProcessEntry& e) const { return same_process(probe_process(e.pid), e); }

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
      const auto info = probe_process(e.pid);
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
      auto table = snapshot_processes();
      if (!table) {
        failures_.push_back(table.error());
        return;
      }
      for (const auto& [pid, info] : *table) {
        if (pid == self || in_tree(pid, info.start_time)) continue;
        const bool is_marked = !parent_in_tree(*table, info) && !in_workers_group(info) && marked(*table, info);
        auto still = [&] {
          const auto now = probe_process(pid);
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
      const auto info = probe_process(pid);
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
  if (auto snap = snapshot_processes(); !snap) {
    earlier = snap.error();
  } else if (auto tree_guard = tree.lock(); !tree_guard) {
    earlier = common::Error::failed(std::string(kPoisonedLock));
  } else if (auto failures = TreeStop(*this, **tree_guard).run(); !failures.empty()) {
    earlier = failures.front();
  }
  auto reaped = terminate_child(pid, status);
  if (earlier) return std::unexpected(*earlier);
  if (!reaped) return reaped;

  if (auto s = snapshot_processes(); !s) return std::unexpected(s.error());
  std::vector<std::pair<pid_t, uint64_t>> processes;
  {
    auto tree_guard = tree.lock();
    if (!tree_guard) return std::unexpected(common::Error::failed(std::string(kPoisonedLock)));
    for (const auto& e : (*tree_guard)->entries) processes.emplace_back(e.pid, e.start_time);
  }
  if (auto gone = wait_until_gone(processes, pid); !gone) return gone;
  terminated = true;
  activity.reset();
  return {};
}

}  // namespace runtime
