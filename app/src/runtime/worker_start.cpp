#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <vector>

#include "common/log/logger.hpp"
#include "runtime/worker_internal.hpp"
#include "runtime/write_sandbox.hpp"

extern char** environ;

namespace runtime {
namespace {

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
}  // namespace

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

}  // namespace runtime
