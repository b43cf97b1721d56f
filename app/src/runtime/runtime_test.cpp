#include "runtime/runtime.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/log/logger.hpp"
#include "testing/runtime_env.hpp"
#include "testing/text_files.hpp"

namespace {

using testing_support::read_lines;

// Waits (bounded) until `done` holds.
template <class Done>
bool wait_until(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace

// Each runtime object holds its own work state: pausing, cancelling, exiting or counting in
// one leaves another as it was (the program builds one; tests build as many as they need).
TEST(Runtime, TwoRuntimesShareNoState) {
  runtime::Runtime a, b;
  a.pause.phase.store(runtime::kPaused);
  a.pause.native_cancel.store(1);
  a.workers.exiting.store(true);
  a.cancels.request_cancel("t", true);
  a.imports.count = 3;
  auto activity = a.activities.activity(std::string("t"));
  runtime::PauseSession paused;
  paused.taskIds = {"p"};
  ASSERT_TRUE(a.pause.replace_session(paused));

  EXPECT_TRUE(a.pause.is_task_paused("x"));
  EXPECT_EQ(a.workers.ensure_running().error(), common::Error::exiting("Kestrova is exiting"));
  EXPECT_EQ(a.media.acquire_for_task("x").error(),
            common::Error::paused("This task is paused. Select Continue in Projects first."));

  EXPECT_FALSE(b.pause.is_task_paused("x"));
  EXPECT_FALSE(b.pause.is_task_paused("p"));
  EXPECT_EQ(b.pause.native_cancel.load(), 0u);
  EXPECT_TRUE(b.workers.ensure_running().has_value());
  EXPECT_FALSE(b.cancels.is_cancelled("t"));
  EXPECT_EQ(b.imports.count.load(), 0u);
  EXPECT_EQ(b.activities.active_count("t"), 0u);
  EXPECT_EQ(a.activities.active_count("t"), 1u);
  auto lock = b.media.acquire_for_task("x");
  EXPECT_TRUE(lock.has_value()) << lock.error();
  EXPECT_TRUE(a.media.is_idle()) << "each runtime has its own heavy-work lock";
}

// A runtime built with the session's log installs it while it lives; once it is destroyed the
// free logging functions write nothing (as before any session). A runtime without a log of its
// own neither installs nor removes one.
TEST(Runtime, ARuntimeWithALogInstallsItUntilItIsDestroyed) {
  testing_support::ScratchDataHome home;
  if (common::log::current_log_path()) GTEST_SKIP() << "the log of this process is already open";
  auto log = common::log::open_session(home.data_dir());
  ASSERT_TRUE(log);
  {
    runtime::Runtime rt(home.paths(), log);
    EXPECT_EQ(rt.log, log);
    EXPECT_EQ(common::log::current_log_path(), log->path());
    { runtime::Runtime without_log(home.paths()); }
    EXPECT_EQ(common::log::current_log_path(), log->path()) << "a runtime without a log removes nothing";
    common::log::log_event("info", "task", "while the runtime lives");
  }
  EXPECT_FALSE(common::log::current_log_path().has_value());
  common::log::log_event("info", "task", "after the runtime");

  const auto lines = read_lines(log->path());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("[info] [logger] session started pid=" + std::to_string(::getpid()))) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("[info] [task] while the runtime lives")) << lines[1];
}

// Threads that write while the runtime that owns the log goes away: each line is written whole
// or dropped, and the log is freed once the last writer that still held it is done with it.
TEST(Runtime, WritersWhileTheRuntimeGoesAwayWriteWholeLinesOrNone) {
  testing_support::ScratchDataHome home;
  if (common::log::current_log_path()) GTEST_SKIP() << "the log of this process is already open";
  auto rt = std::make_unique<runtime::Runtime>(home.paths(), common::log::open_session(home.data_dir()));
  ASSERT_TRUE(rt->log);
  const std::filesystem::path path = rt->log->path();
  const std::weak_ptr<common::log::SessionLog> watched = rt->log;
  const std::string text(100, 'x');
  std::atomic<int> written{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t)
    writers.emplace_back([&] {
      while (!stop.load()) {
        common::log::log_event("info", "task", text);
        written.fetch_add(1);
      }
    });
  const bool started = wait_until([&] { return written.load() >= 300; });
  const int before = written.load();
  rt.reset();
  const int after = written.load();
  const bool went_on = wait_until([&] { return written.load() >= before + 300; });
  stop.store(true);
  for (auto& w : writers) w.join();
  ASSERT_TRUE(started && went_on);

  EXPECT_TRUE(watched.expired()) << "the log is freed with its last holder";
  EXPECT_FALSE(common::log::current_log_path().has_value());
  const auto lines = read_lines(path);
  ASSERT_GE(lines.size(), 1u + before);
  EXPECT_LE(lines.size(), 1u + after + writers.size()) << "lines after the runtime went are dropped";
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_TRUE(lines[i].ends_with("[info] [task] " + text)) << lines[i];
}
