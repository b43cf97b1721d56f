#include "runtime/task_pause_session.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>

#include <nlohmann/json.hpp>

#include "runtime/runtime.hpp"
#include "runtime/task_runner.hpp"
#include "state/task_store.hpp"
#include "runtime/worker_process.hpp"
#include "testing/runtime_env.hpp"
#include "testing/text_files.hpp"

namespace fs = std::filesystem;

namespace {

using testing_support::read_text;

// A task record as the pipeline queue holds the source of a copy job.
state::ClipTask copied_task(const std::string& id) {
  state::ClipTask t;
  t.localId = id;
  t.userId = "anonymous";
  t.sourceVideoPath = "/videos/" + id + ".mp4";
  t.status = "completed";
  t.createdAt = "1700000000";
  t.updatedAt = "1700000001";
  return t;
}

class PauseSessionTest : public ::testing::Test {
 protected:
  testing_support::ScratchDataHome home_;
  runtime::Runtime rt_{home_.paths()};
  runtime::PauseGate& gate_ = rt_.pause;
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  void reset() {
    gate_.phase.store(runtime::kRunning);
    gate_.native_cancel.store(0);
    rt_.workers.paused = false;
    ASSERT_TRUE(gate_.replace_session({}));
  }
  fs::path file() const { return home_.data_dir() / "paused-tasks.json"; }
  void write_fixture(const std::string& text) {
    fs::create_directories(home_.data_dir());
    std::ofstream(file()) << text;
  }
};

// The other subsystems as pausing one project sees them.
class FakeWork : public runtime::PauseWorkView {
 public:
  std::map<std::string, TaskFacts> records;
  std::vector<std::string> queue;
  std::set<std::string> imports, renders;
  std::map<std::string, state::ClipTask> copy_sources;
  std::optional<double> duration;
  std::vector<std::string> relinked;

  std::optional<TaskFacts> task(const std::string& id) override {
    auto it = records.find(id);
    return it == records.end() ? std::nullopt : std::optional(it->second);
  }
  std::vector<TaskFacts> tasks() override {
    std::vector<TaskFacts> out;
    for (const auto& [id, t] : records) out.push_back(t);
    return out;
  }
  std::vector<std::string> queue_ordered_task_ids() override { return queue; }
  bool queue_active_or_pending(const std::string& id) override {
    return std::find(queue.begin(), queue.end(), id) != queue.end();
  }
  std::optional<state::ClipTask> queue_copy_source(const std::string& id) override {
    auto it = copy_sources.find(id);
    return it == copy_sources.end() ? std::nullopt : std::optional(it->second);
  }
  bool import_running(const std::string& id) override { return imports.contains(id); }
  bool import_waiting_handover(const std::string&) override { return false; }
  bool render_items_pending(const std::string& id) override { return renders.contains(id); }
  bool render_active(const std::string&) override { return false; }
  std::optional<double> expected_duration(const std::string&) override { return duration; }
  std::expected<void, common::Error> ensure_recoverable_source_location(const fs::path&, const std::string&) override {
    return {};
  }
  std::expected<std::optional<std::string>, common::Error> relink_source(const std::string& id, const fs::path& video,
                                                                         double) override {
    relinked.push_back(id);
    return std::optional<std::string>(R"({"localId":")" + id + R"(","sourceVideoPath":")" + video.string() + "\"}");
  }
  void add(const std::string& id, const std::string& created, std::string llm = "none") {
    records[id] = TaskFacts{id, "paused", llm, created, "/gone/" + id + ".mp4", false};
  }
};

}  // namespace

