// The headless candidate-recall mode on a real workspace: generated gameplay-like media, the
// workspace tool, the program itself, its run store, its files and its exit codes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "pipeline/headless_pipeline.hpp"
#include "runtime/runtime.hpp"
#include "testing/gameplay_video.hpp"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The command goes through the shell, so callers can put redirections and environment assignments
// in it. The result is the exit code of the shell, or -1 when it did not exit normally or could
// not be started.
int run_command(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The parse throws on a missing, empty or malformed file, so a test that reads a document which
// was not written fails here and does not go on with an empty value.
json read_file_json(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return json::parse(s.str());
}

// The program with its data folder below `home`, and the line it prints first about archived
// crash reports (every mode but the ONNX Runtime check archives them before it runs).
std::string program_in(const fs::path& home) { return "XDG_DATA_HOME='" + home.string() + "' " KESTROVA_APP_PATH; }
// The count is fixed at 0, so the line matches only while `home` holds no crash report waiting to
// be archived. It must be the same `home` that program_in was given.
std::string crash_line(const fs::path& home) {
  return "Kestrova crash reports: " + (home / "Kestrova" / "crashs").string() + " (archived 0)";
}

// A missing file gives no lines, just like an empty one, so an empty result does not prove that
// the file was written.
std::vector<std::string> lines_of(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Rows of one query, as text columns.
std::vector<std::vector<std::string>> query_rows(const fs::path& store, const std::string& sql) {
  // The open flags do not include creation, so asking about a store that does not exist yet gives
  // no rows and leaves no empty database behind.
  sqlite3* db = nullptr;
  std::vector<std::vector<std::string>> rows;
  // Read-write, so that a store left by a killed writer is recovered before it is read.
  if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return rows;
  sqlite3_stmt* stmt = nullptr;
  // A statement that does not prepare gives no rows as well, so a caller that expects an empty
  // result cannot tell it from a wrong column name.
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
    // Any result other than a row ends the loop, an error included; the rows read until then are
    // returned.
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const unsigned char* text = sqlite3_column_text(stmt, i);
        // A NULL column has no text pointer and becomes an empty string, so NULL and empty text
        // look the same to the tests.
        row.push_back(text ? reinterpret_cast<const char*>(text) : "");
      }
      rows.push_back(std::move(row));
    }
  }
  // The statement has to go before the connection: sqlite3_close refuses to close while a
  // statement is open. Finalizing a null statement does nothing.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

// The video, the workspace and the ground truth are made once and shared by the tests of the
// suite. Each test therefore writes to an output folder of its own below `root`, and a test that
// changes the workspace, or lets the output go into it, works on a copy.
class HeadlessRecall : public ::testing::Test {
 protected:
  runtime::Runtime rt_;  // the mode's runtime object, one per test
  static inline fs::path root, workspace, ground_truth;

  static void SetUpTestSuite() {
    root = fs::temp_directory_path() / ("kestrova-headless-" + std::to_string(::getpid()));
    // Process numbers are reused, so a folder left by an earlier process may have the same name.
    fs::remove_all(root);
    fs::create_directories(root);
    workspace = root / "workspace";
    ground_truth = root / "ground-truth.json";
    // 80 s of moving test picture over quiet noise, with one loud, busy burst at 40..45 s.
    ASSERT_TRUE(testing_support::make_gameplay_video(root / "game.mp4", 80, {40}));
    // A failed ASSERT leaves this function at once, so without a workspace no ground truth is
    // written either.
    ASSERT_EQ(run_command(std::string(KESTROVA_PREPARE_RECALL_WORKSPACE) + " --video " + (root / "game.mp4").string() +
                          " --workspace " + workspace.string() + " 2>/dev/null"),
              0);
    // The burst list must match the one given to the video: its single entry is why the reports
    // are expected to hold one expected event.
    testing_support::write_burst_ground_truth(ground_truth, {40});
  }
  static void TearDownTestSuite() { fs::remove_all(root); }

