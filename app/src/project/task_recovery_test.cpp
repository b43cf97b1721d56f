// Start-up recovery of local tasks and of the graph runs their previous process left running.
#include "project/task_recovery.hpp"

#include <gtest/gtest.h>

#include "runtime/task_runner.hpp"
#include "testing/graph_fixture.hpp"
#include "testing/memory_credential_store.hpp"
#include "testing/runtime_env.hpp"

namespace {

namespace fs = std::filesystem;
using state::ClipTask;
using testing_support::graph_fixture::query;

ClipTask task(const std::string& id, const std::string& status, const fs::path& source) {
  ClipTask t;
  t.localId = id;
  t.status = status;
  t.sourceVideoPath = source.string();
  return t;
}

std::vector<std::string> statuses(const std::vector<ClipTask>& tasks) {
  std::vector<std::string> out;
  for (const auto& t : tasks) out.push_back(t.localId + ":" + t.status);
  return out;
}

TEST(StartupRecovery, UnfinishedTasksAndTheirRunningAttemptsBecomeInterruptedAndResumeToCompletion) {
  testing_support::ScratchDataHome home;
  auto store = state::TaskStore::open(home.data_dir() / "state.json",
                                      {std::make_shared<testing_support::MemoryCredentialStore>(), {}});
  fs::path source = home.root() / "game.mp4";
  testing_support::graph_fixture::write_file(source, "video");
  ASSERT_TRUE(store->upsert_task(task("running-task", "running", source)));
  ASSERT_TRUE(store->upsert_task(task("done-task", "completed", source)));
  ASSERT_TRUE(store->upsert_task(task("gone-source", "queued", home.root() / "missing.mp4")));

  // The previous process was stopped while node "a" of the analysis graph and of a fresh
  // clip-production run were running; a damaged store of another task does not stop the walk.
  fs::path work = *runtime::task_work_dir(testing_support::environment_folders(), "running-task");
  fs::path analysis = work / "node-pipeline.sqlite3", production = work / "clip-production.sqlite3";
  testing_support::graph_fixture::Drive drive;
  {
    auto runner = testing_support::graph_fixture::start(analysis);
    ASSERT_TRUE(runner.store().mark_running("a", "input-v1"));
    auto clips = testing_support::graph_fixture::start(production);
    auto done = clips.run_to_completion(testing_support::graph_fixture::inputs(work), drive.executors());
    ASSERT_TRUE(done) << done.error();
    auto again = testing_support::graph_fixture::start(production, testing_support::graph_fixture::three_node_graph(),
                                                       "job-2", pipeline::graph::RunStart::Fresh);
    ASSERT_TRUE(again.store().mark_running("a", "input-v1"));
  }
  fs::path damaged =
      *runtime::task_work_dir(testing_support::environment_folders(), "gone-source") / "node-pipeline.sqlite3";
  testing_support::graph_fixture::write_file(damaged, std::string(4096, 'x'));

  project::StartupRecovery recovery;
  auto all = recovery.mark_interrupted_tasks(testing_support::environment_folders(), *store);
  ASSERT_TRUE(all) << all.error();
  std::vector<std::string> after = statuses(*all);
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after,
            (std::vector<std::string>{"done-task:completed", "gone-source:interrupted", "running-task:interrupted"}));
  for (const fs::path& s : {analysis, production}) {
    EXPECT_TRUE(query(s, "select 1 from node_runs where status='running'").empty()) << s;
    EXPECT_EQ(query(s, "select status from graph_runs order by created_at desc limit 1"),
              std::vector<std::string>{"interrupted"})
        << s;
  }
  EXPECT_EQ(query(production, "select count(*) from node_runs where status='completed'"), std::vector<std::string>{"3"})
      << "completed attempts are left as they are";

  // The sweep runs once per process; the offer is handed out once.
  ASSERT_TRUE(store->upsert_task(task("later-task", "running", source)));
  ASSERT_TRUE(recovery.mark_interrupted_tasks(testing_support::environment_folders(), *store));
  for (const auto& t : store->tasks())
    if (t.localId == "later-task") EXPECT_EQ(t.status, "running");
  EXPECT_EQ(statuses(recovery.claim_startup_recovery_tasks()), std::vector<std::string>{"running-task:interrupted"});
  EXPECT_TRUE(recovery.claim_startup_recovery_tasks().empty());
  project::StartupRecovery early;
  EXPECT_TRUE(early.claim_startup_recovery_tasks().empty()) << "a claim before the sweep uses the one chance";
  ASSERT_TRUE(early.mark_interrupted_tasks(testing_support::environment_folders(), *store));
  EXPECT_TRUE(early.claim_startup_recovery_tasks().empty());

  // Resuming the analysis run runs "a" again as a new attempt and leaves nothing running.
  auto resumed = testing_support::graph_fixture::start(analysis);
  ASSERT_TRUE(resumed.run_to_completion(testing_support::graph_fixture::inputs(work), drive.executors()));
  EXPECT_EQ(query(analysis, "select node_id || ':' || attempt || ':' || status from node_runs order by rowid"),
            (std::vector<std::string>{"a:1:interrupted", "a:2:completed", "b:1:completed", "c:1:completed"}));
  EXPECT_EQ(query(analysis, "select status from graph_runs"), std::vector<std::string>{"completed"});
}

}  // namespace