TEST_F(PauseSessionTest, RestoreFixtures) {
  struct Case {
    std::string name;
    std::optional<std::string> text;  // none: no file
    bool ok;
    std::string error_contains;
    uint8_t phase;
    std::vector<std::string> task_ids, global_ids;
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, true, "", runtime::kRunning, {}, {}},
      {"oldest layout",
       R"({"taskIds":["a","b"],"analysisTaskIds":["a"],"importTaskIds":[]})",
       true,
       "",
       runtime::kRunning,
       {"a", "b"},
       {"a", "b"}},
      {"groups recorded",
       R"({"taskIds":["a"],"globalTaskIds":[],"groupsRecorded":true,"analysisTaskIds":[],"importTaskIds":[],"extra":1})",
       true,
       "",
       runtime::kRunning,
       {"a"},
       {}},
      {"interrupted pause of all",
       R"({"taskIds":["a"],"globalTaskIds":["a"],"groupsRecorded":true,"globalPaused":true,"analysisTaskIds":[],"importTaskIds":[]})",
       true,
       "",
       runtime::kPaused,
       {"a"},
       {"a"}},
      {"no importTaskIds",
       R"({"taskIds":["a"],"analysisTaskIds":[]})",
       false,
       "missing field `importTaskIds`",
       runtime::kRunning,
       {},
       {}},
      {"not a record", R"("paused")", false, "expected struct PauseSession", runtime::kRunning, {}, {}},
      {"damaged", R"({"taskIds":["a"],)", false, "", runtime::kRunning, {}, {}},
      {"a copy source",
       R"({"taskIds":["a"],"analysisTaskIds":[],"importTaskIds":[],"copySources":{"a":)" +
           state::write_task(copied_task("src"), false) + "}}",
       true,
       "",
       runtime::kRunning,
       {"a"},
       {"a"}},
      {"a copy source that is no task",
       R"({"taskIds":["a"],"analysisTaskIds":[],"importTaskIds":[],)"
       R"("copySources":{"a":"not a task"}})",
       false,
       "invalid type: string \"not a task\", expected struct ClipTask",
       runtime::kRunning,
       {},
       {}},
      {"one bad copy source among good ones",
       R"({"taskIds":["a","b"],"analysisTaskIds":[],"importTaskIds":[],"copySources":{"a":)" +
           state::write_task(copied_task("src"), false) + R"(,"b":{"localId":"src"}}})",
       false,
       "missing field",
       runtime::kRunning,
       {},
       {}},
      {"copy sources that are no map",
       R"({"taskIds":[],"analysisTaskIds":[],"importTaskIds":[],"copySources":[]})",
       false,
       "expected a map",
       runtime::kRunning,
       {},
       {}},
  };
  for (const auto& c : cases) {
    reset();
    std::error_code ec;
    fs::remove(file(), ec);
    fs::remove(file().string() + ".corrupt", ec);
    if (c.text) write_fixture(*c.text);
    auto result = runtime::restore(gate_);
    EXPECT_EQ(result.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_NE(result.error().message().find(c.error_contains), std::string::npos) << c.name << ": " << result.error();
      // A damaged file is kept aside and stops no work.
      EXPECT_TRUE(result.error().message().starts_with("failed to parse Kestrova state file " + file().string() + ": "))
          << result.error();
      EXPECT_EQ(read_text(file().string() + ".corrupt"), *c.text) << c.name;
    }
    EXPECT_EQ(gate_.phase.load(), c.phase) << c.name;
    EXPECT_EQ(gate_.native_cancel.load(), c.phase == runtime::kPaused ? 1u : 0u) << c.name;
    const auto s = runtime::session(gate_);
    EXPECT_EQ(s.taskIds, c.task_ids) << c.name;
    EXPECT_EQ(s.globalTaskIds, c.global_ids) << c.name;
    if (c.ok && c.text) {
      EXPECT_TRUE(s.groupsRecorded) << c.name;
    }
  }
}

