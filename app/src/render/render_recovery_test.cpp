#include "render/render_recovery.hpp"

#include <gtest/gtest.h>

#include "project/task_recovery.hpp"
#include "testing/memory_credential_store.hpp"
#include "testing/runtime_env.hpp"

namespace {

TEST(RenderRecovery, AProjectLeftRenderingIsCompletedAgainAtStartUp) {
  testing_support::ScratchDataHome home;
  auto store = state::TaskStore::open(home.data_dir() / "state.json",
                                      {std::make_shared<testing_support::MemoryCredentialStore>(), {}});
  for (auto [id, status] : {std::pair{"stuck", "rendering"}, {"done", "completed"}, {"running", "running"}}) {
    state::ClipTask t;
    t.localId = id;
    t.status = status;
    t.progress = 0.92;
    t.message = "Local render in progress";
    ASSERT_TRUE(store->upsert_task(t));
  }
  project::StartupRecovery recovery;
  auto all = recovery.mark_interrupted_tasks(testing_support::environment_folders(), *store);
  ASSERT_TRUE(all.has_value()) << all.error();
  auto stuck = store->task("stuck");
  ASSERT_TRUE(stuck);
  EXPECT_EQ(stuck->status, "completed");
  EXPECT_EQ(stuck->message, render::kRenderPausedMessage);
  EXPECT_DOUBLE_EQ(stuck->progress, 1.0);
  EXPECT_FALSE(stuck->error);
  EXPECT_EQ(store->task("done")->message, "Local render in progress") << "other projects are left alone";
  EXPECT_EQ(store->task("running")->status, "interrupted");

  // The record is saved: a store opened again reads the restored project.
  auto reopened = state::TaskStore::open(home.data_dir() / "state.json",
                                         {std::make_shared<testing_support::MemoryCredentialStore>(), {}});
  EXPECT_EQ(reopened->task("stuck")->status, "completed");
  EXPECT_TRUE(render::restore_stuck_renders(*reopened).value().empty());
}

}  // namespace
