#include "runtime/media_work_lock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "runtime/task_pause.hpp"
#include "runtime/task_runner.hpp"
#include "testing/processes.hpp"
#include "testing/runtime_env.hpp"
#include "testing/service_stand_in.hpp"

using namespace std::chrono;
using namespace std::chrono_literals;

namespace {
void set_paused(runtime::PauseGate& gate, std::vector<std::string> ids) {
  runtime::PauseSession s;
  s.taskIds = std::move(ids);
  ASSERT_TRUE(gate.replace_session(s));
}
}  // namespace

TEST(MediaWorkLock, PausedWaiterGivesUpWithinOnePoll) {
  common::threads::Executor executor;
  runtime::Activities activities;
  runtime::PauseGate gate(activities, executor);
  runtime::MediaWorkLock lock(gate);
  set_paused(gate, {});
  auto holder = lock.acquire_for_task("holder");
  ASSERT_TRUE(holder.has_value());
  EXPECT_FALSE(lock.is_idle());
  EXPECT_TRUE(holder->owns_lock()) << "probing must not disturb the holder";

  auto waiter = std::async(std::launch::async, [&lock] { return lock.acquire_for_task("waiter"); });
  std::this_thread::sleep_for(120ms);
  ASSERT_EQ(waiter.wait_for(0ms), std::future_status::timeout) << "the waiter must wait while the lock is held";
  // The holder keeps the lock: the waiter ends only because its task is paused.
  set_paused(gate, {"waiter"});
  ASSERT_EQ(waiter.wait_for(testing_support::kHangBound), std::future_status::ready) << "the pause left it waiting";
  auto result = waiter.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), common::Error::paused("This task is paused. Select Continue in Projects first."));

  // Paused before asking: refused even though the lock is free.
  holder->unlock();
  EXPECT_TRUE(lock.is_idle());
  EXPECT_FALSE(lock.acquire_for_task("waiter").has_value());
  set_paused(gate, {});
  auto taken = lock.acquire_for_task("waiter");
  EXPECT_TRUE(taken.has_value());
}

TEST(TaskRunner, RunningSetAndStatuses) {
  runtime::TaskRuntime runtime;
  EXPECT_FALSE(runtime.try_mark_running("a"));
  EXPECT_TRUE(runtime.try_mark_running("a"));
  EXPECT_TRUE(runtime.is_running("a"));
  EXPECT_EQ(runtime.running_count(), 1u);
  runtime.mark_finished("a");
  runtime.mark_finished("absent");
  EXPECT_FALSE(runtime.try_mark_running("a"));
  EXPECT_EQ(runtime.running_ids(), std::set<std::string>{"a"});

  for (const char* s : {"queued", "running", "uploading", "transcoding", "downloading"})
    EXPECT_TRUE(runtime::can_auto_resume(s)) << s;
  for (const char* s : {"paused", "failed", "interrupted", "waiting_models", "Queued", ""})
    EXPECT_FALSE(runtime::can_auto_resume(s)) << s;
  for (const char* s : {"failed", "paused", "queued", "running", "uploading", "interrupted", "transcoding",
                        "downloading", "waiting_models", "model_setup_failed", "local_ai_unavailable"})
    EXPECT_TRUE(runtime::can_manual_resume(s)) << s;
  for (const char* s : {"completed", "cancelled", "created", "verifying_local_ai", "rendering"})
    EXPECT_FALSE(runtime::can_manual_resume(s)) << s;
}

TEST(TaskRunner, TaskFolders) {
  testing_support::ScratchDataHome home;
  // A temporary root of its own: other tests running at the same time make the shared one.
  testing_support::ScopedEnv tmpdir("TMPDIR", home.root().string());
  EXPECT_EQ(runtime::task_work_dir(testing_support::environment_folders(), "abc"), home.data_dir() / "tasks" / "abc");
  const auto temp = runtime::task_temp_dir(testing_support::environment_folders(), "abc");
  ASSERT_TRUE(temp.has_value()) << temp.error();
  EXPECT_EQ(temp->filename(), "abc");
  EXPECT_EQ(temp->parent_path().filename(), "tasks");
  EXPECT_EQ(temp->parent_path().parent_path().filename(), "Kestrova");
  EXPECT_FALSE(std::filesystem::exists(temp->parent_path().parent_path()));
}

// An id from the page must never name a folder outside the task folders.
TEST(TaskRunner, TaskIdsThatAreNoSingleFolderNameAreRefused) {
  testing_support::ScratchDataHome home;
  struct Case {
    const char* name;
    std::string id;
  };
  const std::vector<Case> refused = {
      {"parent steps", "../../x"},  {"the parent", ".."},
      {"the folder itself", "."},   {"empty", ""},
      {"a sub-folder", "a/b"},      {"an absolute path", "/etc"},
      {"a trailing slash", "abc/"}, {"a NUL byte", std::string("a\0b", 3)},
      {"not UTF-8", "caf\xe9"},     {"too long", std::string(256, 'a')},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    for (const auto& result : {runtime::task_work_dir(testing_support::environment_folders(), c.id),
                               runtime::task_temp_dir(testing_support::environment_folders(), c.id)}) {
      ASSERT_FALSE(result.has_value()) << result->string();
      EXPECT_TRUE(result.error().is_invalid_input()) << result.error();
      EXPECT_EQ(result.error().message().rfind("Invalid task id ", 0), 0u) << result.error();
      EXPECT_NE(result.error().message().find("a task id must be a single folder name"), std::string::npos);
    }
  }
  EXPECT_EQ(runtime::task_work_dir(testing_support::environment_folders(), "../../x").error().message(),
            "Invalid task id \"../../x\": a task id must be a single folder name (not empty, \".\" or \"..\", "
            "without \"/\")");
  // Dots, spaces and other letters inside a name are fine.
  for (const std::string& id : std::vector<std::string>{"..notes", "a.b", "Project 1", "é-ü", std::string(255, 'a')}) {
    EXPECT_EQ(runtime::task_work_dir(testing_support::environment_folders(), id), home.data_dir() / "tasks" / id) << id;
    EXPECT_TRUE(runtime::task_temp_dir(testing_support::environment_folders(), id).has_value()) << id;
  }
}