TEST_F(PauseSessionTest, DamagedFilesAreSetAsideAndWorkRuns) {
  const std::string valid = R"({"taskIds":["a"],"globalTaskIds":["a"],"groupsRecorded":true,"globalPaused":true,)"
                            R"("analysisTaskIds":[],"importTaskIds":[]})";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> damage;
    std::string reason;  // what the line says after the path
  };
  const std::vector<Case> cases = {
      {"truncated", [&](const fs::path& p) { std::ofstream(p) << valid.substr(0, valid.size() / 2); },
       "EOF while parsing"},
      {"not UTF-8",
       [](const fs::path& p) { std::ofstream(p) << "{\"taskIds\":[\"a\xff\"],\"globalPaused\":true}"; },
       "stream did not contain valid UTF-8"},
      {"nested 100,000 deep",
       [](const fs::path& p) { std::ofstream(p) << R"({"globalPaused":true,"x":)" << std::string(100000, '['); },
       "recursion limit exceeded"},
      {"200 MB",
       [&](const fs::path& p) {
         std::ofstream(p) << valid;
         fs::resize_file(p, uintmax_t{200} << 20);
       },
       "the file is larger than 64 MiB"},
      {"unreadable",
       [&](const fs::path& p) {
         std::ofstream(p) << valid;
         fs::permissions(p, fs::perms::none);
       },
       "Permission denied"},
  };
  for (const auto& c : cases) {
    reset();
    std::error_code ec;
    fs::remove(file(), ec);
    fs::remove(file().string() + ".corrupt", ec);
    fs::create_directories(home_.data_dir());
    c.damage(file());
    if (c.name == "unreadable" && ::access(file().c_str(), R_OK) == 0) continue;  // running as root
    ::testing::internal::CaptureStderr();
    auto result = runtime::restore(gate_);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(result) << c.name;
    const std::string line = "failed to parse Kestrova state file " + file().string() + ": ";
    EXPECT_TRUE(result.error().message().starts_with(line)) << c.name << ": " << result.error();
    EXPECT_NE(result.error().message().find(c.reason), std::string::npos) << c.name << ": " << result.error();
    EXPECT_EQ(err, result.error().message() + "\n") << c.name;
    EXPECT_EQ(gate_.phase.load(), runtime::kRunning) << c.name;
    EXPECT_EQ(gate_.native_cancel.load(), 0u) << c.name;
    EXPECT_EQ(runtime::session(gate_), runtime::PauseSession{}) << c.name;
    EXPECT_FALSE(gate_.is_task_paused("a")) << c.name;
    if (c.name != "unreadable") {
      EXPECT_EQ(fs::file_size(file().string() + ".corrupt"), fs::file_size(file())) << c.name;
    }
    fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write, ec);
  }
}

TEST_F(PauseSessionTest, FileLayoutRoundTrips) {
  runtime::PauseSession s;
  s.taskIds = {"a"};
  s.globalTaskIds = {"a"};
  s.groupsRecorded = true;
  s.analysisTaskIds = {"a"};
  s.copySources["a"] = copied_task("src");
  ASSERT_TRUE(runtime::save_task_session(gate_, s).has_value());
  const std::string text = read_text(file());
  EXPECT_EQ(text.substr(0, text.find("\n      \"usageReservationKey\"")),
            "{\n"
            "  \"taskIds\": [\n    \"a\"\n  ],\n"
            "  \"globalTaskIds\": [\n    \"a\"\n  ],\n"
            "  \"groupsRecorded\": true,\n"
            "  \"globalPaused\": false,\n"
            "  \"analysisTaskIds\": [\n    \"a\"\n  ],\n"
            "  \"analysisOrderPreserved\": false,\n"
            "  \"importTaskIds\": [],\n"
            "  \"copySources\": {\n    \"a\": {\n      \"localId\": \"src\",");
  // The copy source is written in the task record's own form.
  EXPECT_EQ(nlohmann::ordered_json::parse(text)["copySources"]["a"],
            nlohmann::ordered_json::parse(state::write_task(copied_task("src"), false)));
  EXPECT_FALSE(fs::exists(file().string() + ".tmp"));
  ASSERT_TRUE(gate_.replace_session({}));
  ASSERT_TRUE(runtime::restore(gate_).has_value());
  EXPECT_EQ(runtime::session(gate_), s);
  EXPECT_EQ(runtime::write_state_text(gate_.state()),
            R"({"phase":"running","taskIds":["a"],"globalTaskIds":["a"],"analysisTaskIds":["a"]})");
}

TEST_F(PauseSessionTest, PauseAllThenContinue) {
  ASSERT_TRUE(runtime::begin_pause(rt_).has_value());
  EXPECT_EQ(gate_.phase.load(), runtime::kPausing);
  EXPECT_EQ(gate_.native_cancel.load(), 1u);
  EXPECT_EQ(runtime::begin_pause(rt_).error(),
            common::Error::busy("Task processing is already paused or changing state."));

  runtime::PauseSession s;
  s.taskIds = {"a", "b"};
  s.globalTaskIds = {"a", "b"};
  s.groupsRecorded = true;
  s.globalPaused = true;
  ASSERT_TRUE(runtime::save_session(gate_, s).has_value());
  // A crash now restores the paused phase at the next start.
  {
    ASSERT_TRUE(gate_.replace_session({}));
    gate_.phase.store(runtime::kRunning);
    ASSERT_TRUE(runtime::restore(gate_).has_value());
    EXPECT_EQ(gate_.phase.load(), runtime::kPaused);
    gate_.phase.store(runtime::kPausing);
  }
  ASSERT_TRUE(runtime::finish_pause(gate_, s).has_value());
  EXPECT_EQ(gate_.phase.load(), runtime::kRunning);
  EXPECT_EQ(gate_.native_cancel.load(), 0u);
  EXPECT_TRUE(gate_.is_task_paused("a"));
  EXPECT_FALSE(runtime::session(gate_).globalPaused);
  EXPECT_NE(read_text(file()).find("\"globalPaused\": false"), std::string::npos);

  ASSERT_TRUE(runtime::finish_continue_for(rt_, {"a"}).has_value());
  EXPECT_TRUE(fs::exists(file()));
  EXPECT_FALSE(gate_.is_task_paused("a"));
  EXPECT_TRUE(gate_.is_task_paused("b"));
  ASSERT_TRUE(runtime::finish_continue_for(rt_, {"b"}).has_value());
  EXPECT_FALSE(fs::exists(file())) << "continuing the last paused task deletes the file";
  EXPECT_TRUE(runtime::session(gate_).taskIds.empty());
}

