/*
 * Runs single nodes and whole graphs through the runner against a new SQLite store in a temporary
 * directory, then compares the returned result with the rows read back by plain SQL. Node bodies
 * are small scripts, so a test can make one fail, throw, skip, sleep or damage the store at a
 * chosen moment. The fixture graph has nodes a, b and c, where c needs b, so tests that reach a
 * later node run the earlier ones first. The resume test restarts this same test binary as a
 * child, passes it the workspace through an environment variable, and learns from a marker file
 * when to kill it.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdlib>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "pipeline/graph/runner.hpp"
#include "runtime/task_pause.hpp"
#include "testing/graph_fixture.hpp"

using namespace pipeline::graph;
using testing_support::graph_fixture::query;
using testing_support::graph_fixture::ScriptServices;
using testing_support::graph_fixture::start;
namespace fs = std::filesystem;

namespace {

using Outcome = std::expected<NodeResult, common::Error>;

}  // namespace

// Each case runs node a once and checks three things that must agree: the returned error, the
// status of the node run and the status of the graph run. A failed or interrupted node gives the
// graph run the same status, while a skipped or completed one leaves it running because b and c
// are still to come.
TEST(NodeExecution, OutcomesAreRecordedByErrorKind) {
  struct Case {
    const char* name;
    testing_support::graph_fixture::Script script;
    std::string error;       // empty: success
    std::string status;      // latest node run of "a"
    std::string run_status;  // graph run
  };
  // The error is captured by value because the script runs long after fail_with has returned.
  auto fail_with = [](common::Error e) -> testing_support::graph_fixture::Script {
    return [e](const NodeExecutionContext&, const ScriptServices&) -> Outcome { return std::unexpected(e); };
  };
  std::vector<Case> cases = {
      {"plain failure", fail_with(common::Error::failed("disk full")), "disk full", "failed", "failed"},
      {"cancelled", fail_with(common::Error::cancelled("  CANCELLED ")), "  CANCELLED ", "interrupted", "interrupted"},
      // The kind decides, whatever the text says.
      {"reworded cancellation", fail_with(common::Error::cancelled("Stopped on request")), "Stopped on request",
       "interrupted", "interrupted"},
      {"reworded pause", fail_with(common::Error::paused("Waiting for Continue")), "Waiting for Continue",
       "interrupted", "interrupted"},
      {"failure that reads like a cancellation", fail_with(common::Error::failed("cancelled")), "cancelled", "failed",
       "failed"},
      {"panic without text", [](const NodeExecutionContext&, const ScriptServices&) -> Outcome { throw 42; },
       "Pipeline node a panicked: unknown panic payload", "failed", "failed"},
      {"panic with text",
       [](const NodeExecutionContext&, const ScriptServices&) -> Outcome {
         throw std::runtime_error("index out of range");
       },
       "Pipeline node a panicked: index out of range", "failed", "failed"},
      {"missing output",
       [](const NodeExecutionContext& ctx, const ScriptServices&) -> Outcome {
         // The file is named as an output but not written, so the node's own success is turned
         // into a failure.
         return NodeResult{{ctx.workspace / "never.txt"}, std::nullopt, empty_json_object()};
       },
       "Node a did not create artifact: ", "failed", "failed"},
      {"skip ignores outputs",
       [](const NodeExecutionContext& ctx, const ScriptServices&) -> Outcome {
         // The same absent file is harmless here: the second field holds a skip reason, and a
         // skipped node's outputs are not checked for existence.
         return NodeResult{{ctx.workspace / "never.txt"}, "nothing to scan", empty_json_object()};
       },
       "", "skipped", "running"},
      {"no outputs", [](const NodeExecutionContext&, const ScriptServices&) -> Outcome { return NodeResult{}; }, "",
       "completed", "running"},
  };
  for (auto& c : cases) {
    // A new store for each case keeps the queries below to one row, so they can compare against a
    // one-element vector.
    testing_support::graph_fixture::TempDir tmp;
    fs::path store = tmp.path / "s.sqlite3";
    auto runner = start(store);
    NodeServices node;
    ScriptServices services{{node}, c.script};
    auto r = runner.execute_node("a", "fp", testing_support::graph_fixture::SourceNode{}, services);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.name;
      // Only the start is compared, because the missing-output message goes on after its colon and
      // the temporary path differs from run to run.
      EXPECT_TRUE(r.error().message().starts_with(c.error)) << c.name << ": " << r.error();
    }
    EXPECT_EQ(query(store, "select status from node_runs where node_id='a'"), std::vector<std::string>{c.status})
        << c.name;
    EXPECT_EQ(query(store, "select status from graph_runs"), std::vector<std::string>{c.run_status}) << c.name;
    if (c.status == "skipped") {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->outputs.size(), 1u) << "the result keeps what the node returned";
      // A skipped node counts as ready, just as a completed one does, so its dependants can go
      // ahead.
      EXPECT_TRUE(*runner.store().node_is_ready("a"));
    }
    if (c.status == "completed") {
      // A node without outputs is stored with an empty JSON array, not with null or an empty
      // string.
      EXPECT_EQ(query(store, "select artifacts_json from node_runs"), std::vector<std::string>{"[]"});
    }
  }
}

TEST(NodeExecution, PausedProcessingIsRecordedAsInterrupted) {
  testing_support::graph_fixture::TempDir tmp;
  fs::path store = tmp.path / "s.sqlite3";
  auto runner = start(store);
  NodeServices node;
  ScriptServices services{{node}, [](const NodeExecutionContext&, const ScriptServices&) -> Outcome {
                            return std::unexpected(common::Error::paused(std::string(runtime::kProcessingPaused)));
                          }};
  auto r = runner.execute_node("a", "fp", testing_support::graph_fixture::SourceNode{}, services);
  ASSERT_FALSE(r);
  // Status and error are joined in SQL so that one string per row checks both.
  EXPECT_EQ(query(store, "select status || '|' || error from node_runs"),
            std::vector<std::string>{"interrupted|" + std::string(runtime::kProcessingPaused)});
}

// A refused call must fail before a row is inserted, so that it uses up no attempt number and
// leaves no status behind. The script would succeed if it were reached, which means the errors
// come from the checks made ahead of it.
TEST(NodeExecution, RefusalsRecordNothing) {
  testing_support::graph_fixture::TempDir tmp;
  fs::path store = tmp.path / "s.sqlite3";
  GraphSpec g = testing_support::graph_fixture::three_node_graph();
  auto runner = start(store, g);
  NodeServices node;
  ScriptServices services{{node}, [](const NodeExecutionContext& ctx, const ScriptServices&) -> Outcome {
                            return testing_support::graph_fixture::write_default_output(ctx);
                          }};
  struct Case {
    const char* key;
    bool sink_kind;
    common::Error error;
  };
  // The cases also fix the order of the checks. Node b is given the wrong type while its
  // dependency a has not run either, and the type error wins. Node c has the right type and so
  // gets as far as the dependency check.
  std::vector<Case> cases = {
      {"a", true,
       common::Error::invalid_input("Pipeline node a expects implementation test.source, received test.sink")},
      {"q", false, common::Error::not_found("Pipeline node is not part of test_graph_v1: q")},
      {"b", false,
       common::Error::invalid_input("Pipeline node b expects implementation test.transform, received test.source")},
      {"c", true, common::Error::failed("Pipeline node c cannot run before dependency b")},
  };
  for (const auto& c : cases) {
    auto r = c.sink_kind ? runner.execute_node(c.key, "fp", testing_support::graph_fixture::SinkNode{}, services)
                         : runner.execute_node(c.key, "fp", testing_support::graph_fixture::SourceNode{}, services);
    ASSERT_FALSE(r) << c.key;
    EXPECT_EQ(r.error(), c.error) << c.key;
  }
  // One count after the loop covers all the refusals, since they share this store.
  EXPECT_EQ(query(store, "select count(*) from node_runs"), std::vector<std::string>{"0"});
}

TEST(NodeExecution, CompletionShardReportsItsProgressRange) {
  testing_support::graph_fixture::TempDir tmp;
  GraphSpec g = testing_support::graph_fixture::three_node_graph();
  // The weights add up to 4, so a covers 0 to 0.25, b covers 0.25 to 0.75 and c covers 0.75 to 1.
  // For b that is a base of 1/4 and a span of 2/4.
  g.nodes[0].progress_weight = 1;
  g.nodes[1].progress_weight = 2;
  g.nodes[2].progress_weight = 1;
  g.nodes[1].completion_shard = "complete";
  auto runner = start(tmp.path / "s.sqlite3", g);
  std::vector<std::pair<std::string, double>> reports;
  NodeServices node;
  // The services object refers to this node rather than copying it. That is why the sink and range
  // can be changed between calls, and why the range set by execute_node can be read back from node
  // below.
  node.progress_sink = [&](const std::string& m, double f) -> std::expected<void, common::Error> {
    reports.emplace_back(m, f);
    return {};
  };
  auto script = [](const NodeExecutionContext& ctx, const ScriptServices& s) -> Outcome {
    (void)s.report_progress("half", 0.5);
    return testing_support::graph_fixture::write_default_output(ctx);
  };
  ScriptServices services{{node}, script};
  ASSERT_TRUE(runner.execute_node("a", "fp", testing_support::graph_fixture::SourceNode{}, services));
  // Drops what a reported, so that the comparisons below see b's reports alone.
  reports.clear();
  // A shard other than the completion shard leaves the range alone and reports nothing itself.
  node.progress_base = 0.0;
  node.progress_span = 1.0;
  ASSERT_TRUE(runner.execute_node("b/clip-1", "fp", testing_support::graph_fixture::TransformNode{}, services));
  EXPECT_EQ(reports, (std::vector<std::pair<std::string, double>>{{"half", 0.5}}));
  // The report alone cannot show that the range was left alone: "half" lands on 0.5 both with 0 +
  // 0.5 * 1 and with b's own 0.25 + 0.5 * 0.5. The base tells the two apart.
  EXPECT_EQ(node.progress_base, 0.0);
  reports.clear();
  ASSERT_TRUE(runner.execute_node("b/complete", "fp", testing_support::graph_fixture::TransformNode{}, services));
  // The completion shard brackets the script's report with one at each end of b's range: 0.25 + 0
  // * 0.5, then 0.25 + 0.5 * 0.5, then 0.25 + 1 * 0.5.
  EXPECT_EQ(reports,
            (std::vector<std::pair<std::string, double>>{{"Running b", 0.25}, {"half", 0.5}, {"Completed b", 0.75}}));
  EXPECT_EQ(node.progress_base, 0.25);
  EXPECT_EQ(node.progress_span, 0.5);

  // A failing "Completed" report is returned, and the node stays completed.
  node.progress_sink = [](const std::string& m, double) -> std::expected<void, common::Error> {
    // Reports made before completion still succeed, so the node does its work and only the last
    // report fails.
    if (m.starts_with("Completed")) return std::unexpected(common::Error::failed("window closed"));
    return {};
  };
  auto r = runner.execute_node("c", "fp", testing_support::graph_fixture::SinkNode{}, services);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), common::Error::failed("window closed"));
  EXPECT_TRUE(*runner.store().node_is_ready("c"));
}

// When a node fails and that failure cannot be stored either, the caller must get both reasons,
// with the node's own first.
TEST(NodeExecution, PersistenceFailureIsAppendedToTheError) {
  testing_support::graph_fixture::TempDir tmp;
  fs::path store = tmp.path / "s.sqlite3";
  auto runner = start(store);
  NodeServices node;
  ScriptServices services{{node}, [&](const NodeExecutionContext&, const ScriptServices&) -> Outcome {
                            // The store loses its checkpoint table while the node runs.
                            (void)query(store, "drop table node_checkpoints");
                            return std::unexpected(common::Error::failed("disk full"));
                          }};
  auto r = runner.execute_node("a", "fp", testing_support::graph_fixture::SourceNode{}, services);
  ASSERT_FALSE(r);
  // Whole errors are compared, so the storage problem may lengthen the text but must not change
  // the kind of the node's error.
  EXPECT_EQ(r.error(),
            common::Error::failed("disk full; failed to persist node failure: no such table: node_checkpoints"));
}

// ---- resume after the process is killed ----------------------------------------------------

// Runs in a child process started by the test below; skipped in a normal run.
TEST(GraphKillChild, RunsUntilKilled) {
  const char* workspace = std::getenv("KESTROVA_GRAPH_KILL_WORKSPACE");
  if (!workspace) GTEST_SKIP() << "child half of the SIGKILL test";
  fs::path ws(workspace);
  auto runner = start(ws / "node-pipeline.sqlite3");
  testing_support::graph_fixture::Drive drive;
  // Only b is replaced; a runs as the fixture normally runs it and is complete before b starts.
  drive.scripts["b"] = [ws](const NodeExecutionContext& ctx, const ScriptServices&) -> Outcome {
    // Written from inside the node, so once the file exists b's run is already recorded as
    // running. The parent polls for this file.
    testing_support::graph_fixture::write_file(ws / "b-started", std::to_string(ctx.attempt));
    // Long enough for the parent to notice the marker and kill the process. If it does not, b
    // fails and the child ends by itself, so the parent's loop still finishes.
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return std::unexpected(common::Error::failed("not killed"));
  };
  auto r = runner.run_to_completion(testing_support::graph_fixture::inputs(ws), drive.executors());
  FAIL() << "the parent should have killed this process";
}

// Kills a real process in the middle of node b, since SIGKILL gives it no chance to tidy up or
// record anything. The store must then hold enough to reuse a, retry b as a second attempt and go
// on to c.
TEST(GraphResume, KilledInsideTheSecondNodeResumesWithTheFirstReused) {
  testing_support::graph_fixture::TempDir tmp;
  fs::path store = tmp.path / "node-pipeline.sqlite3";
  // Set before the fork so that the child inherits it through exec.
  setenv("KESTROVA_GRAPH_KILL_WORKSPACE", tmp.path.c_str(), 1);
  pid_t child = fork();
  if (child == 0) {
    // Starting the binary afresh gives the child its own runner and database connection instead of
    // copies of the parent's state. The filter limits it to the one test that waits to be killed.
    execl("/proc/self/exe", "app_tests", "--gtest_filter=GraphKillChild.RunsUntilKilled", static_cast<char*>(nullptr));
    // Reached only if exec fails. _exit skips exit handlers and the flushing of buffers copied
    // from the parent, which would repeat its output.
    _exit(127);
  }
  // Cleared again so that the child test, if run later in this process, skips itself.
  unsetenv("KESTROVA_GRAPH_KILL_WORKSPACE");
  // Must come before the calls that use the pid: with -1, kill would signal every process it may
  // reach.
  ASSERT_GE(child, 0);
  // However slow the machine, the child reaches node b or ends by itself (its node sleeps 60 s).
  bool started = false;
  bool ended = false;
  int status = 0;
  while (!started && !ended) {
    started = fs::exists(tmp.path / "b-started");
    // Not polled once the marker has been seen, so a child that got that far is left for the kill
    // and wait below. A child reaped here sets ended, and its pid is not used again.
    ended = !started && waitpid(child, &status, WNOHANG) == child;
    if (!started && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!ended) {
    kill(child, SIGKILL);
    // Waits for the death to be complete, so that nothing else is writing to the store when it is
    // read, and fills in status for the check below.
    waitpid(child, &status, 0);
  }
  ASSERT_TRUE(started) << "the child never reached node b";
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // Row order is the order in which the runs began. Node b still says running because nobody was
  // left to change it.
  EXPECT_EQ(query(store, "select node_id || ':' || attempt || ':' || status from node_runs order by rowid"),
            (std::vector<std::string>{"a:1:completed", "b:1:running"}));

  // Recovery at start-up, then the same job is started again.
  ASSERT_TRUE(RunStore::mark_latest_interrupted(store));
  EXPECT_EQ(query(store, "select status from graph_runs"), std::vector<std::string>{"interrupted"});
  auto runner = start(store);
  testing_support::graph_fixture::Drive drive;
  ASSERT_TRUE(runner.run_to_completion(testing_support::graph_fixture::inputs(tmp.path), drive.executors()));
  // The finished checkpoint of a still matches the same inputs, so its executor is not called.
  EXPECT_EQ(drive.count("a"), 0);
  EXPECT_EQ(drive.count("b"), 1);
  // The interrupted attempt stays as history, and the retry gets a new row with attempt 2.
  EXPECT_EQ(query(store, "select node_id || ':' || attempt || ':' || status from node_runs order by rowid"),
            (std::vector<std::string>{"a:1:completed", "b:1:interrupted", "b:2:completed", "c:1:completed"}));
  EXPECT_EQ(query(store, "select status from graph_runs"), std::vector<std::string>{"completed"});
  // Write-ahead logging is stored in the database file itself, so a separate sqlite3 process can
  // see it. The sqlite3 command-line tool must be installed for this check.
  FILE* p = popen(("sqlite3 '" + store.string() + "' 'pragma journal_mode'").c_str(), "r");
  char buf[32] = {};
  ASSERT_NE(p, nullptr);
  ASSERT_NE(fgets(buf, sizeof buf, p), nullptr);
  pclose(p);
  // fgets keeps the line end, hence the newline in the expected text.
  EXPECT_STREQ(buf, "wal\n");
}

// Readiness can be asked for all bindings at once or for one, and both ways must give the same
// answer at each stage: before any run, after success, after an output is lost and after a failed
// retry.
TEST(NodeExecution, ReadinessOfAllBindingsAgreesWithEachBinding) {
  testing_support::graph_fixture::TempDir tmp;
  auto runner = start(tmp.path / "s.sqlite3");
  NodeServices node;
  // Outputs go straight into the temporary directory, where b.txt is removed later.
  node.work_dir = tmp.path;
  // A failed ASSERT in here leaves only the lambda, so the test goes on with its later stages.
  auto agree = [&](const char* when) {
    auto all = runner.store().readiness();
    ASSERT_TRUE(all) << all.error();
    for (const auto& b : runner.graph().nodes) {
      auto one = runner.store().node_is_ready(b.id);
      ASSERT_TRUE(one);
      EXPECT_EQ(all->at(b.id), *one) << when << ": " << b.id;
    }
  };
  agree("nothing ran");
  ScriptServices ok{{node}, [](const NodeExecutionContext& ctx, const ScriptServices&) -> Outcome {
                      return testing_support::graph_fixture::write_default_output(ctx);
                    }};
  ASSERT_TRUE(runner.execute_node("a", "fp", testing_support::graph_fixture::SourceNode{}, ok));
  ASSERT_TRUE(runner.execute_node("b", "fp", testing_support::graph_fixture::TransformNode{}, ok));
  agree("two completed");
  // Agreement alone would also hold if both ways were wrong, so the expected value is checked as
  // well.
  EXPECT_TRUE(runner.store().readiness()->at("b"));
  fs::remove(tmp.path / "b.txt");  // a recorded output that is gone
  agree("an output removed");
  EXPECT_FALSE(runner.store().readiness()->at("b"));
  ScriptServices failing{{node}, [](const NodeExecutionContext&, const ScriptServices&) -> Outcome {
                           return std::unexpected(common::Error::failed("boom"));
                         }};
  EXPECT_FALSE(runner.execute_node("b", "fp", testing_support::graph_fixture::TransformNode{}, failing));
  agree("latest attempt failed");
  // Node a is complete, yet naming it as invalidated makes it the next to run, ahead of b, whose
  // latest attempt failed.
  auto next = runner.store().next_scheduled_node_with_invalidation(std::string("a"));
  // Two levels are checked: the lookup worked, and it found a node.
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->id, "a");
}
