// Pausing, continuing and aborting projects with real job threads, queue and pause gate.
#include "project/task_pause_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "project/task_lifecycle.hpp"
#include "project/task_queue_front.hpp"
#include "runtime/task_pause_session.hpp"
#include "testing/processes.hpp"
#include "testing/task_harness.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::Harness;

// Records the order of the runs; holds each run until it is cancelled while `hold` is set.
class RecordingAnalyser : public testing_support::CompletingAnalyser {
 public:
  // Each run goes into the order before it can wait, so a run that is held and then cancelled
  // still counts. A cancelled held run returns the cancelled error; a released one goes on to the
  // base class, which completes it.
  std::expected<project::AnalysisResult, common::Error> analyze(const project::AnalysisRun& run) override {
    {
      // The block ends the lock before the base class runs. While a run is held, wait_for gives
      // the mutex up between checks, so wait_runs and order can still get in.
      std::unique_lock<std::mutex> lk(mutex_);
      order_.push_back(run.task_id);
      cv_.notify_all();
      while (hold && !run.is_cancelled()) cv_.wait_for(lk, std::chrono::milliseconds(10));
      // Hold is read again because the loop ends for two reasons: hold was cleared, and the run
      // completes, or the run was cancelled, and it stops here unless ends_anyway lets it through.
      if (hold && !ends_anyway) return std::unexpected(common::Error::cancelled());
    }
    reports_stage = !ends_anyway;
    return CompletingAnalyser::analyze(run);
  }
  // Counts runs since the analyser was made, repeats included, and returns false if fewer than n
  // began within the hang bound.
  bool wait_runs(size_t n) {
    std::unique_lock<std::mutex> lk(mutex_);
    return cv_.wait_for(lk, testing_support::kHangBound, [&] { return order_.size() >= n; });
  }
  // Returns a copy taken under the lock, because job threads may still be adding to the list.
  std::vector<std::string> order() {
    std::lock_guard<std::mutex> lk(mutex_);
    return order_;
  }
  // Atomic because the tests change it without the mutex. Nothing notifies the waiting run of the
  // change; it notices at its next 10 ms check.
  std::atomic<bool> hold{true};
  // A run stopped in its last step, which polls no stop and reports no stage, still completes.
  std::atomic<bool> ends_anyway{false};

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> order_;
};

// Reads the session from disk rather than from the gate's memory. Parsing throws when the file is
// missing or empty, so call it only where a saved session is expected.
nlohmann::json session_file(const Harness& h) {
  std::ifstream in(h.home.data_dir() / "paused-tasks.json");
  std::stringstream s;
  s << in.rdbuf();
  return nlohmann::json::parse(s.str());
}

// Fills only the id: no reservation key, no duration and no credentials to apply.
std::vector<project::ContinueSession> sessions_for(const std::vector<std::string>& ids) {
  std::vector<project::ContinueSession> out;
  for (const auto& id : ids) out.push_back({id});
  return out;
}

class TaskPauseCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    analyser_ = std::make_shared<RecordingAnalyser>();
    h_.services->analyser = analyser_;
  }
  void TearDown() override {
    // Hold must be cleared first: a run that is still held would otherwise never end, and the wait
    // below would last until its limit. Job threads use the harness, so they should be done before
    // it is destroyed.
    analyser_->hold = false;
    (void)h_.wait_for([&] { return h_.running->running_count() == 0; });
  }
  // Adds all tasks before the first enqueue and returns once one run has begun. With hold set,
  // that run stays in the analyser while the later ids wait in the queue, which gives the tests
  // one running project and several queued ones.
  void start(const std::vector<std::string>& ids) {
    for (const auto& id : ids) h_.add_task(id);
    for (const auto& id : ids) ASSERT_TRUE(project::enqueue_pipeline_job(h_.services, h_.job(id)));
    ASSERT_TRUE(analyser_->wait_runs(1));
  }
  Harness h_;
  std::shared_ptr<RecordingAnalyser> analyser_;
  // Left empty except in the render test, so the other tests pause analysis work alone.
  project::PauseHooks hooks_;
};