TEST_F(PauseSessionTest, PausingOneProject) {
  FakeWork work;
  runtime::TaskRuntime runtime;
  work.add("a", "100");
  work.add("b", "200", "local");
  work.add("idle", "300");
  work.queue = {"b"};
  work.copy_sources["b"] = copied_task("orig");
  EXPECT_EQ(runtime::update_task_session(rt_, work, runtime, "missing").error(),
            common::Error::not_found("Task not found"));
  EXPECT_EQ(runtime::update_task_session(rt_, work, runtime, "idle").error(),
            common::Error::invalid_input("This project has no work to pause."));
  EXPECT_FALSE(fs::exists(file()));

  runtime.try_mark_running("b");
  auto b = runtime::update_task_session(rt_, work, runtime, "b");
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_TRUE(b->analysis_work);
  EXPECT_TRUE(b->stop_local_ai);
  EXPECT_EQ(b->session.taskIds, std::vector<std::string>{"b"});
  EXPECT_EQ(b->session.analysisTaskIds, std::vector<std::string>{"b"});
  EXPECT_EQ(b->session.copySources.at("b"), copied_task("orig"));
  EXPECT_TRUE(gate_.is_task_paused("b"));
  EXPECT_TRUE(fs::exists(file()));

  // Already paused: accepted without work and without adding it twice.
  runtime.mark_finished("b");
  work.queue.clear();
  auto again = runtime::update_task_session(rt_, work, runtime, "b");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->session.taskIds, std::vector<std::string>{"b"});
  EXPECT_FALSE(again->stop_local_ai);

  // An import without analysis work is recorded as an import.
  work.records["a"].has_url_import = true;
  work.imports.insert("a");
  auto a = runtime::update_task_session(rt_, work, runtime, "a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->session.importTaskIds, std::vector<std::string>{"a"});
  EXPECT_EQ(a->session.taskIds, (std::vector<std::string>{"b", "a"}));
}

// The pause commands' sequences stop the worker processes they must stop, also workers whose
// caller is not waiting on them (the downloader polls them itself).
TEST_F(PauseSessionTest, PausingStopsTheWorkerProcesses) {
  auto start = [this](const std::string& owner) {
    runtime::ContextGuard bound(owner);
    return rt_.workers.spawn(runtime::Command{.program = "sh", .args = {"-c", "sleep 300 & wait"}});
  };
  auto running = [](runtime::ManagedChild& child) { return !child.try_wait().value().has_value(); };
  FakeWork work;
  runtime::TaskRuntime runtime;
  work.add("a", "100");
  work.add("b", "200");
  work.queue = {"a", "b"};
  auto a = start("a");
  auto b = start("b");
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_TRUE(b.has_value()) << b.error();

  // Pausing one project: its workers stop, the others run on.
  {
    auto operation = gate_.lock_operation();
    ASSERT_TRUE(operation.has_value());
    auto paused = runtime::update_task_session(rt_, work, runtime, "b");
    ASSERT_TRUE(paused.has_value()) << paused.error();
    EXPECT_FALSE(running(*b));
    EXPECT_EQ(rt_.activities.active_count("b"), 0u);
    EXPECT_TRUE(running(*a));
    ASSERT_TRUE(runtime::save_task_session(gate_, paused->session).has_value());
  }
  EXPECT_FALSE(rt_.workers.paused.load());

  // Pausing all: every worker stops, and none starts until work continues.
  const auto all_paused = common::Error::paused("All tasks are paused. Select Continue all in Projects first.");
  {
    auto operation = gate_.lock_operation();
    ASSERT_TRUE(operation.has_value());
    ASSERT_TRUE(runtime::begin_pause(rt_).has_value());
    EXPECT_FALSE(running(*a));
    EXPECT_TRUE(rt_.workers.paused.load());
    EXPECT_EQ(start("c").error(), all_paused);
    runtime::PauseSession s = runtime::session(gate_);
    s.taskIds = {"a", "b"};
    s.globalTaskIds = {"a"};
    s.groupsRecorded = true;
    s.globalPaused = true;
    ASSERT_TRUE(runtime::save_session(gate_, s).has_value());
    ASSERT_TRUE(runtime::finish_pause(gate_, s).has_value());
  }
  EXPECT_EQ(gate_.phase.load(), runtime::kRunning);
  EXPECT_EQ(start("c").error(), all_paused) << "until the user continues";
  {
    auto operation = gate_.lock_operation();
    ASSERT_TRUE(operation.has_value());
    ASSERT_TRUE(runtime::finish_continue_for(rt_, {"a", "b"}).has_value());
  }
  EXPECT_FALSE(rt_.workers.paused.load());
  auto c = start("c");
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_TRUE(running(*c));
}