  // The list starts with the pipeline name, as pipeline::run takes it; the flag in front of it is
  // needed only by the program. `extra` comes after the fixed options.
  std::vector<std::string> args(const fs::path& output, std::vector<std::string> extra = {}) {
    std::vector<std::string> a = {"candidate-recall",    "--workspace", workspace.string(), "--ground-truth",
                                  ground_truth.string(), "--output",    output.string()};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  // Runs the program as a child and kills it with SIGKILL at the first moment `ready` holds,
  // asked while the child is stopped, so that what `ready` saw is what the kill leaves behind.
  // Returns true when the kill happened before the program finished.
  bool run_and_kill_when(const std::vector<std::string>& arguments, const std::function<bool()>& ready) {
    pid_t pid = fork();
    if (pid == 0) {
      std::vector<char*> argv;
      std::string app = KESTROVA_APP_PATH;
      std::string flag = "--headless-pipeline";
      argv.push_back(app.data());
      argv.push_back(flag.data());
      // execv wants pointers to writable characters, so they are taken from a copy. The copy is
      // complete before the first pointer is taken and does not change afterwards, so the pointers
      // stay valid.
      std::vector<std::string> copy = arguments;
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      int devnull = ::open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
      execv(argv[0], argv.data());
      // Reached only when execv failed. Without it the child would go on as a second test process;
      // _exit also skips the exit handlers and stream buffers inherited from the parent. The
      // parent then sees an ended child and returns false.
      _exit(127);
    }
    for (;;) {
      int status = 0;
      // With WNOHANG the call returns 0 while the child runs. Getting the pid back means that it
      // has ended and is reaped, so it must not be signalled or waited for again.
      if (waitpid(pid, &status, WNOHANG) == pid) return false;
      kill(pid, SIGSTOP);
      // SIGSTOP takes effect some time after it is sent, so this waits until the child has really
      // stopped. The child may also end before the signal reaches it; then there is nothing left
      // to kill.
      if (waitpid(pid, &status, WUNTRACED) == pid && !WIFSTOPPED(status)) return false;
      if (ready()) {
        kill(pid, SIGKILL);
        // The wait reaps the child and makes sure that it is gone, its open files and locks with
        // it, before the caller looks at the store.
        waitpid(pid, &status, 0);
        return true;
      }
      kill(pid, SIGCONT);
      // The child runs about 2 ms between two looks, so a state shorter than that can pass unseen,
      // and a lasting one is noticed slightly late.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  bool run_and_kill_when(const std::vector<std::string>& arguments, const fs::path& trigger) {
    return run_and_kill_when(arguments, [trigger] { return fs::exists(trigger); });
  }
};

}  // namespace

// The option errors are checked in process, where the message can be compared alone; one run of
// the program then shows how it is printed. A flag at the end without a value counts as missing,
// while an empty value is a parse error, and an empty piece between two commas is reported as an
// empty limit.
TEST_F(HeadlessRecall, OptionErrorsGiveTheExactMessages) {
  fs::path out = root / "errors";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{}, "Missing headless pipeline name"},
      {{"other"}, "Unknown headless pipeline: other"},
      {{"candidate-recall", "--ground-truth", "x"}, "Missing required argument --workspace"},
      {{"candidate-recall", "--workspace", workspace.string(), "--ground-truth"},
       "Missing required argument --ground-truth"},
      {args(out, {"--limits", "30,,60"}), "Invalid candidate limit : cannot parse integer from empty string"},
      {args(out, {"--limits", "30,x"}), "Invalid candidate limit x: invalid digit found in string"},
      {args(out, {"--vision-frame-budget", "-3"}), "Invalid --vision-frame-budget: invalid digit found in string"},
      {args(out, {"--candidate-window-seconds", "abc"}), "Invalid --candidate-window-seconds: invalid float literal"},
      {args(out, {"--minimum-coverage", ""}), "Invalid --minimum-coverage: cannot parse float from empty string"},
  };
  for (const auto& c : cases) {
    auto r = pipeline::run(c.args, rt_);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // The program prints the message and exits with 1.
  std::string stderr_path = (root / "stderr.txt").string();
  EXPECT_EQ(run_command(program_in(root / "data") + " --headless-pipeline 2>" + stderr_path), 1);
  // The whole of stderr is compared, so any additional line fails the test.
  EXPECT_EQ(lines_of(stderr_path),
            (std::vector<std::string>{crash_line(root / "data"),
                                      "Headless pipeline failed: Missing headless pipeline name"}));
}

