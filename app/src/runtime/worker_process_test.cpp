#include "runtime/worker_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "runtime/runtime.hpp"
#include "common/crypto/uuid.hpp"
#include "runtime/process_table.hpp"
#include "runtime/task_pause.hpp"
#include "testing/processes.hpp"

using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

// Processes (other than zombies) in the process group `pgid`.
std::vector<pid_t> live_group_members(pid_t pgid) {
  std::vector<pid_t> out;
  auto snap = runtime::snapshot_processes();
  if (!snap) return out;
  for (const auto& [pid, info] : *snap)
    if (info.pgrp == pgid && info.state != 'Z' && info.state != 'X') out.push_back(pid);
  return out;
}

bool worker_alive(pid_t pid) {
  auto info = runtime::probe_process(pid);
  return info && info->state != 'Z' && info->state != 'X';
}

// Our descendants (other than zombies) whose command line starts with "sleep".
std::vector<pid_t> live_sleeps_of_ours() {
  std::vector<pid_t> out;
  auto snap = runtime::snapshot_processes();
  if (!snap) return out;
  for (const auto& [pid, info] : *snap) {
    if (info.state == 'Z' || info.state == 'X') continue;
    bool ours = false;
    for (pid_t p = info.ppid, steps = 0; p > 1 && steps < 64; ++steps) {
      if (p == ::getpid()) {
        ours = true;
        break;
      }
      auto it = snap->find(p);
      if (it == snap->end()) break;
      p = it->second.ppid;
    }
    if (!ours) continue;
    // The program's name, read through the stream: a process that ends meanwhile reads empty.
    std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline");
    std::string text;
    std::getline(cmd, text, '\0');
    if (text.rfind("sleep", 0) == 0) out.push_back(pid);
  }
  return out;
}

// The process ids a script wrote into `file`, one a line.
std::vector<pid_t> pids_in(const std::filesystem::path& file) {
  std::vector<pid_t> out;
  std::ifstream in(file);
  for (pid_t pid; in >> pid;) out.push_back(pid);
  return out;
}

// The workers' sleeps (900 s) outlast the hang bound: a test that sees a worker end or its output
// return within that bound knows that no sleep held it.
static_assert(seconds(900) >= testing_support::kUncutWait);

runtime::Command worker_shell(const std::string& script) {
  runtime::Command c;
  c.program = "sh";
  c.args = {"-c", script};
  return c;
}

class WorkerProcessTest : public ::testing::Test {
 protected:
  runtime::Runtime rt_;
  runtime::PauseGate& gate_ = rt_.pause;
  void SetUp() override { reset(); }
  void TearDown() override {
    (void)rt_.workers.terminate_owned(std::nullopt);
    reset();
  }
  void reset() {
    rt_.workers.exiting = false;
    rt_.workers.paused = false;
    gate_.phase.store(runtime::kRunning);
    ASSERT_TRUE(gate_.replace_session({}));
  }
  void pause_task(const std::string& id) {
    runtime::PauseSession s;
    s.taskIds = {id};
    ASSERT_TRUE(gate_.replace_session(s));
  }
};

}  // namespace

TEST_F(WorkerProcessTest, OutputReturnsAndLeavesNoDescendantAlive) {
  // The shell exits at once; its background children keep the output pipe open and one of
  // them loses its parent (re-parented to us).
  auto started = steady_clock::now();
  auto result =
      rt_.workers.output(worker_shell("echo $$ > /dev/null; sleep 900 & (sleep 900 &); echo hi; echo err >&2"));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_LT(steady_clock::now() - started, testing_support::kHangBound);
  EXPECT_TRUE(result->status.success());
  EXPECT_EQ(result->stdout_bytes, "hi\n");
  EXPECT_EQ(result->stderr_bytes, "err\n");
  // Every process of the worker's group is gone.
  auto snap = runtime::snapshot_processes();
  ASSERT_TRUE(snap.has_value());
  for (const auto& [pid, info] : *snap) {
    if (info.ppid == ::getpid() && info.state != 'Z') {
      std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline");
      std::string text((std::istreambuf_iterator<char>(cmd)), {});
      EXPECT_EQ(text.find("sleep"), std::string::npos) << "a sleep of the worker survived: pid " << pid;
    }
  }
}

