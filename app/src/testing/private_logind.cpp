#include "testing/private_logind.hpp"
#include "testing/processes.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

using testing_support::command_output;

extern char** environ;

namespace testing_support {

PrivateLogind::PrivateLogind(bool with_logind) {
  std::string out = command_output("dbus-daemon --session --fork --print-address=1 --print-pid=1");
  std::istringstream lines(out);
  std::getline(lines, address_);
  std::string pid;
  std::getline(lines, pid);
  bus_pid_ = std::atoi(pid.c_str());
  if (address_.empty() || bus_pid_ <= 0) return;
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
  if (!with_logind) return;
  const char* argv[] = {"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind", nullptr};
  if (::posix_spawn(&mock_pid_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) mock_pid_ = -1;
  auto deadline = std::chrono::steady_clock::now() + kHangBound;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string answer = command_output(call("ListInhibitors"));
    if (answer.starts_with("(@a(ssssuu) [],)") || answer.starts_with("([],)")) {
      ready_ = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

PrivateLogind::~PrivateLogind() {
  if (mock_pid_ > 0) {
    ::kill(mock_pid_, SIGTERM);
    ::waitpid(mock_pid_, nullptr, 0);
  }
  if (bus_pid_ > 0) ::kill(bus_pid_, SIGTERM);
}

std::string PrivateLogind::inhibitors() const { return command_output(call("ListInhibitors")); }

bool PrivateLogind::holds_idle_inhibitor() const {
  return inhibitors().find("('idle', 'Kestrova', 'Kestrova is processing media', 'block'") != std::string::npos;
}

std::string PrivateLogind::call(const std::string& method) const {
  return "gdbus call --address '" + address_ +
         "' --dest org.freedesktop.login1 --object-path /org/freedesktop/login1 --method "
         "org.freedesktop.login1.Manager." +
         method + " 2>/dev/null";
}

}  // namespace testing_support