// The defects add up and none is repaired, so each message also shows the order of the checks: the
// missing audio is reported while the sessions are still wrong, and the bad frame index while both
// other defects remain.
TEST_F(HeadlessRecall, BrokenWorkspaceFiles) {
  fs::path broken = root / "broken";
  fs::copy(workspace, broken, fs::copy_options::recursive);
  fs::path out = broken / "out";
  auto run = [&] {
    return pipeline::run({"candidate-recall", "--workspace", broken.string(), "--ground-truth", ground_truth.string(),
                          "--output", out.string()},
                         rt_);
  };
  fs::path detection = broken / "game-detection.json";
  json doc = read_file_json(detection);
  doc["sessions"] = json::object();
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // run reads it.
  std::ofstream(detection) << doc.dump();
  EXPECT_EQ(run().error().message(), "Game detection artifact has no sessions");
  fs::remove(broken / "analysis-audio.wav");
  EXPECT_EQ(run().error().message(), "Missing audio artifact: " + (broken / "analysis-audio.wav").string());
  EXPECT_TRUE(fs::is_directory(out));  // created before the inputs are checked
  std::ofstream(broken / "preprocess.json") << R"({"schema_version":"1.0","frame_paths":[]})";
  EXPECT_EQ(run().error().message(), "Invalid frame index: " + (broken / "preprocess.json").string());
}

// The limits keep their order and their duplicates in the report, yet the repeated 30 must not
// cost a second run of its nodes. The other options lie outside their ranges and show the
// clamping: 0 members becomes 1, and a window of 500 s becomes 120 s.
TEST_F(HeadlessRecall, ReportsEveryLimitAndRunsEachBindingOnce) {
  fs::path out = root / "limits";
  auto r = pipeline::run(
      args(out, {"--limits", "90,30,30", "--refine-max-members", "0", "--candidate-window-seconds", "500"}), rt_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (out / "candidate-recall-report.json").string());
  json report = read_file_json(*r);
  EXPECT_EQ(report["pipeline"], "candidate_recall_eval_v2");
  EXPECT_EQ(report["schemaVersion"], "2.0");
  EXPECT_EQ(report["candidateRefineMaxMembers"], 1);
  EXPECT_EQ(report["candidateWindowSeconds"], 120.0);
  EXPECT_EQ(report["workspace"], workspace.string());
  ASSERT_EQ(report["runs"].size(), 3u);
  std::vector<int> limits;
  for (const auto& run : report["runs"]) {
    limits.push_back(run["candidateMaxPerHour"]);
    EXPECT_EQ(run["recall"]["expected"], 1);
    EXPECT_EQ(run["candidateReductionCount"],
              run["coarseCandidateCount"].get<int>() - run["refinedCandidateCount"].get<int>());
  }
  EXPECT_EQ(limits, (std::vector<int>{90, 30, 30}));
  // Both entries for the limit 30 come from the same work, so they must agree in every field.
  EXPECT_EQ(report["runs"][1], report["runs"][2]);
  EXPECT_EQ(report["runs"][0]["recall"]["recalled"], 1) << report.dump(2);
  for (int limit : {30, 90})
    for (const char* prefix : {"candidates-", "candidates-refined-", "prediction-", "recall-"})
      EXPECT_TRUE(fs::exists(out / (prefix + std::to_string(limit) + "-per-hour.json"))) << prefix << limit;
  fs::path store = out / "node-pipeline.sqlite3";
  // Rows are counted per node name over all shards and attempts, so a 1 rules out both a retry and
  // a second run for the duplicate limit.
  auto counts = query_rows(store, "select node_id, count(*) from node_runs group by node_id order by node_id");
  ASSERT_EQ(counts.size(), 7u);
  for (const auto& row : counts) EXPECT_EQ(row[1], "1") << row[0];
  for (const auto& line : lines_of(out / "headless-pipeline.jsonl")) {
    json j = json::parse(line);
    // The raw text is compared because the parsed object sorts its keys and no longer shows the
    // order in the file.
    EXPECT_EQ(line.rfind("{\"message\":", 0), 0u);  // key order message, node, progress
    EXPECT_TRUE(j.contains("node") && j["progress"].is_number());
  }
}