TEST_F(WorkerProcessTest, ExitStatusAndStartFailures) {
  auto failed = rt_.workers.output(worker_shell("exit 3"));
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->status.code(), 3);
  auto missing = rt_.workers.output(runtime::Command{.program = "/nonexistent/worker"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), common::Error::not_found("No such file or directory"));
}

TEST_F(WorkerProcessTest, ChildrenGetTheCommandEnvironment) {
  auto c = worker_shell("printf '%s|%s' \"$KESTROVA_WORKER_TEST\" \"${HOME+set}\"");
  c.env["KESTROVA_WORKER_TEST"] = "value";
  c.env["HOME"] = std::nullopt;
  auto result = rt_.workers.output(c);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->stdout_bytes, "value|");
}

// A worker that dies with its starter starts as every other one does (its streams,
// environment and folder, a program looked up on PATH, the error of a missing one), and is
// killed when the thread that started it ends (and so when the program dies).
TEST_F(WorkerProcessTest, AWorkerThatDiesWithItsStarter) {
  for (const bool dies : {false, true}) {
    SCOPED_TRACE(dies ? "dies with its starter" : "spawned");
    auto c = worker_shell("printf '%s|' \"$KESTROVA_WORKER_TEST\"; pwd; cat; echo err >&2");
    c.dies_with_starter = dies;
    c.env["KESTROVA_WORKER_TEST"] = "value";
    c.cwd = "/";
    c.in = runtime::Stdio::Null;
    auto result = rt_.workers.output(c);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(result->status.success());
    EXPECT_EQ(result->stdout_bytes, "value|/\n");
    EXPECT_EQ(result->stderr_bytes, "err\n");
    runtime::Command missing{.program = "/nonexistent/worker"};
    missing.dies_with_starter = dies;
    auto refused = rt_.workers.output(missing);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), common::Error::not_found("No such file or directory"));
    auto failed = worker_shell("exit 3");
    failed.dies_with_starter = dies;
    EXPECT_EQ(rt_.workers.output(failed)->status.code(), 3);
  }

  std::optional<runtime::ManagedChild> child;
  std::thread([&] {
    auto c = worker_shell("exec sleep 900");
    c.dies_with_starter = true;
    auto started = rt_.workers.spawn(c);
    ASSERT_TRUE(started.has_value()) << started.error();
    child.emplace(std::move(*started));
  }).join();
  ASSERT_TRUE(child);
  auto status = child->wait();
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(status->signal(), SIGKILL) << "the worker outlived the thread that started it";
}

TEST_F(WorkerProcessTest, PausingTheOwnerKillsTheWholeTree) {
  runtime::ContextGuard bound(std::string("owner-a"));
  auto child = rt_.workers.spawn(worker_shell("sleep 900 & sleep 900 & (sleep 900 &); wait"));
  ASSERT_TRUE(child.has_value()) << child.error();
  const pid_t group = child->id();
  EXPECT_EQ(rt_.activities.active_count("owner-a"), 1u);
  while (live_group_members(group).size() < 4) std::this_thread::sleep_for(5ms);

  auto waiting = std::async(std::launch::async, [&] { return child->wait(); });
  std::this_thread::sleep_for(60ms);
  pause_task("owner-a");
  ASSERT_EQ(waiting.wait_for(testing_support::kHangBound), std::future_status::ready) << "the tree outlived the pause";
  auto status = waiting.get();
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_FALSE(status->success());
  EXPECT_EQ(status->signal(), SIGKILL);
  EXPECT_TRUE(live_group_members(group).empty());
  EXPECT_EQ(rt_.activities.active_count("owner-a"), 0u);
}

TEST_F(WorkerProcessTest, TerminatingOneOwnerLeavesOthersRunning) {
  std::optional<runtime::ManagedChild> a, b, unowned;
  {
    runtime::ContextGuard bound(std::string("owner-a"));
    auto c = rt_.workers.spawn(worker_shell("sleep 900"));
    ASSERT_TRUE(c.has_value());
    a.emplace(std::move(*c));
  }
  {
    runtime::ContextGuard bound(std::string("owner-b"));
    auto c = rt_.workers.spawn(worker_shell("sleep 900"));
    ASSERT_TRUE(c.has_value());
    b.emplace(std::move(*c));
  }
  {
    auto c = rt_.workers.spawn(worker_shell("sleep 900"));
    ASSERT_TRUE(c.has_value());
    unowned.emplace(std::move(*c));
  }
  ASSERT_TRUE(rt_.workers.terminate_owned(std::string("owner-a")).has_value());
  EXPECT_FALSE(worker_alive(a->id()));
  EXPECT_TRUE(a->try_wait().value().has_value());
  EXPECT_TRUE(worker_alive(b->id()));
  EXPECT_TRUE(worker_alive(unowned->id()));
  EXPECT_FALSE(b->try_wait().value().has_value());

  ASSERT_TRUE(rt_.workers.terminate_owned(std::nullopt).has_value());
  EXPECT_FALSE(worker_alive(b->id()));
  EXPECT_FALSE(worker_alive(unowned->id()));
}

