#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "local_ai/resources/resource_manager.hpp"
#include "shell/startup/app_startup.hpp"
#include "testing/processes.hpp"
#include "testing/resource_fixture.hpp"

namespace fs = std::filesystem;
using namespace local_ai::resources;
using testing_support::DownloadHost;
using testing_support::pseudo_random_bytes;
using testing_support::ResourceFixture;

namespace {

constexpr std::string_view kPaused = "Task processing is paused. Select Continue in Projects first.";
constexpr std::string_view kExiting = "Kestrova is exiting; partial resources were retained";

// Whether another process holds the flock of `path` now.
bool held_elsewhere(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

// A helper process that holds the resource's lock file until it is stopped.
pid_t hold_lock(const fs::path& lock_path) {
  fs::create_directories(lock_path.parent_path());
  pid_t pid = fork();
  if (pid == 0) {
    // The shell becomes the sleep that holds the descriptor: ending this pid frees the lock.
    execl("/bin/sh", "sh", "-c", "exec 9>>\"$0\" && flock -x 9 && exec sleep 600", lock_path.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

}  // namespace

TEST(ResourceLock, HelperProcessHoldingTheLockFileMakesTheSecondProcessWait) {
  enum class Action { kHelperExits, kPause, kExit };
  struct Case {
    Action action;
    std::string error;  // empty: the waiter gets the lock
  };
  for (const auto& c : std::vector<Case>{{Action::kHelperExits, ""},
                                         {Action::kPause, std::string(kPaused)},
                                         {Action::kExit, std::string(kExiting)}}) {
    SCOPED_TRACE(static_cast<int>(c.action));
    ResourceFixture f;
    const fs::path lock_path = f.resource_dir("held") / "resource.lock";
    pid_t helper = hold_lock(lock_path);
    ASSERT_GT(helper, 0);
    ASSERT_TRUE(testing_support::wait_until(testing_support::kHangBound, [&] { return held_elsewhere(lock_path); }));

    bool body_ran = false;
    auto waiter = std::async(std::launch::async, [&] {
      return f.manager.with_resource_id("held", [&](const fs::path&) -> std::expected<void, common::Error> {
        body_ran = true;
        return {};
      });
    });
    // However long we look, the waiter cannot pass while the helper holds the file.
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    switch (c.action) {
      case Action::kHelperExits: testing_support::stop_process(helper); break;
      case Action::kPause: f.pause(); break;
      case Action::kExit: f.rt.resources.exiting.store(true); break;
    }
    auto result = waiter.get();
    testing_support::stop_process(helper);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error();
      EXPECT_TRUE(body_ran);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.error);
      EXPECT_FALSE(body_ran);
    }
  }
}

TEST(ResourceLock, TwoThreadsRunningEnsureFilesCauseOneTransfer) {
  ResourceFixture f;
  const std::string bytes = pseudo_random_bytes(3 * 1024 * 1024, 21);
  auto manifest = f.serve("whisper-small", "ggml-small.bin", bytes);
  // The first request waits until both threads are under way; it then fails and is retried.
  f.host.script("/ggml-small.bin", {.fault = DownloadHost::Fault::kStall, .times = 1});
  auto first = std::async(std::launch::async, [&] { return f.manager.ensure_files(manifest, "direct", nullptr); });
  ASSERT_TRUE(testing_support::wait_until(testing_support::kHangBound,
                                          [&] { return !f.host.requests("/ggml-small.bin").empty(); }));
  std::vector<ResourceProgress> second_progress;
  auto second = std::async(std::launch::async, [&] {
    return f.manager.ensure_files(manifest, "direct", [&](const ResourceProgress& p) { second_progress.push_back(p); });
  });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  f.host.release_stalled();
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(*a, *b);
  // The stalled request, then the two ranges of one transfer.
  EXPECT_EQ(f.host.requests("/ggml-small.bin").size(), 3u);
  // The second thread verified the installed file and downloaded nothing.
  for (const auto& p : second_progress) EXPECT_NE(p.phase, ResourcePhase::kDownloading);
  EXPECT_EQ(f.rt.resources.active_operations.load(), 0u);
}

TEST(ResourceLock, ActivitiesRefuseWhileExitingOrPaused) {
  ResourceFixture f;
  {
    auto activity = ResourceActivity::begin(f.store);
    ASSERT_TRUE(activity);
    EXPECT_EQ(f.rt.resources.active_operations.load(), 1u);
    auto nested = ResourceActivity::begin(f.store);
    EXPECT_EQ(f.rt.resources.active_operations.load(), 2u);
  }
  EXPECT_EQ(f.rt.resources.active_operations.load(), 0u);

  f.pause();
  auto paused = ResourceActivity::begin(f.store);
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().message(), kPaused);
  EXPECT_TRUE(paused.error().is_paused());
  f.resume();

  f.rt.resources.exiting.store(true);
  auto exiting = ResourceActivity::begin(f.store);
  ASSERT_FALSE(exiting);
  EXPECT_EQ(exiting.error().message(), kExiting);
  EXPECT_TRUE(exiting.error().is_exiting());
  EXPECT_EQ(f.rt.resources.active_operations.load(), 0u);
  auto manifest = f.serve("late", "late.bin", "1234");
  auto refused = f.manager.ensure_files(manifest, "direct", nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kExiting);
}

TEST(ResourceLock, BadIdsAreRefusedBeforeAnyFolderIsMade) {
  ResourceFixture f;
  for (const std::string id : {"a/b", "..", "", "a b"}) {
    auto result = f.manager.installed(id);
    ASSERT_FALSE(result) << id;
    EXPECT_EQ(result.error().message(), "Invalid resource id: " + id);
  }
  EXPECT_FALSE(fs::exists(f.manager.root()));
}

TEST(ResourceLock, InProcessWaiterGivesUpWhenWorkIsPaused) {
  ResourceFixture f;
  std::promise<void> entered;
  std::promise<void> leave;
  auto holder = std::async(std::launch::async, [&] {
    return f.manager.with_resource_id("busy", [&](const fs::path&) -> std::expected<void, common::Error> {
      entered.set_value();
      leave.get_future().wait();
      return {};
    });
  });
  entered.get_future().wait();
  auto waiter = std::async(std::launch::async, [&] { return f.manager.installed("busy"); });
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  f.pause();
  auto result = waiter.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), kPaused);
  leave.set_value();
  EXPECT_TRUE(holder.get());
}

TEST(ResourceLock, TheExitSequenceRaisesTheStoreExitFlag) {
  runtime::Runtime rt;
  ResourceStore store(rt);
  ASSERT_TRUE(ResourceActivity::begin(store));
  shell::startup::handle_exit_requested(rt, nullptr, nullptr);
  auto refused = ResourceActivity::begin(store);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kExiting);
  EXPECT_EQ(rt.resources.active_operations.load(), 0u);
}
