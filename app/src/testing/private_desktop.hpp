#pragma once
// A private desktop session for tests of the GTK backend: an X server (Xvfb) and a session
// bus of their own, plus a way to run a child process in that session with a hard time limit,
// so that a window that hangs fails the test instead of blocking the run.
//
// Nothing here changes this process's own environment: the session is handed to children
// through `env()`.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

namespace testing_support {

class PrivateDesktop {
 public:
  // `screen` is the X screen's size, "<width>x<height>".
  explicit PrivateDesktop(const std::string& screen = "1600x1000");
  ~PrivateDesktop();
  PrivateDesktop(const PrivateDesktop&) = delete;
  PrivateDesktop& operator=(const PrivateDesktop&) = delete;

  bool running() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& display() const { return display_; }
  const std::string& bus_address() const { return bus_address_; }
  // A scratch folder of the session (removed at the end).
  const std::filesystem::path& root() const { return root_; }
  // NAME=value entries that put a child into this session.
  std::vector<std::string> env() const;

 private:
  std::filesystem::path root_;
  std::string display_;
  std::string bus_address_;
  std::string error_;
  pid_t xvfb_pid_ = -1;
  pid_t bus_pid_ = -1;
};

struct ChildResult {
  bool started = false;
  bool timed_out = false;
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string output;  // standard output and error together
};

// Runs `argv` (argv[0] a path) with `env` added to this process's environment, in a process
// group of its own (in `cwd` when given); kills the whole group once `limit` has passed.
ChildResult run_child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      std::chrono::milliseconds limit, const std::filesystem::path& cwd = {});

// The running test program, for tests that run one of their own cases in a child process.
std::filesystem::path self_executable();
// Runs the (disabled) case `test_name` of this program in the session, with `env` added.
ChildResult run_own_case(const PrivateDesktop& session, const std::string& test_name, std::vector<std::string> env,
                         std::chrono::milliseconds limit, const std::filesystem::path& cwd = {});

}  // namespace testing_support