TEST_F(TaskPauseCommandsTest, PauseAllStopsTheRunAndContinueAllReenqueuesInSavedOrder) {
  start({"a", "b", "c"});
  auto tasks = project::pause_all_tasks(h_.services, hooks_);
  ASSERT_TRUE(tasks) << tasks.error();
  // The answer comes after the work stopped.
  EXPECT_FALSE(h_.running->is_running("a"));
  EXPECT_TRUE(h_.queue->ordered_task_ids().empty());
  for (const char* id : {"a", "b", "c"}) {
    EXPECT_EQ(h_.store->task(id)->status, "paused") << id;
    EXPECT_EQ(h_.store->task(id)->message, project::kPausedMessage);
  }
  // The gate is open again after a completed pause of all tasks. What keeps these projects from
  // running is the mark on each task, which is why globalPaused is false in the file as well.
  EXPECT_EQ(h_.rt->pause.phase.load(), runtime::kRunning);
  EXPECT_TRUE(h_.rt->pause.is_task_paused("b"));
  auto file = session_file(h_);
  // The lists differ in purpose: taskIds holds everything paused, globalTaskIds what a pause of
  // all tasks added, and analysisTaskIds what needs its analysis enqueued again. Here all three
  // agree; pausing one project or only a render makes them differ.
  EXPECT_EQ(file["taskIds"], nlohmann::json::array({"a", "b", "c"}));
  EXPECT_EQ(file["globalTaskIds"], nlohmann::json::array({"a", "b", "c"}));
  EXPECT_EQ(file["analysisTaskIds"], nlohmann::json::array({"a", "b", "c"}));
  EXPECT_EQ(file["globalPaused"], false);
  // Project c never started, yet its page is told about the pause too.
  EXPECT_EQ(h_.events("task-progress", "c").back()["status"], "paused");
  EXPECT_EQ(h_.events("task-processing-state").back()["phase"], "running");

  // A second pause right away has nothing new to add and still succeeds.
  ASSERT_TRUE(project::pause_all_tasks(h_.services, hooks_));
  EXPECT_EQ(session_file(h_)["taskIds"].size(), 3u);

  // Sessions must cover every paused analysis project.
  auto missing = project::continue_paused_tasks(h_.services, hooks_, sessions_for({"a", "b"}), std::nullopt);
  EXPECT_EQ(missing.error().message(), "Prepare all paused analysis tasks before continuing.");
  // The refusal comes before anything is released: a had a session, but stays paused because c had
  // none.
  EXPECT_TRUE(h_.rt->pause.is_task_paused("a"));

  analyser_->hold = false;
  // The sessions come in another order than the saved one, to show that the saved list decides.
  auto continued = project::continue_paused_tasks(h_.services, hooks_, sessions_for({"c", "a", "b"}), std::nullopt);
  ASSERT_TRUE(continued) << continued.error();
  ASSERT_TRUE(h_.wait_settled("c", "completed"));
  ASSERT_TRUE(h_.wait_settled("b", "completed"));
  // The first a is the held run that the pause cancelled; then a, b and c run in saved order.
  // Following the sessions instead would give a, c, a, b.
  EXPECT_EQ(analyser_->order(), (std::vector<std::string>{"a", "a", "b", "c"}));
  EXPECT_FALSE(fs::exists(h_.home.data_dir() / "paused-tasks.json"));
  EXPECT_FALSE(h_.rt->pause.is_task_paused("a"));
}

