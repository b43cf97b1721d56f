#include "testing/private_desktop.hpp"
#include "testing/processes.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

using testing_support::stop_process;

extern char** environ;

namespace testing_support {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> merged_environment(const std::vector<std::string>& overrides) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    bool replaced = false;
    for (const auto& o : overrides) {
      auto eq = o.find('=');
      if (entry.compare(0, eq + 1, o, 0, eq + 1) == 0) replaced = true;
    }
    if (!replaced) out.push_back(entry);
  }
  out.insert(out.end(), overrides.begin(), overrides.end());
  return out;
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Starts a daemon that dies with this process; its standard output goes to `out_fd`'s pipe.
pid_t spawn_daemon(std::vector<std::string> argv, int* out_fd, int extra_fd_for_child = -1) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  auto args = c_strings(argv);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(fds[1], 1);
    ::dup2(devnull, 2);
    if (extra_fd_for_child >= 0) ::dup2(fds[1], extra_fd_for_child);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return -1;
  }
  *out_fd = fds[0];
  return pid;
}

// One line from `fd`, waiting at most `limit`.
std::string read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) break;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return line;
}

}  // namespace

PrivateDesktop::PrivateDesktop(const std::string& screen) {
  char tmpl[] = "/tmp/kestrova-desktop-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    error_ = std::string("cannot create a session folder: ") + std::strerror(errno);
    return;
  }
  root_ = tmpl;
  std::filesystem::create_directories(root_ / "runtime");
  std::filesystem::permissions(root_ / "runtime", std::filesystem::perms::owner_all);

  // Xvfb picks a free display itself and writes its number to the given descriptor once it
  // accepts clients (local clients connect through its unix socket).
  int xfd = -1;
  xvfb_pid_ =
      spawn_daemon({"Xvfb", "-displayfd", "1", "-screen", "0", screen + "x24", "-nolisten", "tcp", "-noreset"}, &xfd);
  if (xvfb_pid_ <= 0) {
    error_ = "cannot start Xvfb";
    return;
  }
  std::string number = read_line(xfd, 20s);
  ::close(xfd);
  if (number.empty()) {
    error_ = "Xvfb did not report a display";
    stop_process(xvfb_pid_);
    return;
  }
  display_ = ":" + number;

  const auto config = root_ / "bus.conf";
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:tmpdir="
                        << root_.string()
                        << "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  int bfd = -1;
  bus_pid_ = spawn_daemon({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=1"}, &bfd);
  if (bus_pid_ <= 0) {
    error_ = "cannot start dbus-daemon";
    return;
  }
  bus_address_ = read_line(bfd, 20s);
  ::close(bfd);
  if (bus_address_.empty()) error_ = "dbus-daemon printed no address";
}

PrivateDesktop::~PrivateDesktop() {
  stop_process(bus_pid_);
  stop_process(xvfb_pid_);
  if (!root_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
}

std::vector<std::string> PrivateDesktop::env() const {
  return {"DISPLAY=" + display_,
          "DBUS_SESSION_BUS_ADDRESS=" + bus_address_,
          "XDG_RUNTIME_DIR=" + (root_ / "runtime").string(),
          "GDK_BACKEND=x11",
          "WAYLAND_DISPLAY=",
          "NO_AT_BRIDGE=1",
          "GTK_A11Y=none",
          "WEBKIT_DISABLE_COMPOSITING_MODE=1",
          "LIBGL_ALWAYS_SOFTWARE=1",
          "GSETTINGS_BACKEND=memory"};
}

ChildResult run_child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      std::chrono::milliseconds limit, const std::filesystem::path& cwd) {
  ChildResult result;
  auto env_strings = merged_environment(env);
  auto args_copy = argv;
  auto c_env = c_strings(env_strings);
  auto c_args = c_strings(args_copy);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return result;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::execve(c_args[0], c_args.data(), c_env.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return result;
  }
  ::setpgid(pid, pid);
  result.started = true;
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  auto drain = [&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) result.output.append(buf, static_cast<size_t>(n));
  };
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    ::poll(&p, 1, 50);
    drain();
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      result.timed_out = true;
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
  }
  // Helpers the child left behind (web content processes) go with it.
  ::kill(-pid, SIGKILL);
  drain();
  ::close(fds[0]);
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

std::filesystem::path self_executable() { return std::filesystem::read_symlink("/proc/self/exe"); }

ChildResult run_own_case(const PrivateDesktop& session, const std::string& test_name, std::vector<std::string> env,
                         std::chrono::milliseconds limit, const std::filesystem::path& cwd) {
  auto all = session.env();
  all.insert(all.end(), env.begin(), env.end());
  return run_child({self_executable().string(), "--gtest_also_run_disabled_tests", "--gtest_filter=" + test_name}, all,
                   limit, cwd);
}

}  // namespace testing_support
