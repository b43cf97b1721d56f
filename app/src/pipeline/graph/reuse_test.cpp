/*
 * Exercises reuse, recovery, inspection and the headless loop against real SQLite stores in
 * temporary directories. Most tests start a runner on a small graph in which b depends on a and c
 * runs after b, drive it with scripted executors, then check both the public calls and the raw
 * tables through SQL. The drive object counts executions, so a test can tell work that was reused
 * from work that ran again. Steps within a test build on each other: later expectations rely on
 * the rows and files left by earlier ones.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <thread>

#include "pipeline/graph/runner.hpp"
#include "testing/graph_fixture.hpp"

using namespace pipeline::graph;
using testing_support::graph_fixture::query;
using testing_support::graph_fixture::ScriptServices;
using testing_support::graph_fixture::start;
namespace fs = std::filesystem;

namespace {

// Gives one text per attempt, such as "a:1:completed", in the order the rows were inserted, so a
// comparison checks the order of execution as well as the outcome.
std::vector<std::string> attempts(const fs::path& store) {
  return query(store, "select node_id || ':' || attempt || ':' || status from node_runs order by rowid");
}

}  // namespace

// Follows one changed file through the whole cycle: reuse is refused, the artifact is retired, the
// dependants' fingerprints move, and the next drive repeats the work.
TEST(CompletedWorkReuse, ChangedOutputIsRetiredAndDependantsRunAgain) {
  testing_support::graph_fixture::TempDir tmp;
  fs::path store = tmp.path / "node-pipeline.sqlite3";
  auto runner = start(store);
  testing_support::graph_fixture::Drive drive;
  ASSERT_TRUE(runner.run_to_completion(testing_support::graph_fixture::inputs(tmp.path), drive.executors()));
  fs::path a_out = tmp.path / "a.txt";
  EXPECT_TRUE(runner.store().is_completed_for_input("a", "input-v1", {a_out}));
  // With no outputs named, the answer rests on the recorded artifacts alone.
  EXPECT_TRUE(runner.store().is_completed_for_input("a", "input-v1", {}));
  EXPECT_FALSE(runner.store().is_completed_for_input("a", "input-v2", {a_out})) << "another supplied input";
  EXPECT_FALSE(runner.store().is_completed_for_input("a", "input-v1", {tmp.path / "b.txt"})) << "not a recorded output";
  // The link has a different path text but leads to the recorded file, so it has to count as that
  // output.
  fs::create_symlink(a_out, tmp.path / "a-link.txt");
  EXPECT_TRUE(runner.store().is_completed_for_input("a", "input-v1", {tmp.path / "a-link.txt"}));
  auto loaded = runner.store().load_completed_json("a", "input-v1", a_out);
  // The work itself is reusable, as shown above; only parsing the content fails, and that gives an
  // empty result, not an error.
  EXPECT_FALSE(loaded) << "a.txt is not JSON";
  EXPECT_EQ(*RunStore::reconcile_artifact_retention(store), 0u) << "unchanged files retire nothing";

  // Same size, other bytes: still available, no longer current.
  std::string bytes = testing_support::graph_fixture::read_file(a_out);
  // Picks a byte that surely differs from the present one: 'x' becomes 'y', anything else becomes
  // 'x'. The length stays the same, so a comparison of sizes alone would miss the change.
  bytes[0] = bytes[0] == 'x' ? 'y' : 'x';
  testing_support::graph_fixture::write_file(a_out, bytes);
  EXPECT_FALSE(runner.store().is_completed_for_input("a", "input-v1", {a_out}));
  // Readiness and reuse part here: a stays ready although its file has changed, while the check
  // against its input already fails.
  EXPECT_TRUE(*runner.store().node_is_ready("a"));
  EXPECT_FALSE(*runner.store().terminal_checkpoint_matches_input("a", "input-v1"));
  // Taken before the retirement, to show below that retiring a's artifact alters b's fingerprint.
  auto b_before = runner.store().effective_input_fingerprint("b", "input-v1");

  // Only the file of a was altered, so exactly one row is retired; those of b and c stay.
  EXPECT_EQ(*RunStore::reconcile_artifact_retention(store), 1u);
  auto view = RunStore::inspect_latest(store, RunStore::InspectionLayout::RunDocument);
  ASSERT_TRUE(view) << view.error();
  // Refers into `view`, which stays alive to the end of the test. Index 0 is a because retention
  // rows are ordered by node id.
  const auto& row = (*view)["artifactRetention"][0];
  EXPECT_EQ(row["node"], "a");
  // Copied by `auto`, not held by reference, because the inspection result it comes from is a
  // temporary.
  auto flat_row = RunStore::inspect_latest(store, RunStore::InspectionLayout::FlatView)->at("artifactRetention")[0];
  EXPECT_EQ(flat_row["nodeId"], "a");
  EXPECT_EQ(flat_row["retiredAt"], row["retiredAt"]);
  EXPECT_EQ(row["retained"], false);
  EXPECT_TRUE(row["retiredAt"].is_string());
  // The retired artifact no longer feeds its dependant's fingerprint or inputs.
  EXPECT_NE(runner.store().effective_input_fingerprint("b", "input-v1"), b_before);
  EXPECT_FALSE(*runner.store().terminal_checkpoint_matches_input("b", "input-v1"));
  EXPECT_TRUE(runner.store().input_artifacts({"a"})->empty());
  EXPECT_EQ(*RunStore::reconcile_artifact_retention(store), 0u) << "a second pass changes nothing";
  // Comparing the whole document also shows that the second pass did not renew retiredAt.
  EXPECT_EQ(RunStore::inspect_latest(store, RunStore::InspectionLayout::RunDocument)->dump(), view->dump());

  // The next drive runs the changed node and everything downstream again.
  ASSERT_TRUE(runner.run_to_completion(testing_support::graph_fixture::inputs(tmp.path), drive.executors()));
  // Each node gets a second attempt and the first ones stay as history, so a new attempt adds a
  // row instead of replacing the old one.
  EXPECT_EQ(attempts(store), (std::vector<std::string>{"a:1:completed", "b:1:completed", "c:1:completed",
                                                       "a:2:completed", "b:2:completed", "c:2:completed"}));
  // Six attempts, but only three retained artifacts: the earlier outputs no longer count as
  // retained.
  EXPECT_EQ(query(store, "select count(*) from artifacts where retained=1"), std::vector<std::string>{"3"});
}

// Uses one drive object for three runners on the same store, so its counts add up across them.
TEST(CompletedWorkReuse, HeadlessRerunFollowsTheSuppliedInput) {
  testing_support::graph_fixture::TempDir tmp;
  fs::path store = tmp.path / "node-pipeline.sqlite3";
  auto runner = start(store);
  testing_support::graph_fixture::Drive drive;
  ASSERT_TRUE(runner.run_to_completion(testing_support::graph_fixture::inputs(tmp.path, "v1"), drive.executors()));
  // Unchanged inputs: nothing runs again.
  auto again = start(store);
  ASSERT_TRUE(again.run_to_completion(testing_support::graph_fixture::inputs(tmp.path, "v1"), drive.executors()));
  // Three executions in total after two complete drives: the second one found everything done.
  EXPECT_EQ(drive.count("a") + drive.count("b") + drive.count("c"), 3);
  // Changed inputs: every binding runs again.
  auto changed = start(store);
  ASSERT_TRUE(changed.run_to_completion(testing_support::graph_fixture::inputs(tmp.path, "v2"), drive.executors()));
  // One execution with "v1" and one with "v2". The drive between them added none.
  EXPECT_EQ(drive.count("a"), 2);
  EXPECT_EQ(drive.count("b"), 2);
  EXPECT_EQ(drive.count("c"), 2);
  // The single row shows that the three starts shared one graph run instead of creating one each.
  EXPECT_EQ(query(store, "select status from graph_runs"), std::vector<std::string>{"completed"});
}

// Checks that adoption respects dependencies, is recorded once, and gives way to a later failure.
TEST(CompletedWorkReuse, AdoptionRecordsOutsideWorkOnce) {
  testing_support::graph_fixture::TempDir tmp;
  fs::path store = tmp.path / "s.sqlite3";
  auto runner = start(store);
  fs::path out = tmp.path / "a.json";
  // Adoption does not bypass the graph: b cannot be recorded while a has no completed work.
  EXPECT_EQ(runner.store().adopt_completed("b", "fp", {}).error().message(),
            "Pipeline node b cannot run before dependency a");
  testing_support::graph_fixture::write_file(out, R"({"ok":true})");
  ASSERT_TRUE(runner.store().adopt_completed("a", "fp", {out}));
  // The same call again succeeds through the early return; the attempt list below still holds a
  // single row.
  ASSERT_TRUE(runner.store().adopt_completed("a", "fp", {out}));
  EXPECT_EQ(attempts(store), std::vector<std::string>{"a:1:completed"});
  // Tells that the row came from adoption and not from an executor.
  EXPECT_EQ(query(store, "select metadata_json from node_runs"), std::vector<std::string>{R"({"adopted":true})"});
  auto loaded = runner.store().load_completed_json("a", "fp", out);
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)["ok"], true);
  // A newer failed attempt hides the older completed one.
  ASSERT_TRUE(runner.store().mark_failed("a", "fp", common::Error::failed("disk full")));
  EXPECT_FALSE(runner.store().is_completed_for_input("a", "fp", {out}));
}

// Puts many writers on one database file at once; an error from any thread, including a lock
// conflict, is collected and fails the test.
TEST(RunStoreConcurrency, ParallelShardsOnAttachedRunnersMeetNoBusyErrors) {
  testing_support::graph_fixture::TempDir tmp;
  fs::path store = tmp.path / "clip-production.sqlite3";
  GraphSpec g = testing_support::graph_fixture::three_node_graph();
  // Names the shard whose completion finishes the binding. No thread runs it, which the last
  // expectation depends on.
  g.nodes[0].completion_shard = "complete";
  auto owner = start(store, g);
  constexpr int kThreads = 8;
  constexpr int kShardsEach = 5;
  std::vector<std::string> errors;
  // Guards `errors`, the only object of the test that the threads modify together.
  std::mutex errors_mutex;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while threads run. The rest is captured
    // by reference, which holds because the threads are joined before those objects go away.
    threads.emplace_back([&, t] {
      // Each thread attaches a runner of its own, so they meet in the database and not in a shared
      // runner object.
      auto runner = GraphRunner::attach(store, testing_support::graph_fixture::registry());
      if (!runner) {
        std::lock_guard<std::mutex> lk(errors_mutex);
        errors.push_back(runner.error().message());
        return;
      }
      NodeServices node;
      ScriptServices services{
          {node},
          [](const NodeExecutionContext& ctx, const ScriptServices&) -> std::expected<NodeResult, common::Error> {
            return testing_support::graph_fixture::write_default_output(ctx);
          }};
      for (int s = 0; s < kShardsEach; ++s) {
        // Keys run from "a/clip-0-0" to "a/clip-7-4". No two are equal, so threads compete for the
        // store but not for a shard.
        auto r = runner->execute_node("a/clip-" + std::to_string(t) + "-" + std::to_string(s), "fp",
                                      testing_support::graph_fixture::SourceNode{}, services);
        if (!r) {
          std::lock_guard<std::mutex> lk(errors_mutex);
          errors.push_back(r.error().message());
        }
      }
    });
  }
  // After the joins no thread is left to write, so `errors` can be read without the lock.
  for (auto& th : threads) th.join();
  // The streamed part is evaluated only when the expectation fails, so front() is not called on an
  // empty vector.
  EXPECT_TRUE(errors.empty()) << errors.front();
  // 8 threads with 5 shards each make 40 completed rows; fewer would mean lost writes even if no
  // error was reported.
  EXPECT_EQ(query(store, "select count(*) from node_runs where status='completed'"),
            std::vector<std::string>{std::to_string(kThreads * kShardsEach)});
  EXPECT_EQ(query(store, "select count(*) from artifacts"),
            std::vector<std::string>{std::to_string(kThreads * kShardsEach)});
  EXPECT_FALSE(*owner.store().node_is_ready("a")) << "only the completion shard finishes the binding";
}

// Walks one store through its states in order: missing, empty, running, interrupted, resumed, and
// finally failed beside a newer completed run.
TEST(RunStoreByPath, InspectionAndRecoveryTable) {
  testing_support::graph_fixture::TempDir tmp;
  fs::path store = tmp.path / "node-pipeline.sqlite3";
  EXPECT_EQ(RunStore::inspect_latest(store, RunStore::InspectionLayout::RunDocument).error().message(),
            "Node pipeline database does not exist: " + store.string());
  // For the recovery calls a missing store means nothing to do and counts as success, whereas
  // inspection above reports it.
  EXPECT_TRUE(RunStore::mark_latest_failed(store, "x"));
  EXPECT_TRUE(RunStore::mark_latest_interrupted(store));
  EXPECT_EQ(*RunStore::reconcile_artifact_retention(store), 0u);
  EXPECT_FALSE(fs::exists(store)) << "nothing is created for a missing store";
  // SQLite accepts a zero-length file as an empty database. The schema is added on opening, so the
  // message is about missing runs and not about missing tables.
  testing_support::graph_fixture::write_file(store, "");
  EXPECT_EQ(RunStore::inspect_latest(store, RunStore::InspectionLayout::RunDocument).error().message(),
            "Node pipeline has no graph runs");

  auto runner = start(store);
  ASSERT_TRUE(runner.store().mark_running("a", "fp"));
  (void)query(store, "update node_runs set started_at=null");
  (void)query(store,
              "insert into node_runs(graph_run_id,node_id,node_version,shard_key,attempt,status,input_fingerprint,"
              "artifacts_json,metadata_json) values ('" +
                  runner.graph_run_id() + "','z','1','',1,'completed','f','not json','')");
  // By now the store has a's running row, with started_at cleared, and a hand-written completed
  // row for z with text that is not valid JSON in both JSON columns.
  auto view = RunStore::inspect_latest(store, RunStore::InspectionLayout::RunDocument);
  ASSERT_TRUE(view) << view.error();
  std::vector<std::string> keys;
  for (auto it = view->begin(); it != view->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"artifactRetention", "definition", "graphRun", "nodeCheckpoints", "nodeRuns"}));
  EXPECT_EQ((*view)["graphRun"]["status"], "running");
  EXPECT_EQ((*view)["definition"]["id"], "test_graph_v1");
  // A NULL time shows as null, while `error` is a plain text column and shows as an empty string.
  EXPECT_EQ((*view)["nodeRuns"][0]["finishedAt"], nullptr);
  EXPECT_EQ((*view)["nodeRuns"][0]["error"], "");
  // Row 1 is z, inserted after a. Its "not json" falls back to an empty array, and its empty
  // metadata text to an empty object.
  EXPECT_EQ((*view)["nodeRuns"][1]["artifacts"], nlohmann::ordered_json::array());
  EXPECT_EQ((*view)["nodeRuns"][1]["metadata"], nlohmann::ordered_json::object());
  // Only a has a checkpoint: z was written straight into node_runs.
  EXPECT_EQ((*view)["nodeCheckpoints"][0]["checkpoint"]["status"], "running");
  EXPECT_EQ((*view)["nodeRuns"][0]["node"], "a");
  EXPECT_EQ((*view)["nodeCheckpoints"][0]["node"], "a");

  // The flat view: the run's columns beside the rows, and rows that name "nodeId".
  auto flat = RunStore::inspect_latest(store, RunStore::InspectionLayout::FlatView);
  ASSERT_TRUE(flat) << flat.error();
  keys.clear();
  for (auto it = flat->begin(); it != flat->end(); ++it) keys.push_back(it.key());
  // The five keys of the nested form lose "graphRun" and gain the run's eight columns, twelve in
  // all, sorted together.
  EXPECT_EQ(keys, (std::vector<std::string>{"artifactRetention", "createdAt", "definition", "error", "externalJobId",
                                            "graphId", "graphRunId", "graphVersion", "nodeCheckpoints", "nodeRuns",
                                            "status", "updatedAt"}));
  // Both layouts must agree on each run column; only its place in the document differs.
  for (const char* column :
       {"createdAt", "error", "externalJobId", "graphId", "graphRunId", "graphVersion", "status", "updatedAt"})
    EXPECT_EQ((*flat)[column], (*view)["graphRun"][column]) << column;
  EXPECT_EQ((*flat)["definition"], (*view)["definition"]);
  EXPECT_EQ((*flat)["nodeRuns"][0]["nodeId"], "a");
  EXPECT_FALSE((*flat)["nodeRuns"][0].contains("node"));
  EXPECT_EQ((*flat)["nodeCheckpoints"][0]["nodeId"], "a");
  EXPECT_EQ((*flat)["nodeRuns"][1]["artifacts"], nlohmann::ordered_json::array());

  ASSERT_TRUE(RunStore::mark_latest_interrupted(store));
  // The filter leaves out z, which was completed and is not touched by the marking.
  EXPECT_EQ(query(store, "select status || '|' || error from node_runs where node_id='a'"),
            std::vector<std::string>{"interrupted|interrupted"});
  // The one checkpoint is compared as exact text, so this also fixes the sorted keys and the
  // compact form. The fingerprint is the effective one, not the supplied "fp".
  EXPECT_EQ(query(store, "select checkpoint_json from node_checkpoints"),
            std::vector<std::string>{R"({"artifacts":[],"attempt":1,"error":"interrupted","inputFingerprint":")" +
                                     *runner.store().effective_input_fingerprint("a", "fp") +
                                     R"(","status":"interrupted"})"});
  auto updated = query(store, "select updated_at from graph_runs");
  ASSERT_TRUE(RunStore::mark_latest_interrupted(store));
  EXPECT_EQ(query(store, "select updated_at from graph_runs"), updated) << "an interrupted run does not qualify again";

  // Marking failed picks the newest running run even when a newer one completed.
  auto resumed = start(store);
  ASSERT_TRUE(resumed.store().mark_running("a", "fp"));
  GraphSpec other = testing_support::graph_fixture::three_node_graph();
  other.id = "other_graph";
  // A different graph id gives a second run in the same store, created later than the first.
  auto newer = GraphRunner::start(store, other, testing_support::graph_fixture::registry(), "job-2", {.run = RunStart::ResumeLatest});
  ASSERT_TRUE(newer);
  (void)query(store, "update graph_runs set status='completed' where graph_id='other_graph'");
  // The newest run is completed by now, so the older one, which is still running, has to be
  // chosen.
  ASSERT_TRUE(RunStore::mark_latest_failed(store, "analysis failed"));
  EXPECT_EQ(query(store, "select graph_id || ':' || status || ':' || error from graph_runs order by created_at"),
            (std::vector<std::string>{"test_graph_v1:failed:analysis failed", "other_graph:completed:"}));
  // The former checkpoint is replaced as a whole: its attempt and fingerprint are gone, not merged
  // with the new text.
  EXPECT_EQ(query(store, "select checkpoint_json from node_checkpoints where node_id='a'"),
            std::vector<std::string>{R"({"error":"analysis failed","status":"failed"})"});
}

// Covers how a limit is read from a binding id, then three ways a drive can go: no executor, a
// node that skips itself, and an executor that does nothing.
TEST(HeadlessLoop, LimitsAndMissingExecutors) {
  struct Case {
    const char* id;
    std::expected<uint64_t, common::Error> expected;
  };
  // The number is what follows the last dot, or the whole id if it has none. One leading plus is
  // accepted, but a plus alone and a minus are invalid digits. 18446744073709551615 is the largest
  // 64-bit unsigned value; one more is reported as too large.
  std::vector<Case> cases = {
      {"candidate.refine.45", 45},
      {"candidate.refine.+45", 45},
      {"45", 45},
      {"candidate.refine.x45", std::unexpected(common::Error::invalid_input("invalid digit found in string"))},
      {"candidate.refine.", std::unexpected(common::Error::invalid_input("cannot parse integer from empty string"))},
      {"candidate.refine.+", std::unexpected(common::Error::invalid_input("invalid digit found in string"))},
      {"candidate.refine.-1", std::unexpected(common::Error::invalid_input("invalid digit found in string"))},
      {"candidate.refine.18446744073709551616",
       std::unexpected(common::Error::invalid_input("number too large to fit in target type"))},
      {"candidate.refine.18446744073709551615", 18446744073709551615ull},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_binding_limit(c.id), c.expected) << c.id;

  testing_support::graph_fixture::TempDir tmp;
  fs::path store = tmp.path / "s.sqlite3";
  auto runner = start(store);
  testing_support::graph_fixture::Drive drive;
  auto executors = drive.executors();
  // Leaves the graph with a node type that no executor handles, which the drive must report by
  // name.
  executors.erase("test.transform");
  EXPECT_EQ(runner.run_to_completion(testing_support::graph_fixture::inputs(tmp.path), executors).error().message(),
            "No headless executor for node type test.transform");
  // A node that skips itself leaves its binding finished and the loop goes on.
  drive.scripts["b"] = [](const NodeExecutionContext&,
                          const ScriptServices&) -> std::expected<NodeResult, common::Error> {
    // Returns no artifacts and a reason text, which is recorded as a skipped attempt.
    return NodeResult{{}, "nothing to transform", empty_json_object()};
  };
  ASSERT_TRUE(runner.run_to_completion(testing_support::graph_fixture::inputs(tmp.path), drive.executors()));
  // The skipped b still lets c run. Each node is at attempt 1, so the earlier failed drive used up
  // no attempt of b and a was not repeated.
  EXPECT_EQ(attempts(store), (std::vector<std::string>{"a:1:completed", "b:1:skipped", "c:1:completed"}));
  // An executor that returns before its binding is finished.
  testing_support::graph_fixture::TempDir tmp2;
  auto r2 = start(tmp2.path / "s.sqlite3");
  HeadlessExecutors lazy;
  // Reports success without executing anything. The loop must notice that the binding is still
  // unfinished, since otherwise it could offer the same node forever.
  lazy["test.source"] = [](const GraphRunner&, const NodeBinding&, const HeadlessInputs&,
                           NodeServices&) -> std::expected<void, common::Error> { return {}; };
  EXPECT_EQ(r2.run_to_completion(testing_support::graph_fixture::inputs(tmp2.path), lazy).error().message(),
            "Pipeline executor returned before node a reached a terminal state");
}

// Every row of the inspection names each of its table's columns, in either layout.
TEST(RunStoreByPath, InspectionRowsNameEveryColumn) {
  testing_support::graph_fixture::TempDir tmp;
  fs::path store = tmp.path / "node-pipeline.sqlite3";
  auto runner = start(store);
  testing_support::graph_fixture::Drive drive;
  ASSERT_TRUE(runner.run_to_completion(testing_support::graph_fixture::inputs(tmp.path), drive.executors()));
  struct Case {
    RunStore::InspectionLayout layout;
    std::string binding;
  } layouts[] = {{RunStore::InspectionLayout::RunDocument, "node"}, {RunStore::InspectionLayout::FlatView, "nodeId"}};
  // Runs the same checks for both layouts; only the key that names the binding differs.
  for (const Case& c : layouts) {
    auto view = RunStore::inspect_latest(store, c.layout);
    ASSERT_TRUE(view) << view.error();
    // Collects the keys of a table's first row in document order. at() throws if the member or the
    // row is missing, so an empty table fails the test instead of passing unnoticed.
    auto keys = [&](const char* member) {
      std::vector<std::string> out;
      const auto& row = view->at(member).at(0);
      for (auto it = row.begin(); it != row.end(); ++it) out.push_back(it.key());
      return out;
    };
    // Lets the expected lists below be written in any order. The keys from the inspection are not
    // sorted here, so the comparison also demands that they arrive sorted.
    auto sorted = [](std::vector<std::string> v) {
      std::sort(v.begin(), v.end());
      return v;
    };
    EXPECT_EQ(keys("nodeRuns"), sorted({c.binding, "nodeVersion", "shardKey", "attempt", "status", "inputFingerprint",
                                        "artifacts", "metadata", "startedAt", "finishedAt", "error"}));
    EXPECT_EQ(keys("artifactRetention"),
              sorted({c.binding, "shardKey", "artifactIndex", "path", "retained", "retiredAt"}));
    EXPECT_EQ(keys("nodeCheckpoints"), sorted({c.binding, "shardKey", "checkpoint", "updatedAt"}));
    const auto& run = view->at("nodeRuns").at(0);
    EXPECT_EQ(run.at("attempt"), 1);
    EXPECT_TRUE(run.at("artifacts").is_array());
    EXPECT_TRUE(run.at("startedAt").is_string());
    // An artifact still retained has no retirement time, and the flag column shows as a JSON
    // boolean instead of 1.
    EXPECT_EQ(view->at("artifactRetention").at(0).at("retained"), true);
    EXPECT_EQ(view->at("artifactRetention").at(0).at("retiredAt"), nullptr);
    EXPECT_EQ(view->at("nodeCheckpoints").at(0).at("checkpoint").at("status"), "completed");
  }
}