TEST_F(TaskPauseCommandsTest, PauseTaskOfAQueuedProjectLetsTheNextStart) {
  start({"a", "b", "c"});
  EXPECT_EQ(project::pause_task(h_.services, hooks_, " b ").error().message(), "Task not found") << "used as given";
  auto tasks = project::pause_task(h_.services, hooks_, "b");
  ASSERT_TRUE(tasks) << tasks.error();
  EXPECT_EQ(h_.store->task("b")->status, "paused");
  EXPECT_FALSE(h_.queue->is_active_or_pending("b"));
  auto file = session_file(h_);
  EXPECT_EQ(file["taskIds"], nlohmann::json::array({"b"}));
  EXPECT_EQ(file["analysisTaskIds"], nlohmann::json::array({"b"}));
  // Pausing a single project does not make it part of the global list, so a continue without a
  // task id would not pick it up.
  EXPECT_TRUE(file["globalTaskIds"].empty());
  // The running project goes on and then the next one, not the paused one.
  analyser_->hold = false;
  ASSERT_TRUE(h_.wait_settled("c", "completed"));
  EXPECT_EQ(h_.store->task("b")->status, "paused");
  EXPECT_EQ(analyser_->order(), (std::vector<std::string>{"a", "c"}));

  // Pausing it again succeeds (it is in the session); continuing it runs it.
  ASSERT_TRUE(project::pause_task(h_.services, hooks_, "b"));
  EXPECT_EQ(project::continue_paused_tasks(h_.services, hooks_, {}, std::string("a")).error().message(),
            "This task is not paused.");
  auto continued = project::continue_paused_tasks(h_.services, hooks_, sessions_for({"b"}), std::string("b"));
  ASSERT_TRUE(continued) << continued.error();
  ASSERT_TRUE(h_.wait_settled("b", "completed"));
}

TEST_F(TaskPauseCommandsTest, PauseTaskRefusals) {
  start({"a"});
  h_.add_task("idle", "completed");
  struct Case {
    std::string id;
    std::string error;
  };
  // The first project exists but has neither analysis nor renders to stop. The others, including a
  // path-like, an empty and a 1000-character id, get the same answer as an unknown project.
  const Case cases[] = {{"idle", "This project has no work to pause."},
                        {"nope", "Task not found"},
                        {"../x", "Task not found"},
                        {"", "Task not found"},
                        {std::string(1000, 'z'), "Task not found"}};
  for (const auto& c : cases) EXPECT_EQ(project::pause_task(h_.services, hooks_, c.id).error().message(), c.error);
  EXPECT_TRUE(h_.running->is_running("a")) << "other projects keep working";
  EXPECT_FALSE(fs::exists(h_.home.data_dir() / "paused-tasks.json"));
  {
    // Holding the operation lock here stands for another command in progress. The block releases
    // it before the phase checks below, which would otherwise get the busy error.
    auto held = h_.rt->pause.lock_operation();
    ASSERT_TRUE(held);
    EXPECT_EQ(project::pause_all_tasks(h_.services, hooks_).error().message(),
              "Task processing is already changing state.");
    EXPECT_EQ(project::continue_paused_tasks(h_.services, hooks_, {}, std::nullopt).error().message(),
              "Task processing is already changing state.");
  }
  // Set directly, since a successful pause ends with the phase back at running. The two commands
  // refuse a paused gate with different messages.
  h_.rt->pause.phase.store(runtime::kPaused);
  EXPECT_EQ(project::pause_task(h_.services, hooks_, "a").error().message(),
            "Task processing is paused. Select Continue in Projects first.");
  EXPECT_EQ(project::pause_all_tasks(h_.services, hooks_).error().message(),
            "Task processing is already paused or changing state.");
  h_.rt->pause.phase.store(runtime::kRunning);
}

TEST_F(TaskPauseCommandsTest, ContinueAfterRestartWithSavedPauseAndMissingSource) {
  h_.add_task("a", "paused");
  h_.add_task("b", "paused");
  // Builds the state after a restart: the session is written to disk and read back into the gate,
  // the tasks are already marked paused, and no job exists.
  runtime::PauseSession saved;
  saved.taskIds = saved.globalTaskIds = saved.analysisTaskIds = {"a", "b"};
  ASSERT_TRUE(runtime::persist_session(h_.rt->pause, saved));
  ASSERT_TRUE(runtime::restore(h_.rt->pause));
  h_.rt->pause.phase.store(runtime::kPaused);
  analyser_->hold = false;

  fs::path source = h_.store->task("b")->sourceVideoPath;
  fs::rename(source, source.string() + ".moved");
  // One missing video refuses the whole command: a has its source but is not started either, and
  // the phase stays paused.
  auto refused = project::continue_paused_tasks(h_.services, hooks_, sessions_for({"a", "b"}), std::nullopt);
  EXPECT_EQ(refused.error().message(),
            "The original video for " + source.string() + " is unavailable. Reconnect it before continuing.");
  EXPECT_EQ(h_.rt->pause.phase.load(), runtime::kPaused);

  // Naming a limits the source check to a, so the missing video of b no longer matters. The gate
  // opens for a, while b keeps its own pause mark and its place in the file.
  auto one = project::continue_paused_tasks(h_.services, hooks_, sessions_for({"a"}), std::string("a"));
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(h_.rt->pause.phase.load(), runtime::kRunning);
  ASSERT_TRUE(h_.wait_settled("a", "completed"));
  EXPECT_TRUE(h_.rt->pause.is_task_paused("b"));
  EXPECT_EQ(session_file(h_)["taskIds"], nlohmann::json::array({"b"}));
}

