#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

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