TEST_F(WorkerProcessTest, ReplacingAHandleStopsItsWorker) {
  auto first = rt_.workers.spawn(worker_shell("exec sleep 900"));
  auto second = rt_.workers.spawn(worker_shell("exec sleep 900"));
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  const pid_t old_pid = first->id();
  *first = std::move(*second);
  EXPECT_FALSE(worker_alive(old_pid));
  EXPECT_TRUE(worker_alive(first->id()));
}

TEST_F(WorkerProcessTest, UnownedWorkerStopsWhenAllProcessingPauses) {
  auto child = rt_.workers.spawn(worker_shell("sleep 900"));
  ASSERT_TRUE(child.has_value());
  auto waiting = std::async(std::launch::async, [&] { return child->wait(); });
  std::this_thread::sleep_for(60ms);
  pause_task("someone-else");
  std::this_thread::sleep_for(120ms);
  EXPECT_EQ(waiting.wait_for(0ms), std::future_status::timeout) << "a single paused task must not stop unowned workers";
  gate_.phase.store(runtime::kPausing);
  auto status = waiting.get();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal(), SIGKILL);
}

TEST_F(WorkerProcessTest, Refusals) {
  struct Case {
    std::function<void()> set;
    common::Error refusal;
  };
  const std::vector<Case> cases = {
      {[this] { rt_.workers.exiting = true; }, common::Error::exiting("Kestrova is exiting")},
      {[this] { rt_.workers.paused = true; },
       common::Error::paused("All tasks are paused. Select Continue all in Projects first.")},
      {[this] { gate_.phase.store(runtime::kPaused); },
       common::Error::paused("Task processing is paused. Select Continue in Projects first.")},
  };
  for (const auto& c : cases) {
    reset();
    c.set();
    auto child = rt_.workers.spawn(worker_shell("touch /nonexistent-never-started"));
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error(), c.refusal);
  }
}

TEST_F(WorkerProcessTest, ReusedProcessIdIsNotTouched) {
  // A tree entry whose start time differs names another process: it is neither stopped nor
  // killed, and a gone worker's group is not signalled.
  runtime::WorkerChild record;
  auto bystander = rt_.workers.spawn(worker_shell("exec sleep 900"));
  ASSERT_TRUE(bystander.has_value());
  const pid_t other = bystander->id();
  auto info = runtime::probe_process(other);
  ASSERT_TRUE(info.has_value());
  auto exited = rt_.workers.spawn(worker_shell("exit 0"));
  ASSERT_TRUE(exited.has_value());
  ASSERT_TRUE(exited->wait().has_value());
  (*record.tree.lock())->entries.push_back({other, info->start_time + 1});
  record.pid = exited->id();
  record.status = runtime::ExitStatus{0};
  record.group_id = static_cast<uint32_t>(other);
  record.start_time = info->start_time + 1;
  ASSERT_TRUE(record.terminate().has_value());
  EXPECT_TRUE(worker_alive(other));
  EXPECT_NE(runtime::probe_process(other)->state, 'T');
}

// A grandchild that starts a session of its own after its parent exited is still the
// worker's: `output` returns as soon as the shell ends, and no sleep is left behind.
TEST_F(WorkerProcessTest, OutputReturnsWhenTheShellEndsAndStopsADescendantThatCalledSetsid) {
  const auto started = steady_clock::now();
  auto result = rt_.workers.output(worker_shell("(setsid sleep 900 &); echo hi"));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_LT(steady_clock::now() - started, testing_support::kHangBound) << "the sleep must not hold the output";
  EXPECT_TRUE(result->status.success());
  EXPECT_EQ(result->stdout_bytes, "hi\n");
  EXPECT_TRUE(live_sleeps_of_ours().empty());
}