// A run that completed and wrote its report is not resumed: the same arguments give a second row
// in graph_runs with the same job identifier, and the nodes run again.
TEST_F(HeadlessRecall, SecondInvocationStartsANewRunUnderTheSameJob) {
  fs::path out = root / "twice";
  ASSERT_TRUE(pipeline::run(args(out, {"--limits", "30"}), rt_));
  size_t first_lines = lines_of(out / "headless-pipeline.jsonl").size();
  ASSERT_TRUE(pipeline::run(args(out, {"--limits", "30"}), rt_));
  auto runs = query_rows(out / "node-pipeline.sqlite3", "select external_job_id, status from graph_runs");
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0][0], runs[1][0]);
  EXPECT_EQ(runs[0][0].rfind("candidate-recall-", 0), 0u);
  // The prefix has 17 characters and 12 more follow, 29 in all.
  EXPECT_EQ(runs[0][0].size(), std::string("candidate-recall-").size() + 12);
  EXPECT_EQ(runs[0][1], "completed");
  EXPECT_EQ(runs[1][1], "completed");
  // The log is appended to, not started afresh, and the second run logs as many lines as the
  // first.
  EXPECT_EQ(lines_of(out / "headless-pipeline.jsonl").size(), 2 * first_lines);
}

// A kill between the run's completion and its report: the next start finishes that run's job
// (writes the report) instead of running every node again in a new run.
TEST_F(HeadlessRecall, CompletedRunWithoutItsReportIsResumedNotReplaced) {
  fs::path out = root / "unreported";
  ASSERT_TRUE(pipeline::run(args(out, {"--limits", "30"}), rt_));
  const json report = read_file_json(out / "candidate-recall-report.json");
  const auto attempts = query_rows(out / "node-pipeline.sqlite3", "select count(*) from node_runs");
  // Deleting the report gives the state that such a kill leaves, without having to hit the short
  // moment between the two writes.
  fs::remove(out / "candidate-recall-report.json");
  auto resumed = pipeline::run(args(out, {"--limits", "30"}), rt_);
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(read_file_json(*resumed), report);
  EXPECT_EQ(query_rows(out / "node-pipeline.sqlite3", "select status from graph_runs"),
            (std::vector<std::vector<std::string>>{{"completed"}}));
  // An unchanged number of attempts shows that the report was written from stored results, with no
  // node run again.
  EXPECT_EQ(query_rows(out / "node-pipeline.sqlite3", "select count(*) from node_runs"), attempts);
}

TEST_F(HeadlessRecall, KilledRunResumesAndReusesTheSignalPool) {
  fs::path out = root / "killed";
  // Eight limits leave work to do after the first limit's file appears, so that the kill lands
  // before the run ends.
  std::vector<std::string> limits = {"--limits", "1,2,3,4,5,6,7,8"};
  ASSERT_TRUE(run_and_kill_when(args(out, limits), out / "candidates-1-per-hour.json"))
      << "the run finished before the kill";
  fs::path pool = out / "candidate-signal-pool.json";
  ASSERT_TRUE(fs::exists(pool));
  // The time is taken after the kill and before the resume; any rewrite of the pool, even with
  // equal content, would normally change it.
  auto pool_time = fs::last_write_time(pool);
  EXPECT_FALSE(fs::exists(out / "candidate-recall-report.json"));
  auto resumed = pipeline::run(args(out, limits), rt_);
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(fs::last_write_time(pool), pool_time);
  EXPECT_EQ(read_file_json(*resumed)["runs"].size(), 8u);
  auto runs = query_rows(out / "node-pipeline.sqlite3", "select status from graph_runs");
  ASSERT_EQ(runs.size(), 1u);  // the interrupted run was resumed, not replaced
  EXPECT_EQ(runs[0][0], "completed");
  // The report alone could not show a repeated scan, so the attempts are counted: one row means
  // that the scan was neither interrupted nor run again.
  auto scans = query_rows(out / "node-pipeline.sqlite3",
                          "select count(*) from node_runs where node_id = 'candidate.signal_scan'");
  EXPECT_EQ(scans[0][0], "1");
}

