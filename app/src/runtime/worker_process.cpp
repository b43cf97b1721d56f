#include "runtime/worker_process.hpp"

#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include "common/files/quiet_files.hpp"
#include "common/internal_error.hpp"
#include "runtime/process_table.hpp"
#include "runtime/task_pause.hpp"
#include "runtime/worker_internal.hpp"

namespace runtime {
namespace {

using Record = common::threads::Mutex<WorkerChild>;
using namespace std::chrono_literals;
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

// ---- the worker's mark ----------------------------------------------------------------------

std::string next_tree_mark() {
  static std::atomic<uint64_t> counter{0};
  return std::to_string(::getpid()) + "." + std::to_string(++counter);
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
  if (!guard) return std::unexpected(common::Error::failed(std::string(kPoisonedLock)));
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
  if (!registry) return std::unexpected(common::Error::failed(std::string(kPoisonedLock)));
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

    auto snap = snapshot_processes();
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
    if (!registry) return std::unexpected(common::Error::failed(std::string(kPoisonedLock)));
    prune(**registry);
    for (const auto& w : **registry)
      if (auto r = w.lock()) live.push_back(std::move(r));
  }
  std::vector<std::string> failures;
  for (const auto& record : live) {
    auto guard = record->lock();
    if (!guard) {
      failures.emplace_back(kPoisonedLock);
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
