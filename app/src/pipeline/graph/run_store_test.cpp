/*
 * Drives the run store and the graph runner against real SQLite files in temporary directories and
 * checks what they return as well as the rows they leave behind. A typical case starts a run
 * through the fixture, changes state through store(), then reads the tables with query(), which
 * opens the file by path and so sees what was actually written. Statements within a test build on
 * each other: attempt numbers, run statuses and finished bindings carry over from one step to the
 * next, so moving or removing a call changes what later lines expect. Error messages are compared
 * word for word.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <thread>

#include "common/sqlite/sqlite.hpp"
#include "pipeline/graph/runner.hpp"
#include "testing/graph_fixture.hpp"

using namespace pipeline::graph;
using testing_support::graph_fixture::query;
using testing_support::graph_fixture::start;
namespace fs = std::filesystem;

namespace {

// Collects standard output alone, including the trailing newline; the exit status from pclose is
// dropped. A command that cannot be started and one that prints nothing both give an empty string.
std::string shell_output(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  // fgets stores at most 255 characters plus the terminator, so longer lines arrive in pieces and
  // are joined again by the append.
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

}  // namespace

TEST(RunStoreSchema, TimestampsAndSchemaUpgrade) {
  using namespace std::chrono;
  // A system_clock with ticks coarser than a nanosecond would lose digits in the duration_cast,
  // and the case ending in 7 ns could not hold.
  auto at = [](int64_t ns) {
    return format_timestamp(system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(ns))));
  };
  // The fraction takes the shortest of four forms: none, then 3, 6 or 9 digits. So 120'000'000 ns
  // prints as .120, 123'000 ns as .000123 and 7 ns as .000000007.
  EXPECT_EQ(at(1'765'800'000'000'000'000), "2025-12-15T12:00:00+00:00");
  EXPECT_EQ(at(1'765'800'000'120'000'000), "2025-12-15T12:00:00.120+00:00");
  EXPECT_EQ(at(1'765'800'000'000'123'000), "2025-12-15T12:00:00.000123+00:00");
  EXPECT_EQ(at(1'765'800'000'000'000'007), "2025-12-15T12:00:00.000000007+00:00");

  testing_support::graph_fixture::TempDir tmp;
  fs::path store = tmp.path / "old.sqlite3";
  {
    // The inner block ends the connection's scope before the file is read again through other
    // connections below.
    auto db = common::sqlite::Connection::open(store, std::chrono::milliseconds(5000));
    ASSERT_TRUE(db);
    // This table has no retained or retired_at column. The row is inserted before the upgrade, so
    // the test also covers what existing data gets for the added columns.
    ASSERT_TRUE(db->exec(
        "create table artifacts (graph_run_id text not null, node_id text not null, shard_key text not null default '',"
        " artifact_index integer not null, artifact_type text not null, schema_version text not null, path text not "
        "null, sha256 text not null, size_bytes integer not null, producer_version text not null,"
        " primary key (graph_run_id, node_id, shard_key, artifact_index));"
        "insert into artifacts values ('r','n','',0,'t','1.0','/p','h',1,'1');"));
    ASSERT_TRUE(init_schema(*db));
    ASSERT_TRUE(init_schema(*db)) << "a second schema step changes nothing";
  }
  // The old row must come out as retained 1 with retired_at null; coalesce turns the null into
  // text, since a null operand would make the whole concatenation null.
  EXPECT_EQ(query(store, "select retained || ',' || coalesce(retired_at,'null') from artifacts"),
            std::vector<std::string>{"1,null"});
  EXPECT_EQ(query(store, "select count(*) from sqlite_master where type='table'"), std::vector<std::string>{"4"});
  // WAL mode is stored in the database file, so a separate process can confirm it. This needs the
  // sqlite3 command on the PATH; without it the output is empty and the comparison fails.
  EXPECT_EQ(shell_output("sqlite3 '" + store.string() + "' 'pragma journal_mode'"), "wal\n");
}

TEST(RunStoreStart, ResumesMatchingRunsAndAttachesToTheNewestUnfinished) {
  testing_support::graph_fixture::TempDir tmp;
  // The directory "nested" is not created here, so starting a run must also work when the parent
  // of the store is absent.
  fs::path store = tmp.path / "nested" / "node-pipeline.sqlite3";
  auto first = start(store);
  EXPECT_EQ(first.graph_run_id().size(), 36u);
  EXPECT_EQ(query(store, "select created_at = updated_at from graph_runs"), std::vector<std::string>{"1"});

  ASSERT_TRUE(RunStore::mark_latest_interrupted(store));
  auto created = query(store, "select created_at from graph_runs");
  // Resuming keeps the run id and created_at, sets the status back to running and leaves error as
  // an empty string. A null error would turn the concatenated row into null, so the expected text
  // rules that out too.
  auto resumed = start(store);
  EXPECT_EQ(resumed.graph_run_id(), first.graph_run_id());
  EXPECT_EQ(query(store, "select status || '|' || error || '|' || created_at from graph_runs"),
            std::vector<std::string>{"running||" + created[0]});

  // A different graph version does not match the recorded run, so it gets a run of its own.
  GraphSpec v2 = testing_support::graph_fixture::three_node_graph();
  v2.version = "2";
  EXPECT_NE(start(store, v2).graph_run_id(), first.graph_run_id());
  // Fresh creates a new run although a matching one exists. From here the store holds two version
  // 1 runs and one version 2 run.
  EXPECT_NE(start(store, testing_support::graph_fixture::three_node_graph(), "job-1", RunStart::Fresh).graph_run_id(),
            first.graph_run_id());
  auto fresh_id =
      query(store, "select graph_run_id from graph_runs where graph_version='1' order by created_at desc limit 1")[0];
  EXPECT_EQ(start(store).graph_run_id(), fresh_id) << "the newest matching run is resumed";

  // Completed runs: admitted by a start that resumes them, refused without the flag.
  testing_support::graph_fixture::TempDir tmp2;
  // A second store keeps the unfinished runs above out of the completed-run cases.
  fs::path s2 = tmp2.path / "clip-production.sqlite3";
  auto done = start(s2);
  testing_support::graph_fixture::Drive drive;
  ASSERT_TRUE(done.run_to_completion(testing_support::graph_fixture::inputs(tmp2.path), drive.executors()));
  auto again = GraphRunner::start(s2, testing_support::graph_fixture::three_node_graph(), testing_support::graph_fixture::registry(), "job-1",
                                  {.run = RunStart::ResumeLatest, .completed = CompletedRuns::Resume});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->graph_run_id(), done.graph_run_id());
  // Completes the run once more after the resume, so that the next start meets a completed run and
  // not one it could resume as unfinished.
  ASSERT_TRUE(again->store().mark_graph_completed());
  auto other = GraphRunner::start(s2, testing_support::graph_fixture::three_node_graph(), testing_support::graph_fixture::registry(), "job-1",
                                  {.run = RunStart::ResumeLatest, .completed = CompletedRuns::StartAnew});
  ASSERT_TRUE(other);
  EXPECT_NE(other->graph_run_id(), done.graph_run_id());

  // Attach: the newest unfinished run of any job; none gives the fixed text.
  auto attached = GraphRunner::attach(s2, testing_support::graph_fixture::registry());
  ASSERT_TRUE(attached) << attached.error();
  EXPECT_EQ(attached->graph_run_id(), other->graph_run_id());
  // attach is given no graph, so this equality shows that the graph was restored from the store.
  EXPECT_EQ(attached->graph(), testing_support::graph_fixture::three_node_graph());
  testing_support::graph_fixture::TempDir tmp3;
  // A failed attach still leaves a store with its four tables, unlike the refused start below,
  // which must not create the file at all.
  auto none = GraphRunner::attach(tmp3.path / "empty.sqlite3", testing_support::graph_fixture::registry());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "No active node graph run: Query returned no rows");
  EXPECT_EQ(query(tmp3.path / "empty.sqlite3", "select count(*) from sqlite_master where type='table'"),
            std::vector<std::string>{"4"});

  // Refusals before anything is written.
  GraphSpec bad = testing_support::graph_fixture::three_node_graph();
  // The version in the binding differs from the registered one, which start must detect before it
  // opens the store.
  bad.nodes[1].version = "9";
  auto refused =
      GraphRunner::start(tmp3.path / "x.sqlite3", bad, testing_support::graph_fixture::registry(), "j", {.run = RunStart::ResumeLatest});
  EXPECT_EQ(refused.error().message(), "Pipeline node b uses version 9, but test.transform is registered at version 1");
  EXPECT_FALSE(fs::exists(tmp3.path / "x.sqlite3"));
}

TEST(RunStoreScheduling, AdmissionTable) {
  // The key is split at the first slash, so "precision/clip/3" has the shard "clip/3". A trailing
  // slash gives the same empty shard as no slash.
  EXPECT_EQ(node_identity("precision/clip/3"), (std::pair<std::string, std::string>{"precision", "clip/3"}));
  EXPECT_EQ(node_identity("precision"), (std::pair<std::string, std::string>{"precision", ""}));
  EXPECT_EQ(node_identity("precision/"), (std::pair<std::string, std::string>{"precision", ""}));

  testing_support::graph_fixture::TempDir tmp;
  GraphSpec g = testing_support::graph_fixture::three_node_graph();
  // Binding x has no dependencies and stands last, after a, b and c. It could run at once, but
  // graph order puts a first.
  g.nodes.push_back(testing_support::graph_fixture::source_definition().bind_as("x", {}));
  auto runner = start(tmp.path / "s.sqlite3", g);
  struct Case {
    const char* key;
    std::string expected;
  };
  // Each case stops at a different check: b at its unfinished dependency, x at graph order because
  // a is next, and zz at the lookup in the graph.
  std::vector<Case> before = {
      {"b", "Pipeline node b cannot run before dependency a"},
      {"x", "Pipeline graph test_graph_v1 scheduled a, but x was requested"},
      {"zz", "Pipeline node is not part of test_graph_v1: zz"},
  };
  for (const auto& c : before)
    EXPECT_EQ(runner.store().ensure_scheduled(c.key, "fp").error().message(), c.expected) << c.key;
  // Admission records nothing, so a is still unfinished when the fingerprint of b is requested
  // next.
  EXPECT_TRUE(runner.store().ensure_scheduled("a", "fp"));
  EXPECT_EQ(runner.store().effective_input_fingerprint("b", "fp").error().message(),
            "Pipeline node b cannot resolve incomplete dependency a");

  testing_support::graph_fixture::Drive drive;
  ASSERT_TRUE(runner.run_to_completion(testing_support::graph_fixture::inputs(tmp.path, "fp"), drive.executors()));
  // Everything is finished and "fp" matches the recorded input, so nothing is invalidated and no
  // binding is left to schedule.
  EXPECT_EQ(runner.store().ensure_scheduled("a", "fp").error().message(),
            "Pipeline graph test_graph_v1 has no runnable node, but a was requested");
  // A changed supplied fingerprint reschedules a finished binding, and so does a caller that
  // refused its result.
  EXPECT_TRUE(runner.store().ensure_scheduled("a", "fp-2"));
  // The admission of a with "fp-2" wrote no attempt, so a still counts as finished here and b
  // passes its dependency check.
  EXPECT_TRUE(runner.store().ensure_scheduled("b", "fp", Admission::RerunFinished));
  EXPECT_TRUE(runner.store().ensure_scheduled("b/1", "fp", Admission::RerunFinished));
  // The shard is not part of the fingerprint, so two shards of one binding with the same supplied
  // value agree.
  EXPECT_EQ(runner.store().effective_input_fingerprint("b/1", "fp"),
            runner.store().effective_input_fingerprint("b/2", "fp"));
}

TEST(RunStoreScheduling, ProgressRangesFollowWeights) {
  testing_support::graph_fixture::TempDir tmp;
  GraphSpec g = testing_support::graph_fixture::three_node_graph();
  g.nodes[0].progress_weight = 1;
  g.nodes[1].progress_weight = 3;
  g.nodes[2].progress_weight = 0;
  auto runner = start(tmp.path / "s.sqlite3", g);
  ASSERT_TRUE(runner.store().mark_skipped("a", "fp", "not needed"));
  // The pair is a start and a width, not a start and an end. The weights add up to 4 and the
  // skipped a counts as done, so b starts at 1/4 and spans 3/4.
  EXPECT_EQ(runner.store().node_progress_range("b"), (std::pair<double, double>{0.25, 0.75}));
  // Binding b is not finished, so c also starts at 1/4, and its weight of 0 gives it no width.
  EXPECT_EQ(runner.store().node_progress_range("c"), (std::pair<double, double>{0.25, 0.0}));
  // The skipped dependency contributes no artifacts and an empty hash list.
  EXPECT_EQ(runner.store().input_artifacts({"a"})->size(), 0u);

  // With a total weight of 0 the range must be plain zeros and not the NaN of 0/0.
  GraphSpec zero = testing_support::graph_fixture::three_node_graph();
  for (auto& b : zero.nodes) b.progress_weight = 0;
  auto r2 = start(tmp.path / "z.sqlite3", zero);
  EXPECT_EQ(r2.store().node_progress_range("a"), (std::pair<double, double>{0.0, 0.0}));
}

TEST(NodeBookkeeping, AttemptsSkipsAndReadiness) {
  testing_support::graph_fixture::TempDir tmp;
  fs::path store = tmp.path / "s.sqlite3";
  auto runner = start(store);
  EXPECT_EQ(runner.store().next_attempt("a", ""), 1);
  EXPECT_EQ(runner.store().mark_running("a", "fp"), 1);
  // Marking the binding as running again opens attempt 2 and leaves attempt 1 open, while the
  // single checkpoint row follows the newer attempt.
  EXPECT_EQ(runner.store().mark_running("a", "fp"), 2);
  EXPECT_EQ(query(store, "select checkpoint_json from node_checkpoints"),
            std::vector<std::string>{R"({"attempt":2,"status":"running"})"});
  // Attempt 2 is still running, so it is returned instead of a new number 3.
  EXPECT_EQ(runner.store().current_or_next_attempt("a", ""), 2);
  ASSERT_TRUE(runner.store().mark_failed("a", "fp", common::Error::failed("disk full")));
  EXPECT_EQ(
      query(store,
            "select attempt || status || coalesce(finished_at >= started_at, 'open') from node_runs order by attempt"),
      (std::vector<std::string>{"1runningopen", "2failed1"}));
  EXPECT_EQ(query(store, "select checkpoint_json from node_checkpoints"),
            std::vector<std::string>{R"({"attempt":2,"error":"disk full","status":"failed"})"});
  // The remaining open attempt, number 1, is closed by this call. A cancellation is recorded as
  // interrupted and not as failed, and the graph run takes the same status.
  ASSERT_TRUE(runner.store().mark_failed("a", "fp", common::Error::cancelled("  Cancelled ")));
  EXPECT_EQ(query(store, "select status from node_runs where attempt=1"), std::vector<std::string>{"interrupted"});
  EXPECT_EQ(query(store, "select status from graph_runs"), std::vector<std::string>{"interrupted"});
  EXPECT_EQ(runner.store().next_attempt("a", ""), 3);
  // No attempt is open now, so the failure adds attempt 3, whose start and finish times are equal.
  ASSERT_TRUE(runner.store().mark_failed("a", "fp", common::Error::failed("boom")));
  EXPECT_EQ(query(store, "select started_at = finished_at from node_runs where attempt=3"),
            std::vector<std::string>{"1"});
  EXPECT_FALSE(*runner.store().node_is_ready("a"));

  // A scheduled skip, twice with the same input, once with another.
  ASSERT_TRUE(runner.store().mark_skipped("a", "fp", "no audio"));
  // Repeating the skip with the same input must not add a second row.
  ASSERT_TRUE(runner.store().mark_skipped("a", "fp", "no audio"));
  EXPECT_EQ(query(store, "select count(*) from node_runs where status='skipped'"), std::vector<std::string>{"1"});
  EXPECT_EQ(query(store, "select metadata_json from node_runs where status='skipped'"),
            std::vector<std::string>{R"({"reason":"no audio"})"});
  EXPECT_TRUE(*runner.store().node_is_ready("a"));
  // A binding whose input cannot be fingerprinted yet, and one the scheduler does not admit.
  EXPECT_EQ(runner.store().mark_skipped("c", "fp", "x").error().message(),
            "Pipeline node c cannot resolve incomplete dependency b");
  // The fingerprint error must come before any write, so c has no attempt afterwards.
  EXPECT_EQ(query(store, "select count(*) from node_runs where node_id='c'"), std::vector<std::string>{"0"});
  EXPECT_EQ(runner.store().node_is_ready("nope").error().message(), "Pipeline graph is missing node nope");

  // Completion: artifact records, readiness against the files, a version change.
  fs::path out = tmp.path / "b.out";
  testing_support::graph_fixture::write_file(out, "bytes");
  // There was no mark_running for b, so completing it creates attempt 1 directly.
  auto done = runner.store().mark_completed("b", "fp", {out}, common::json::Value(nlohmann::ordered_json{{"k", 1}}));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->first, 1);
  EXPECT_EQ(done->second[0].artifact_type, "b.out");
  EXPECT_EQ(done->second[0].schema_version, "1.0");
  EXPECT_TRUE(*runner.store().node_is_ready("b"));
  // Shortening the file from 5 bytes to 4 makes b unready although its recorded attempt is still
  // completed.
  testing_support::graph_fixture::write_file(out, "byte");
  EXPECT_FALSE(*runner.store().node_is_ready("b"));
  // The original content is restored so that the version change alone explains the unready result
  // further down.
  testing_support::graph_fixture::write_file(out, "bytes");
  GraphSpec changed = runner.graph();
  changed.nodes[1].version = "2";
  NodeRegistry reg;
  for (auto d :
       {testing_support::graph_fixture::source_definition(), testing_support::graph_fixture::transform_definition(), testing_support::graph_fixture::sink_definition()}) {
    // The registry has to move to version 2 together with the binding, because start refuses a
    // binding whose version differs from the registered one. The loop works on copies of the
    // definitions.
    if (d.node_type == "test.transform") d.version = "2";
    (void)reg.add(d);
  }
  auto bumped = GraphRunner::start(store, changed, reg, "job-1", {.run = RunStart::ResumeLatest});
  ASSERT_TRUE(bumped);
  // The graph's own version is unchanged, so the same run is resumed; b is then unready because
  // its attempt was recorded at version 1.
  EXPECT_EQ(bumped->graph_run_id(), runner.graph_run_id());
  EXPECT_FALSE(*bumped->store().node_is_ready("b"));
  // The older runner keeps its own graph with b at version 1, so b still counts as finished here
  // and c is the binding that blocks completion.
  EXPECT_EQ(runner.store().mark_graph_completed().error().message(),
            "Pipeline graph cannot complete before node c reaches a terminal state");
  // Completing again without a running attempt adds attempt 2 and replaces the artifact rows.
  auto twice = runner.store().mark_completed("b", "fp", {}, empty_json_object());
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->first, 2);
  EXPECT_EQ(query(store, "select count(*) from artifacts where node_id='b'"), std::vector<std::string>{"0"});
  EXPECT_EQ(
      query(store,
            "select checkpoint_json like '{\"artifacts\":[],\"attempt\":2,%' from node_checkpoints where node_id='b'"),
      std::vector<std::string>{"1"});
}