// Every descendant, however it left the worker's group, stops with the tree on each of the
// three stops: the owner's pause, the application's exit, and a caller that gives up.
TEST_F(WorkerProcessTest, EveryDescendantStopsOnPauseExitAndTimeout) {
  const auto folder = std::filesystem::temp_directory_path() / ("kestrova-workers-" + common::crypto::uuid_v4());
  std::filesystem::create_directories(folder);
  struct Case {
    const char* name;
    std::function<void(runtime::ManagedChild&)> stop;
  };
  const std::vector<Case> cases = {
      {"pause of the owner",
       [this](runtime::ManagedChild& child) {
         auto waiting = std::async(std::launch::async, [&] { return child.wait(); });
         pause_task("owner-t");
         auto status = waiting.get();
         ASSERT_TRUE(status.has_value()) << status.error();
         EXPECT_EQ(status->signal(), SIGKILL);
       }},
      {"exit of the application",
       [this](runtime::ManagedChild&) {
         rt_.workers.exiting = true;
         ASSERT_TRUE(rt_.workers.terminate_owned(std::nullopt).has_value());
       }},
      {"a caller's timeout", [](runtime::ManagedChild& child) { child.kill_and_wait(); }},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    reset();
    const auto file = folder / (std::to_string(i) + ".pids");
    const std::string record = "sh -c 'echo $$ >> \"" + file.string() + "\"; exec sleep 900'";
    runtime::ContextGuard bound(std::string("owner-t"));
    auto child = rt_.workers.spawn(worker_shell(
        // in the group; orphaned in the group; a new session beside a live parent; a new
        // session after its parent exited
        record + " & (" + record + " &); setsid " + record + " & (setsid " + record + " &); wait"));
    ASSERT_TRUE(child.has_value()) << child.error();
    ASSERT_TRUE(testing_support::wait_until(testing_support::kHangBound, [&] { return pids_in(file).size() == 4; }));
    const auto descendants = pids_in(file);
    for (pid_t pid : descendants) ASSERT_TRUE(worker_alive(pid)) << pid;

    c.stop(*child);
    for (pid_t pid : descendants) EXPECT_FALSE(worker_alive(pid)) << "descendant " << pid << " survived";
    EXPECT_TRUE(child->try_wait().value().has_value());
    EXPECT_EQ(rt_.activities.active_count("owner-t"), 0u);
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

// After the worker is reaped its id, and so its group id, may be taken by another program's
// process group: that group is neither stopped nor killed.
TEST_F(WorkerProcessTest, AGroupIdReusedAfterTheWorkerEndedIsNotSignalled) {
  auto exited = rt_.workers.spawn(worker_shell("exit 0"));
  ASSERT_TRUE(exited.has_value());
  const pid_t old_pid = exited->id();
  const auto old_info = runtime::probe_process(old_pid);
  ASSERT_TRUE(old_info.has_value());
  ASSERT_TRUE(exited->wait().has_value());
  // A later process group, standing in for one that reused the id.
  std::this_thread::sleep_for(20ms);
  auto other = rt_.workers.spawn(worker_shell("exec sleep 900"));
  ASSERT_TRUE(other.has_value());
  const pid_t other_group = other->id();

  runtime::WorkerChild record;
  record.pid = old_pid;
  record.status = runtime::ExitStatus{0};
  record.start_time = old_info->start_time;
  record.group_id = static_cast<uint32_t>(other_group);
  (*record.tree.lock())->entries.push_back({old_pid, old_info->start_time});
  ASSERT_TRUE(record.terminate().has_value());
  EXPECT_TRUE(worker_alive(other_group));
  EXPECT_NE(runtime::probe_process(other_group)->state, 'T') << "not even frozen";
}

// A process that leaves the tree and clears its environment cannot be found; it still cannot
// hold `output` past the worker's end.
TEST_F(WorkerProcessTest, OutputDoesNotWaitForAnUnknownHolderOfItsPipes) {
  const auto file = std::filesystem::temp_directory_path() / ("kestrova-escapee-" + common::crypto::uuid_v4());
  const auto started = steady_clock::now();
  auto result = rt_.workers.output(worker_shell("(env -i /usr/bin/setsid /bin/sh -c 'echo $$ > \"" + file.string() +
                                                "\"; exec /bin/sleep 900' &); echo hi"));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_LT(steady_clock::now() - started, testing_support::kHangBound);
  EXPECT_EQ(result->stdout_bytes, "hi\n");
  for (pid_t pid : pids_in(file)) ::kill(pid, SIGKILL);
  std::filesystem::remove(file);
}
