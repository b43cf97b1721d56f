// The pipeline-run inspection of a project: identifier checks and the run document.
#include "project/task_inspection.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <map>

#include "runtime/task_runner.hpp"
#include "testing/graph_fixture.hpp"
#include "testing/memory_credential_store.hpp"
#include "testing/runtime_env.hpp"
#include "testing/text_files.hpp"

namespace {

TEST(TaskInspection, AnswersTheRunDocumentOfTheAnalysisStore) {
  testing_support::ScratchDataHome home;
  for (const char* bad : {"", "  ", "../x", "a/b", "..", "t 1"})
    EXPECT_EQ(project::inspect_client_pipeline_run(testing_support::environment_folders(), bad).error().message(),
              "Invalid project ID")
        << bad;
  auto store = *runtime::task_work_dir(testing_support::environment_folders(), "task-7") / "node-pipeline.sqlite3";
  EXPECT_EQ(project::inspect_client_pipeline_run(testing_support::environment_folders(), " task-7 ").error().message(),
            "Node pipeline database does not exist: " + store.string());

  auto runner = testing_support::graph_fixture::start(store);
  testing_support::graph_fixture::Drive drive;
  ASSERT_TRUE(runner.run_to_completion(testing_support::graph_fixture::inputs(store.parent_path()), drive.executors()));
  auto document = project::inspect_client_pipeline_run(testing_support::environment_folders(), "task-7");
  ASSERT_TRUE(document) << document.error();
  EXPECT_EQ((*document)["graphRun"]["graphRunId"], runner.graph_run_id());
  EXPECT_EQ((*document)["graphRun"]["status"], "completed");
  ASSERT_EQ((*document)["nodeRuns"].size(), 3u);
  EXPECT_EQ((*document)["nodeRuns"][2]["node"], "c");
  EXPECT_EQ((*document)["artifactRetention"][0]["node"], "a");
}

}  // namespace

namespace {

using testing_support::write_text;

TEST(TaskInspection, GraphOfEachAnalysisMode) {
  struct Case {
    std::optional<std::string> mode;
    const char* id;
  };
  const Case cases[] = {{std::nullopt, "local_analysis_v1"},
                        {"candidate_render", "candidate_render_v1"},
                        {"candidates_only", "candidate_review_v1"},
                        {" candidates_only", "local_analysis_v1"}};
  for (const auto& c : cases) {
    auto graph = project::inspect_client_pipeline_graph(c.mode);
    ASSERT_TRUE(graph) << graph.error();
    EXPECT_EQ((*graph)["id"], c.id);
    EXPECT_FALSE((*graph)["nodes"].empty());
  }
}

TEST(TaskInspection, RecallUsesTheProjectTargetDurationUnlessGiven) {
  testing_support::ScratchDataHome home;
  EXPECT_EQ(project::evaluate_client_highlight_recall(testing_support::environment_folders(), {"../x", "/gt.json"})
                .error()
                .message(),
            "Invalid project ID");
  auto work = *runtime::task_work_dir(testing_support::environment_folders(), "p1");
  write_text(work / "manifest.json", R"({"highlights":[{"id":"A","start_sec":0,"end_sec":60}]})");
  write_text(home.root() / "gt.json", R"({"highlights":[{"id":"X","start_sec":0,"end_sec":60}]})");
  write_text(work / "local-pipeline-input.json", R"({"input":{"target_clip_duration_sec":30}})");
  auto limited = project::evaluate_client_highlight_recall(testing_support::environment_folders(),
                                                           {"p1", (home.root() / "gt.json").string()});
  ASSERT_TRUE(limited) << limited.error();
  auto given = project::evaluate_client_highlight_recall(
      testing_support::environment_folders(),
      {"p1", (home.root() / "gt.json").string(), std::nullopt, std::nullopt, 120.0});
  ASSERT_TRUE(given) << given.error();
  EXPECT_EQ((*given)["recalled"], 1);
  EXPECT_NE((*limited)["overDurationPredictionIds"], (*given)["overDurationPredictionIds"]);
}

TEST(TaskInspection, SaveProjectAutomationNormalisesAndChecks) {
  testing_support::ScratchDataHome home;
  auto store = state::TaskStore::open(home.data_dir() / "state.json",
                                      {std::make_shared<testing_support::MemoryCredentialStore>(), {}});
  state::ClipTask task;
  task.localId = "p1";
  task.productionPreferences.autoRender = false;
  task.productionPreferences.reframe = "9:16";
  ASSERT_TRUE(store->upsert_task(task));
  state::ProductionPreferences wanted;
  wanted.autoPublish = true;
  wanted.reframe = "1:1";
  EXPECT_EQ(project::save_project_automation(*store, "nope", wanted).error().message(), "Project not found");
  wanted.autoPublishAccountIds = {"  ", ""};
  EXPECT_EQ(project::save_project_automation(*store, "p1", wanted).error().message(),
            "Select at least one publishing account");
  wanted.autoPublishAccountIds = {" b ", "a", "b"};
  wanted.autoPublishVisibilityByAccount = {{" a ", " public "}, {"c", "private"}, {"b", "  "}};
  wanted.autoPublishWithinDays = 0;
  wanted.autoPublishMinScore = 500;
  auto saved = project::save_project_automation(*store, " p1 ", wanted);
  ASSERT_TRUE(saved) << saved.error();
  const auto& p = saved->productionPreferences;
  EXPECT_TRUE(p.autoRender);
  EXPECT_EQ(p.autoPublishAccountIds, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(p.autoPublishVisibilityByAccount, (std::map<std::string, std::string>{{"a", "public"}}));
  EXPECT_EQ(p.autoPublishWithinDays, 1u);
  EXPECT_EQ(p.autoPublishMinScore, 100u);
  EXPECT_EQ(p.reframe, "9:16");
  EXPECT_EQ(store->task("p1")->productionPreferences, p);

  task = *store->task("p1");
  task.productionPreferences.analysisMode = "candidates_only";
  ASSERT_TRUE(store->upsert_task(task));
  wanted.autoPublishAccountIds.clear();
  EXPECT_EQ(project::save_project_automation(*store, "p1", wanted).error().message(),
            "Full highlights are required for Auto Scheduling");
  wanted.autoPublish = false;
  wanted.autoPublishWithinDays = 90;
  auto off = project::save_project_automation(*store, "p1", wanted);
  ASSERT_TRUE(off) << off.error();
  EXPECT_TRUE(off->productionPreferences.autoRender);
  EXPECT_EQ(off->productionPreferences.autoPublishWithinDays, 30u);
}

}  // namespace
