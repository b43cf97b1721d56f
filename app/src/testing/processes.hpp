#pragma once
// Test support: running shell commands, stopping helper processes, waiting for a condition.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <thread>

namespace testing_support {

// Everything a shell command writes on standard output (empty when it cannot start).
std::string command_output(const std::string& command);

// Ends a helper process: SIGTERM, up to two seconds for it to go, then SIGKILL. Reaps it and
// sets `pid` to -1; does nothing for a pid of 0 or below.
void stop_process(pid_t& pid);

// The outer bound of a wait for something that must end: a whole job (an analysis and its
// renders, a program run to its exit), a command's answer, a condition a job settles into. It
// only catches a hang, so it is minutes: a loaded 2-core machine may take many times the usual
// while a job is still making progress. Kept below CTest's per-test limit so that a hang fails
// with the test's own message.
inline constexpr std::chrono::minutes kHangBound{5};

// A wait that the behaviour under test has to cut short (a sleep, a stalled peer, a start
// deadline, a lock that is never released): longer than kHangBound. A test of something that
// must happen at once waits for it with kHangBound; had it not been prompt, the wait it cuts
// short would have outlasted that bound, however loaded the machine is. No test compares a
// prompt event with a budget of seconds: a loaded 2-core machine can exceed any such budget.
inline constexpr std::chrono::minutes kUncutWait{3 * kHangBound};

// Polls `condition` every 50 ms until it holds or `limit` has passed; its last answer.
template <class F>
bool wait_until(std::chrono::milliseconds limit, F condition) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

}  // namespace testing_support