TEST_F(TaskPauseCommandsTest, PauseTaskWithOnlyARenderPausesTheRenderAndKeepsTheStatus) {
  h_.add_task("r", "completed");
  // The hooks below capture these locals by reference, so they may be called only while the test
  // body runs.
  std::vector<std::optional<std::string>> paused;
  std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> resumed;
  bool pending = true;
  int kicks = 0;
  hooks_.render_items_pending = [&](const std::string& id) { return pending && id == "r"; };
  hooks_.pause_renders = [&](const std::optional<std::string>& id) {
    paused.push_back(id);
    // From here on the render no longer counts as pending, as with a queue that has really paused
    // it.
    pending = false;
    return std::vector<project::StateEvent>{{"clip-render-state", {{"localId", "r"}, {"status", "paused"}}}};
  };
  hooks_.resume_renders = [&](const std::vector<std::string>& continued, const std::vector<std::string>& deferred) {
    resumed.emplace_back(continued, deferred);
    return std::vector<project::StateEvent>{{"clip-render-state", {{"localId", "r"}, {"status", "queued"}}}};
  };
  hooks_.kick_clip_render_worker = [&] { ++kicks; };
  ASSERT_TRUE(project::pause_task(h_.services, hooks_, "r"));
  EXPECT_EQ(paused, (std::vector<std::optional<std::string>>{std::string("r")}));
  // Only a render was stopped, so the finished analysis keeps its status and no progress event is
  // sent.
  EXPECT_EQ(h_.store->task("r")->status, "completed");
  EXPECT_TRUE(h_.events("task-progress", "r").empty());
  EXPECT_EQ(h_.events("clip-render-state").size(), 1u);
  auto file = session_file(h_);
  EXPECT_EQ(file["taskIds"], nlohmann::json::array({"r"}));
  EXPECT_TRUE(file["analysisTaskIds"].empty());
  // No session is needed, because analysisTaskIds is empty for this project.
  ASSERT_TRUE(project::continue_paused_tasks(h_.services, hooks_, {}, std::string("r")));
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_EQ(resumed[0].first, std::vector<std::string>{"r"});
  // Deferred renders wait for an analysis to finish. This project has none to run, so its render
  // is continued at once.
  EXPECT_TRUE(resumed[0].second.empty());
  EXPECT_EQ(h_.events("clip-render-state").back()["status"], "queued");
  // The total over the pause and the continue together.
  EXPECT_EQ(kicks, 2);
}

TEST_F(TaskPauseCommandsTest, FailedCheckpointLeavesPauseFailedUntilTheNextPause) {
  start({"a"});
  // A folder where the session file belongs: the checkpoint cannot be written.
  fs::create_directories(h_.home.data_dir() / "paused-tasks.json" / "x");
  auto failed = project::pause_all_tasks(h_.services, hooks_);
  ASSERT_FALSE(failed);
  // Compares only the start of the message, since the rest depends on the file system's error.
  EXPECT_EQ(failed.error().message().rfind("Unable to save the pause checkpoint: ", 0), 0u) << failed.error();
  EXPECT_EQ(h_.rt->pause.phase.load(), runtime::kPauseFailed);
  EXPECT_EQ(h_.events("task-processing-state").back()["phase"], "pause_failed");
  EXPECT_EQ(project::continue_paused_tasks(h_.services, hooks_, sessions_for({"a"}), std::nullopt).error().message(),
            "Task processing is not ready to continue.");
  fs::remove_all(h_.home.data_dir() / "paused-tasks.json");
  // A pause is accepted from the failed phase, unlike from the paused one, so repeating it is the
  // way out once the file can be written.
  auto paused = project::pause_all_tasks(h_.services, hooks_);
  ASSERT_TRUE(paused) << paused.error();
  EXPECT_EQ(h_.rt->pause.phase.load(), runtime::kRunning);
  EXPECT_EQ(h_.store->task("a")->status, "paused");
  EXPECT_FALSE(h_.running->is_running("a"));
}