TEST(PauseSessionOrder, AnalysisOrderFollowsTheQueue) {
  const std::vector<std::pair<std::string, std::string>> created = {{"a", "3"}, {"b", "2"}, {"c", "1"}, {"x", "0"}};
  runtime::PauseSession s;
  s.analysisTaskIds = {"c", "a", "b"};
  s.preserve_analysis_order({"a", "b", "c"}, created);
  EXPECT_EQ(s.analysisTaskIds, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(s.analysisOrderPreserved);

  runtime::PauseSession t;
  t.analysisTaskIds = {"z", "a", "y", "x", "a"};
  t.preserve_analysis_order({"a"}, created);
  // Unranked last: without a record first (y, z keep their order), then by creation time.
  EXPECT_EQ(t.analysisTaskIds, (std::vector<std::string>{"a", "z", "y", "x"}));

  // Once preserved, the session's own order is the reference.
  t.analysisTaskIds.push_back("b");
  t.preserve_analysis_order({"b", "a"}, created);
  EXPECT_EQ(t.analysisTaskIds, (std::vector<std::string>{"a", "z", "y", "x", "b"}));

  runtime::PauseSession r;
  r.taskIds = {"a", "b"};
  r.globalTaskIds = {"a"};
  r.analysisTaskIds = {"b"};
  r.importTaskIds = {"a"};
  r.copySources = {{"a", copied_task("x")}, {"b", copied_task("y")}};
  r.retain_tasks([](const std::string& id) { return id == "b"; });
  EXPECT_EQ(r.taskIds, std::vector<std::string>{"b"});
  EXPECT_TRUE(r.globalTaskIds.empty());
  EXPECT_TRUE(r.importTaskIds.empty());
  EXPECT_EQ(r.copySources.size(), 1u);
}

TEST_F(PauseSessionTest, SourceRelinkChecks) {
  FakeWork work;
  runtime::TaskRuntime runtime;
  work.add("p", "1");
  work.duration = 100.0;
  {
    auto reader = gate_.admit();
    ASSERT_TRUE(reader.has_value());
    EXPECT_EQ(runtime::with_exclusive_admission(gate_, work, runtime, "p", 100.0, "/new.mp4").error(),
              common::Error::busy("Task processing is starting. Try again after it has paused."));
  }
  EXPECT_EQ(runtime::with_exclusive_admission(gate_, work, runtime, "q", 100.0, "/new.mp4").error(),
            common::Error::not_found("Source recovery: This project no longer exists."));
  EXPECT_EQ(runtime::with_exclusive_admission(gate_, work, runtime, "p", 101.01, "/new.mp4").error(),
            common::Error::invalid_input(
                "Source recovery: This video's duration does not match the project. Select the same original video "
                "to preserve your edits."));
  auto ok = runtime::with_exclusive_admission(gate_, work, runtime, "p", 101.0, "/new.mp4");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(work.relinked, std::vector<std::string>{"p"});
  runtime.try_mark_running("p");
  EXPECT_EQ(runtime::with_exclusive_admission(gate_, work, runtime, "p", 100.0, "/new.mp4").error(),
            common::Error::busy(
                "Source recovery: Pause this project's analysis and rendering before locating its original video."));
}