// A run killed while a node attempt is running: the resume first marks that attempt
// interrupted, runs the node again as a new attempt, and leaves no attempt running.
TEST_F(HeadlessRecall, ResumedKilledRunHoldsNoRunningAttempt) {
  std::vector<std::string> limits = {"--limits", "1,2,3,4,5,6,7,8"};
  const std::string running_sql = "select node_id, shard_key, attempt from node_runs where status='running'";
  // The child is killed while the store shows a running attempt. A child stopped in the middle
  // of a commit may still have finished that attempt (the store's next opener recovers the
  // commit), so what is left running is read again after the kill; such a rare run is set
  // aside and the program killed again in a new folder.
  fs::path out, store;
  std::vector<std::vector<std::string>> killed;
  // At most five tries, each in a new folder, so that an earlier try's run is not resumed by the
  // next one. The loop ends when exactly one attempt is left running.
  for (int run = 0; run < 5 && killed.size() != 1; ++run) {
    out = root / ("recovered-" + std::to_string(run));
    store = out / "node-pipeline.sqlite3";
    // The pool file is asked for first, so the store is not opened before it exists, and the
    // attempt caught belongs to a moment after the pool was written.
    ASSERT_TRUE(run_and_kill_when(args(out, limits), [&] {
      return fs::exists(out / "candidate-signal-pool.json") && !query_rows(store, running_sql).empty();
    })) << "the run finished before the kill";
    killed = query_rows(store, running_sql);
  }
  ASSERT_EQ(killed.size(), 1u) << "no run was killed inside a node";

  auto resumed = pipeline::run(args(out, limits), rt_);
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(query_rows(store, "select status from graph_runs"), (std::vector<std::vector<std::string>>{{"completed"}}));
  EXPECT_TRUE(query_rows(store, running_sql).empty());
  // The checkpoints keep states of their own, so they are searched as well: a node marked running
  // there would contradict the completed run.
  EXPECT_TRUE(
      query_rows(store, "select node_id from node_checkpoints where checkpoint_json like '%\"running\"%'").empty());
  // The three names refer to the strings inside `killed`, which must stay unchanged until the last
  // check below.
  const auto& [node, shard, attempt] = std::tie(killed[0][0], killed[0][1], killed[0][2]);
  auto by_attempt = query_rows(store, "select attempt, status, error from node_runs where node_id='" + node +
                                     "' and shard_key='" + shard + "' order by attempt");
  ASSERT_EQ(by_attempt.size(), 2u) << node;
  // The old attempt keeps its number and its row; the word stands in both the status and the error
  // column.
  EXPECT_EQ(by_attempt[0], (std::vector<std::string>{attempt, "interrupted", "interrupted"}));
  // The repeat takes the next number, for example 2 after a killed attempt 1, and its empty error
  // column reads as an empty string.
  EXPECT_EQ(by_attempt[1], (std::vector<std::string>{std::to_string(std::stoi(attempt) + 1), "completed", ""}));
}