TEST_F(TaskPauseCommandsTest, AbortFailsTheRunningProjectOnly) {
  start({"a"});
  // Gives the running project a server job id, so that the abort below can find it without a local
  // id.
  ASSERT_TRUE(h_.store->update_task("a", [](state::ClipTask& t) { t.serverJobId = "job-9"; }));
  h_.add_task("idle", "completed");
  EXPECT_FALSE(project::abort_local_pipeline(h_.services, {std::nullopt, std::string("job-unknown")}));
  // The project exists but nothing runs for it, so the answer is false and its completed status
  // stays.
  EXPECT_FALSE(project::abort_local_pipeline(h_.services, {std::string("idle")}));
  EXPECT_EQ(h_.store->task("idle")->status, "completed");
  // Ids made only of blanks count as not given, which leaves nothing to look up.
  EXPECT_FALSE(project::abort_local_pipeline(h_.services, {std::string("  "), std::string(" ")}));
  // The job id is trimmed before the lookup, unlike the id given to pause_task. The blank error
  // counts as absent, so the message "stopped" becomes the task's error, while its message becomes
  // the general "Task failed".
  ASSERT_TRUE(
      project::abort_local_pipeline(h_.services, {std::nullopt, std::string(" job-9 "), std::string("stopped"), "  "}));
  auto a = h_.store->task("a");
  EXPECT_EQ(a->status, "failed");
  EXPECT_EQ(a->message, "Task failed");
  EXPECT_EQ(a->error, "stopped");
  auto events = h_.events("task-progress", "a");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["status"], "failed");
  EXPECT_EQ(events.back()["error"], "stopped");
  (void)h_.wait_for([&] { return h_.rt->activities.active_task_ids().empty(); });
  EXPECT_EQ(h_.store->task("a")->status, "failed") << "the stopped run does not overwrite the abort";
}

TEST_F(TaskPauseCommandsTest, AStopInTheLastStepOfARunThatEndsAnywayStaysAStop) {
  analyser_->ends_anyway = true;
  start({"a"});
  ASSERT_TRUE(project::abort_local_pipeline(h_.services, {std::string("a"), std::nullopt, "Stopped"}));
  // The abort does not promise that the run has ended, so the test waits for both the job and its
  // activity. Only then would a late completion have shown up in the store or the events.
  ASSERT_TRUE(h_.wait_for([&] { return h_.running->running_count() == 0; }));
  ASSERT_TRUE(h_.wait_for([&] { return h_.rt->activities.active_task_ids().empty(); }));
  auto a = h_.store->task("a");
  EXPECT_EQ(a->status, "failed") << "the person was told it stopped";
  EXPECT_EQ(a->error, "Stopped");
  EXPECT_EQ(h_.events("task-progress", "a").back()["status"], "failed") << "no completion after the stop";
  EXPECT_TRUE(h_.events("task-clips-updated", "a").empty());

  // Continue finishes it from the stored work.
  analyser_->ends_anyway = false;
  // With hold still set, the resumed run would wait in the analyser again and never complete.
  analyser_->hold = false;
  const auto no_credentials = [](state::AppConfig&) -> std::expected<void, common::Error> { return {}; };
  // An aborted project is failed, not paused, so it goes on through resume_task rather than
  // continue_paused_tasks.
  auto resumed = project::resume_task(h_.services, "a", no_credentials, {});
  ASSERT_TRUE(resumed) << resumed.error();
  ASSERT_TRUE(h_.wait_settled("a", "completed"));
}

}  // namespace
