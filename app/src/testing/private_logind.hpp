#pragma once
// Test support: a private bus standing in for the system bus (DBUS_SYSTEM_BUS_ADDRESS of this
// process points at it), with python3-dbusmock's logind template on it when asked for.
#include <sys/types.h>

#include <chrono>
#include <string>

#include "testing/processes.hpp"

namespace testing_support {

// How long a test waits for the idle guard to notice a change. The guard polls every 2 s and
// then asks the stand-in logind over the bus; on a loaded machine each step may wait long for a
// processor, so the wait is bounded only against a hang.
inline constexpr std::chrono::milliseconds kGuardNotices = kHangBound;

class PrivateLogind {
 public:
  explicit PrivateLogind(bool with_logind);
  ~PrivateLogind();
  PrivateLogind(const PrivateLogind&) = delete;
  PrivateLogind& operator=(const PrivateLogind&) = delete;

  bool ready() const { return ready_; }
  // logind's ListInhibitors answer, as gdbus prints it.
  std::string inhibitors() const;
  // Whether the program's idle inhibitor is held.
  bool holds_idle_inhibitor() const;

 private:
  std::string call(const std::string& method) const;
  std::string address_;
  pid_t bus_pid_ = -1;
  pid_t mock_pid_ = -1;
  bool ready_ = false;
};

}  // namespace testing_support