// Stored results may be reused only for the same settings. The first run is killed once it has
// written candidates with a 36 s window; the resume asks for 20 s, so nothing computed with 36 may
// survive in the pool or in the candidate files.
TEST_F(HeadlessRecall, ChangedWindowBetweenInterruptionAndResumeIsRecomputed) {
  fs::path out = root / "changed";
  std::vector<std::string> limits = {"--limits", "1,2,3,4,5,6,7,8"};
  std::vector<std::string> first = limits;
  first.insert(first.end(), {"--candidate-window-seconds", "36"});
  ASSERT_TRUE(run_and_kill_when(args(out, first), out / "candidates-1-per-hour.json"));
  std::vector<std::string> second = limits;
  second.insert(second.end(), {"--candidate-window-seconds", "20"});
  auto resumed = pipeline::run(args(out, second), rt_);
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(read_file_json(*resumed)["candidateWindowSeconds"], 20.0);
  // ASSERT stops at the first wrong entry, where a stale pool would otherwise report a failure for
  // each of its entries.
  for (const auto& entry : read_file_json(out / "candidate-signal-pool.json"))
    ASSERT_EQ(entry["signals"]["base_window_seconds"], 20.0);
  // The file for limit 1 was there before the kill and has to be overwritten; 8 is the last limit
  // in the list.
  for (int limit : {1, 8})
    for (const auto& c : read_file_json(out / ("candidates-" + std::to_string(limit) + "-per-hour.json")))
      EXPECT_EQ(c["signals"]["base_window_seconds"], 20.0) << limit;
}

// The same kinds of error as in the in-process tests, seen from outside: exit code 1, the message
// after the crash report line on stderr, and nothing on stdout.
TEST_F(HeadlessRecall, ProgramPrintsInputErrorsAndExitsWithOne) {
  fs::path broken = root / "no-audio";
  fs::copy(workspace, broken, fs::copy_options::recursive);
  fs::remove(broken / "analysis-audio.wav");
  // The text starts with a blank because it is appended directly to the program's path.
  std::string common = " --headless-pipeline candidate-recall --ground-truth " + ground_truth.string() + " --output " +
                       (root / "program-errors").string();
  struct Case {
    std::string args;
    std::string line;
  } cases[] = {
      {common + " --workspace " + broken.string(),
       "Headless pipeline failed: Missing audio artifact: " + (broken / "analysis-audio.wav").string()},
      {common + " --workspace " + workspace.string() + " --refine-max-members x2",
       "Headless pipeline failed: Invalid --refine-max-members: invalid digit found in string"},
      {common + " --workspace " + workspace.string() + " --boundary-tolerance-seconds 1.2.3",
       "Headless pipeline failed: Invalid --boundary-tolerance-seconds: invalid float literal"},
      {" --headless-pipeline other", "Headless pipeline failed: Unknown headless pipeline: other"},
  };
  std::string out_path = (root / "stdout.txt").string(), err_path = (root / "stderr.txt").string();
  for (const auto& c : cases) {
    EXPECT_EQ(run_command(program_in(root / "data") + c.args + " >" + out_path + " 2>" + err_path), 1) << c.args;
    EXPECT_EQ(lines_of(err_path), (std::vector<std::string>{crash_line(root / "data"), c.line}));
    EXPECT_TRUE(lines_of(out_path).empty());
  }
}

TEST_F(HeadlessRecall, ClampedLimitsAndTheDefaultOutputFolder) {
  fs::path copy = root / "default-output";
  // The default output folder lies inside the workspace, so a copy keeps this run's files out of
  // the shared one.
  fs::copy(workspace, copy, fs::copy_options::recursive);
  // "--output" without a value counts as absent; limits are trimmed and clamped.
  auto r = pipeline::run({"candidate-recall", "--workspace", copy.string(), "--ground-truth", ground_truth.string(),
                          "--limits", "0, 500", "--output"},
                         rt_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (copy / "headless-candidate-recall" / "candidate-recall-report.json").string());
  std::vector<int> limits;
  json report = read_file_json(*r);
  for (const auto& run : report["runs"]) limits.push_back(run["candidateMaxPerHour"]);
  // "0, 500" loses its blank, then 0 is raised to 1 and 500 lowered to 120. The file names checked
  // below carry the clamped limit, not the one that was asked for.
  EXPECT_EQ(limits, (std::vector<int>{1, 120})) << report.dump();
  EXPECT_TRUE(fs::exists(copy / "headless-candidate-recall" / "recall-120-per-hour.json"));
  EXPECT_FALSE(fs::exists(copy / "headless-candidate-recall" / "recall-500-per-hour.json"));
}
