/*
 * Runs the lifecycle commands against a harness that supplies the services, store, queue and data
 * folder of one test. A test seeds records with add_task, calls a command directly, then compares
 * the returned task or error text with the stored record, the queue order, the page events and the
 * files on disk. Where the state a command leaves behind matters, the queue is paused first so
 * that no job changes it. Where a running job matters, a waiting analyser holds it, and
 * wait_started must return before the next command.
 */
#include "project/task_lifecycle.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "project/task_life_observer.hpp"
#include "project/task_queue_front.hpp"
#include "runtime/task_runner.hpp"
#include "testing/task_harness.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::Harness;

// Success becomes the text "<ok>", so a table can list accepted and refused calls in one expected
// column; the auto parameter takes the result of any command.
std::string error_of(const auto& result) { return result ? std::string("<ok>") : result.error().message(); }

// Leaving out the id makes the command choose one; the other request fields stay absent or at
// their defaults.
project::StartTask start_request(const fs::path& source, std::optional<std::string> id = std::nullopt) {
  project::StartTask r;
  r.sourceVideoPath = source.string();
  r.localId = std::move(id);
  return r;
}

// Stands in for the shell's credential step: the cloud mode needs them.
std::expected<void, common::Error> no_credentials(state::AppConfig& config) {
  // The table below sends the mode as "cloud" and still expects this refusal, so start_task has to
  // store the normalised name in the configuration before it runs the credential step.
  if (config.recognitionMode == "orvanecloud")
    return std::unexpected(common::Error::invalid_input("Orvane Cloud credentials are required"));
  return {};
}

bool is_dir(const fs::path& p) { return fs::is_directory(p); }

// An observer of projects' lives that writes down what it hears, a line each.
class RecordedLife final : public project::TaskLifeObserver {
 public:
  // The token is written down with the event because the submission and the later reports are
  // expected to carry different ones.
  void submitted(const state::AppConfig&, const state::ClipTask& task, const std::optional<std::string>& token) override {
    add(task, "submitted " + task.localId, token);
  }
  void stage(const state::AppConfig&, const state::ClipTask& task, std::string_view stage,
             const std::optional<std::string>& status, const std::optional<std::string>& token) override {
    // A missing status is written as "-", which keeps the fields of the line in place for the
    // comparison.
    add(task, "stage " + task.localId + " " + status.value_or("-") + " " + std::string(stage), token);
  }
  void finished(const state::AppConfig&, const state::ClipTask& task, bool succeeded,
                const std::optional<std::string>& token) override {
    // One callback reports both outcomes, so the flag selects the word; a cancellation arrives
    // through its own callback.
    add(task, (succeeded ? "finished " : "failed ") + task.localId, token);
  }
  void cancelled(const state::AppConfig&, const state::ClipTask& task,
                 const std::optional<std::string>& token) override {
    add(task, "cancelled " + task.localId, token);
  }
  // The lines heard of one project, in order.
  std::vector<std::string> heard(const std::string& id) const {
    // Reports can arrive from a job's thread while the test thread reads, so the lines are copied
    // out under the lock.
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [of, line] : lines_)
      if (of == id) out.push_back(line);
    return out;
  }

 private:
  // Each line is stored beside the project's id, which lets heard() filter by project without
  // parsing the text. With a token "t" the line ends in " token=t"; without one nothing is added.
  void add(const state::ClipTask& task, std::string line, const std::optional<std::string>& token) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(task.localId, token ? line + " token=" + *token : line);
  }
  // Mutable because heard() is const and still has to lock.
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> lines_;
};

}  // namespace

// Each refused row can break more than one rule, and the error it expects shows which check comes
// first.
TEST(TaskLifecycle, StartSettlesTheIdAndRefusesBadRequestsInOrder) {
  Harness h;
  // Accepted jobs finish by themselves, so the test can wait for "completed".
  h.services->analyser = std::make_shared<testing_support::CompletingAnalyser>();
  const auto source = h.source_file();
  struct Case {
    std::optional<std::string> id;
    std::string source;
    std::optional<std::string> mode;
    std::string expected;  // the stored id, or the error
  };
  // Braces, capitals and the urn:uuid: form without hyphens are spellings of the same UUID; both
  // accepted rows must settle to the lowercase hyphenated text.
  const std::string upper = "{0A1B2C3D-4E5F-4061-8A7B-9C8D7E6F5A4B}";
  const std::string lower = "0a1b2c3d-4e5f-4061-8a7b-9c8d7e6f5a4b";
  // The id "abc" is bad in five rows, yet the rows with a missing file, a folder or a padded path
  // expect the video error, and the cloud row expects the credentials error. The id is therefore
  // judged after both. The source path is taken as it stands, not trimmed, so a leading space
  // makes it a different path.
  const Case cases[] = {
      {upper, source.string(), std::nullopt, lower},
      {"urn:uuid:0A1B2C3D4E5F40618A7B9C8D7E6F5A4B", source.string(), std::nullopt, lower},
      {"abc", source.string(), std::nullopt, "Invalid local task ID"},
      {"abc", (source.parent_path() / "missing.mp4").string(), std::nullopt, "Select a valid video file"},
      {"abc", source.parent_path().string(), std::nullopt, "Select a valid video file"},
      {"abc", " " + source.string(), std::nullopt, "Select a valid video file"},
      {"abc", source.string(), std::string("cloud"), "Orvane Cloud credentials are required"},
      {"../x", source.string(), std::nullopt, "Invalid local task ID"},
      {std::string(1000, 'a'), source.string(), std::nullopt, "Invalid local task ID"},
  };
  for (const auto& c : cases) {
    auto r = start_request(c.source, c.id);
    r.recognitionMode = c.mode;
    auto task = project::start_task(h.services, r, no_credentials, "token");
    // The one column holds either the id of the accepted task or the message of the refusal.
    EXPECT_EQ(task ? task->localId : task.error().message(), c.expected) << c.id.value_or("");
  }
  // The first two rows share one id, so a single record remains after the whole table.
  EXPECT_TRUE(h.wait_settled(lower, "completed"));
  EXPECT_EQ(h.store->tasks().size(), 1u) << "refused requests store nothing";

  // An id of white space counts as absent instead of being refused.
  auto blank = project::start_task(h.services, start_request(source, "  "), no_credentials, "token");
  ASSERT_TRUE(blank);
  // A hyphenated UUID has 32 hex digits and 4 hyphens, 36 characters. The version digit opens the
  // third group: 8 digits, a hyphen, 4 digits and a hyphen come before it, which puts it at index
  // 14.
  EXPECT_EQ(blank->localId.size(), 36u);
  EXPECT_EQ(blank->localId[14], '4') << "a new version 4 id";
  EXPECT_EQ(blank->llmMode, "local");
  EXPECT_TRUE(is_dir(*runtime::task_work_dir(testing_support::environment_folders(), blank->localId)));
  EXPECT_EQ(fs::path(blank->previewVideoPath).filename(), "preview.mp4");
  EXPECT_TRUE(h.wait_settled(blank->localId, "completed"));
}

// Only a file that probes as a video becomes a project (and is served to the page): a sound
// recording is told so in its own words, anything else that is no video as before.
TEST(TaskLifecycle, OnlyAVideoBecomesAProject) {
  // An accepted file would start a job here, so the completing analyser is set even though each
  // row expects a refusal.
  Harness h;
  h.services->analyser = std::make_shared<testing_support::CompletingAnalyser>();
  const fs::path folder = h.source_file().parent_path();
  const fs::path sound = folder / "interview.m4a";
  // Two seconds of a sine tone encoded as AAC give a sound media file without a video stream,
  // which must be told apart from a damaged one.
  const std::string make = "ffmpeg -v error -y -f lavfi -i sine=f=440:sample_rate=48000:duration=2 -c:a aac '" +
                           sound.string() + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);
  // The extension says video and the content does not, so a check of the name alone would let this
  // file through.
  std::ofstream(folder / "notes.mp4") << "not really a video";
  // The unnamed stream creates the file and closes it at once, which leaves it zero bytes long.
  std::ofstream(folder / "empty.mp4");
  const std::string damaged = "The source video cannot be opened; the file is damaged, incomplete or not a video";
  struct Case {
    fs::path source;
    std::string refusal;
  } cases[] = {
      {sound, "The file holds no video, only sound or other data; choose a video file"},
      {folder / "notes.mp4", damaged},
      {folder / "empty.mp4", damaged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source.filename().string());
    auto task = project::start_task(h.services, start_request(c.source, std::nullopt), no_credentials, "t");
    ASSERT_FALSE(task.has_value());
    EXPECT_EQ(task.error().message(), c.refusal);
  }
  EXPECT_TRUE(h.store->tasks().empty()) << "no project was made";
}

// A start with the id of a finished project reuses its record: where the project came from and
// when it was created stay, while the outcome of the earlier run is wiped.
TEST(TaskLifecycle, StartingAgainKeepsOriginAndCreationAndClearsResults) {
  Harness h;
  h.services->analyser = std::make_shared<testing_support::CompletingAnalyser>();
  const std::string id = "0a1b2c3d-4e5f-4061-8a7b-9c8d7e6f5a4b";
  auto old = h.add_task(id, "completed", 1.0);
  // These fields are given values that a fresh record would not have, so the checks below can tell
  // kept fields from cleared ones.
  old.projectOrigin = "url_import";
  old.sampleVersion = 3;
  old.urlImport = state::UrlImportState{"https://example.com/v", std::nullopt, true, std::nullopt, std::nullopt};
  old.manifestPath = "/old/manifest.json";
  old.error = "old";
  ASSERT_TRUE(h.store->upsert_task(old));
  h.queue->pause();  // the stored record is what the command wrote
  auto task = project::start_task(h.services, start_request(h.source_file(), id), no_credentials, "t");
  ASSERT_TRUE(task) << task.error();
  EXPECT_EQ(task->status, "queued");
  EXPECT_EQ(task->message, "Task created");
  // This is the creation time the harness gave the record; a start that stamped a new one would
  // differ.
  EXPECT_EQ(task->createdAt, "1700000000");
  EXPECT_EQ(task->projectOrigin, "url_import");
  EXPECT_EQ(task->sampleVersion, 3u);
  // Only the state of the import goes; the origin checked above still says that the project came
  // from a link.
  EXPECT_FALSE(task->urlImport);
  EXPECT_FALSE(task->manifestPath);
  EXPECT_FALSE(task->error);
  // The job has been held in the paused queue until now; resuming and dispatching lets it run to
  // the end.
  h.queue->resume();
  project::dispatch_pipeline_queue(h.services);
  EXPECT_TRUE(h.wait_settled(id, "completed"));
}

// Resume picks a project by its local id and keeps its progress; reanalyse picks it by the
// server's job id and starts from zero.
TEST(TaskLifecycle, ResumeAndReanalyseRules) {
  Harness h;
  // Accepted jobs stay pending, so their records read "queued" and the queue order can be checked.
  h.queue->pause();
  h.add_task("interrupted", "interrupted", 0.4);
  auto done = h.add_task("done", "completed", 1.0);
  fs::remove(done.sourceVideoPath);
  h.add_task("cancelled", "cancelled");
  auto gone = h.add_task("gone", "failed");
  struct Case {
    std::string id;
    std::string expected;
  };
  // The rows depend on each other: the first one queues "interrupted", so the fourth, with the
  // same id, finds it already running. An id that is no storage name gives the same answer as one
  // the store does not hold.
  const Case cases[] = {{" interrupted ", "<ok>"},
                        {"done", "Task already completed"},
                        {"cancelled", "Task cannot continue in its current state"},
                        {"interrupted", "Task is already running"},
                        {"../x", "Task not found"},
                        {"", "Task not found"}};
  for (const auto& c : cases)
    EXPECT_EQ(error_of(project::resume_task(h.services, c.id, no_credentials, {})), c.expected) << c.id;
  auto resumed = h.store->task("interrupted");
  EXPECT_EQ(resumed->status, "queued");
  EXPECT_EQ(resumed->message, "Preparing to resume task");
  EXPECT_DOUBLE_EQ(resumed->progress, 0.4);
  // A failed project may be resumed, so this call gets past the check of its state and stops at
  // the missing source.
  fs::remove(h.store->task("gone")->sourceVideoPath);
  EXPECT_EQ(error_of(project::resume_task(h.services, "gone", no_credentials, {})),
            "Source video file not found; cannot resume task");

  (void)h.store->update_task("done", [](state::ClipTask& t) { t.serverJobId = "job-7"; });
  // A job id of white space is reported as missing, while an unknown one is looked up and not
  // found.
  EXPECT_EQ(error_of(project::reanalyze_task(h.services, "  ", no_credentials, {})), "Missing job_id");
  EXPECT_EQ(error_of(project::reanalyze_task(h.services, "job-8", no_credentials, {})),
            "No local record for this task; cannot reanalyze");
  // The job id is padded to show that it is trimmed, and the extras must replace what the record
  // held.
  auto again = project::reanalyze_task(h.services, " job-7 ", no_credentials, {std::string("key"), 12.0});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->status, "queued");
  // The text depends on the queue: "interrupted" is ahead, so this project is told to wait.
  EXPECT_EQ(again->message, "Waiting for previous local task") << "queued behind the resumed task";
  EXPECT_DOUBLE_EQ(again->progress, 0);
  EXPECT_EQ(again->usageReservationKey, "key");
  // The marker file in the work folder is how the request for a new analysis is left on disk.
  EXPECT_TRUE(fs::is_regular_file(*runtime::task_work_dir(testing_support::environment_folders(), "done") /
                                  "reanalyze-pending"));
  EXPECT_EQ(h.queue->ordered_task_ids(), (std::vector<std::string>{"interrupted", "done"}));
  // The pending jobs are dropped before the harness goes.
  h.queue->pause_and_drain();
}

TEST(TaskLifecycle, CopyMakesANewProjectAndLeavesTheSource) {
  Harness h;
  h.queue->pause();
  auto source = h.add_task("src", "completed", 1.0);
  // The source is made a sample with a server job, so the checks can show that the copy does not
  // inherit the sample origin.
  source.projectOrigin = "sample";
  source.serverJobId = "job-1";
  ASSERT_TRUE(h.store->upsert_task(source));
  struct Case {
    std::string strategy;
    std::string stored;
  };
  // The strategy is trimmed and matched by exact case: " rolling_window " is stored as
  // "sliding_window", while the capitals of "SLIDING_WINDOW" match nothing and fall back to
  // "auto".
  const Case cases[] = {
      {" rolling_window ", "sliding_window"}, {"SLIDING_WINDOW", "auto"}, {"emotion_anchor", "emotion_anchor"}};
  for (const auto& c : cases) {
    auto copy = project::copy_task_with_strategy(h.services, {" src ", c.strategy}, no_credentials, "t");
    ASSERT_TRUE(copy) << copy.error();
    EXPECT_EQ(copy->candidateStrategy, c.stored);
    EXPECT_NE(copy->localId, "src");
    // Deletion hides a sample instead of removing it, so a copy that kept the origin could not be
    // removed like an ordinary project.
    EXPECT_FALSE(copy->projectOrigin);
    EXPECT_EQ(copy->sourceVideoPath, source.sourceVideoPath);
    EXPECT_EQ(copy->status, "queued");
  }
  // The whole record is compared, so a change to any field of the source would show.
  EXPECT_EQ(*h.store->task("src"), source);
  EXPECT_EQ(error_of(project::copy_task_with_strategy(h.services, {"", "auto"}, no_credentials, "t")),
            "Missing source task ID");
  EXPECT_EQ(error_of(project::copy_task_with_strategy(h.services, {"nope", "auto"}, no_credentials, "t")),
            "Source task not found");
  EXPECT_EQ(
      error_of(project::copy_task_with_strategy(h.services, {"src", "auto", std::string("x")}, no_credentials, "t")),
      "Invalid local task ID");
  // The three accepted copies each leave a source in the queue; the three refused requests leave
  // none.
  auto sources = h.queue->copy_sources();
  EXPECT_EQ(sources.size(), 3u);
  h.queue->pause_and_drain();
}

// The deletion meets a job that is really running, with files inside the data folder that must go
// and files elsewhere that must stay.
TEST(TaskLifecycle, DeleteWaitsForTheRunningJobAndRemovesOnlyTheProjectsFiles) {
  Harness h;
  // This analyser keeps the job alive until it is cancelled, so the deletion cannot succeed by
  // finding the job already over.
  auto analyser = std::make_shared<testing_support::WaitingAnalyser>();
  h.services->analyser = analyser;
  auto task = h.add_task("a");
  h.add_task("other");
  const auto other_dir = *runtime::task_work_dir(testing_support::environment_folders(), "other");
  fs::create_directories(other_dir);
  std::ofstream(other_dir / "keep.json") << "{}";
  // A final video the user keeps outside the data folder.
  const auto exported = h.home.root() / "exports" / "final.mp4";
  fs::create_directories(exported.parent_path());
  std::ofstream(exported) << "mine";
  (void)h.store->update_task("a", [&](state::ClipTask& t) { t.finalVideoPath = exported.string(); });
  ASSERT_TRUE(project::enqueue_pipeline_job(h.services, h.job("a")));
  // Without this wait the deletion could meet a job that is merely queued, which is a different
  // path.
  ASSERT_TRUE(analyser->wait_started());
  const auto rendered = h.home.data_dir() / "rendered-clips" / "a";
  fs::create_directories(rendered);

  auto left = project::delete_local_project(h.services, " a ");
  ASSERT_TRUE(left) << left.error();
  // Of the two projects only "other" is left in the returned list.
  EXPECT_EQ(left->size(), 1u);
  EXPECT_FALSE(h.store->task("a"));
  EXPECT_FALSE(h.running->is_running("a")) << "the job ended before its files went";
  EXPECT_FALSE(fs::exists(*runtime::task_work_dir(testing_support::environment_folders(), "a")));
  EXPECT_FALSE(fs::exists(rendered));
  EXPECT_TRUE(fs::exists(exported)) << "nothing outside the data folder is deleted";
  EXPECT_TRUE(fs::exists(task.sourceVideoPath));
  EXPECT_TRUE(fs::exists(other_dir / "keep.json"));
  // A job stopped by a deletion must not be shown to the page as a failure.
  for (const auto& e : h.events("task-progress", "a")) EXPECT_NE(e["status"], "failed");
}

TEST(TaskLifecycle, DeleteRefusesBadIdsHidesTheSampleAndDropsQueuedWork) {
  Harness h;
  // The queued project must never start, so that its deletion has to take it out of the queue.
  h.queue->pause();
  h.add_task("queued");
  ASSERT_TRUE(project::enqueue_pipeline_job(h.services, h.job("queued")));
  auto sample = h.add_task("sample", "completed", 1.0);
  sample.projectOrigin = "sample";
  ASSERT_TRUE(h.store->upsert_task(sample));
  const auto sample_dir = *runtime::task_work_dir(testing_support::environment_folders(), "sample");
  fs::create_directories(sample_dir);
  // The final video inside the data folder is the program's copy and goes; the source stays.
  auto inner = h.add_task("inner", "completed", 1.0);
  const auto final_copy = h.home.data_dir() / "exports" / "inner.mp4";
  fs::create_directories(final_copy.parent_path());
  std::ofstream(final_copy) << "copy";
  (void)h.store->update_task("inner", [&](state::ClipTask& t) { t.finalVideoPath = final_copy.string(); });
  // The final video names the source itself, with a leading space, so a plain comparison of the
  // two texts would take them for different files.
  auto same = h.add_task("same", "completed", 1.0);
  (void)h.store->update_task("same", [&](state::ClipTask& t) { t.finalVideoPath = " " + same.sourceVideoPath; });

  struct Case {
    std::string id;
    std::string expected;
  };
  // A name of a thousand letters is still a valid storage name and so gets as far as the lookup;
  // separators and blank text are refused before it.
  const Case cases[] = {{"   ", "Invalid project ID"},
                        {"../x", "Invalid project ID"},
                        {"a/b", "Invalid project ID"},
                        {"", "Invalid project ID"},
                        {std::string(1000, 'z'), "Project not found"},
                        {"missing", "Project not found"}};
  for (const auto& c : cases) EXPECT_EQ(error_of(project::delete_local_project(h.services, c.id)), c.expected);

  ASSERT_TRUE(project::delete_local_project(h.services, "sample"));
  // The record stays in the store with only the flag set, and the work folder is kept as well.
  EXPECT_TRUE(h.store->task("sample")->hidden);
  EXPECT_TRUE(fs::exists(sample_dir));

  ASSERT_TRUE(project::delete_local_project(h.services, "queued"));
  EXPECT_FALSE(h.queue->is_active_or_pending("queued"));
  EXPECT_FALSE(h.store->task("queued"));

  ASSERT_TRUE(project::delete_local_project(h.services, "inner"));
  EXPECT_FALSE(fs::exists(final_copy));
  ASSERT_TRUE(project::delete_local_project(h.services, "same"));
  EXPECT_TRUE(fs::exists(same.sourceVideoPath)) << "the source video is never deleted";
}

TEST(TaskLifecycle, DeleteWaitsForTheProjectsRenders) {
  Harness h;
  h.add_task("a", "completed", 1.0);
  std::atomic<int> polls{0};
  // The count rises before it is compared: calls one to three answer true and the fourth answers
  // false, so the command must have asked at least four times before it went on.
  h.services->project_renders_active = [&](const std::string&) { return ++polls < 4; };
  std::vector<std::string> removed;
  h.services->remove_project_renders = [&](const std::string& id) -> std::expected<void, common::Error> {
    removed.push_back(id);
    return {};
  };
  ASSERT_TRUE(project::delete_local_project(h.services, "a"));
  EXPECT_GE(polls.load(), 4);
  // The hook runs once, for this project alone.
  EXPECT_EQ(removed, (std::vector<std::string>{"a"}));
}

// One job runs and one waits behind it, so the exit has to deal with both kinds, and must leave a
// finished project as it is.
TEST(TaskLifecycle, ExitMarksRunningAndQueuedWorkInterrupted) {
  Harness h;
  auto analyser = std::make_shared<testing_support::WaitingAnalyser>();
  h.services->analyser = analyser;
  h.add_task("run");
  h.add_task("wait");
  h.add_task("done", "completed", 1.0);
  ASSERT_TRUE(project::enqueue_pipeline_job(h.services, h.job("run")));
  ASSERT_TRUE(analyser->wait_started());
  ASSERT_TRUE(project::enqueue_pipeline_job(h.services, h.job("wait")));
  auto tasks = project::pause_local_tasks_for_exit(h.services);
  ASSERT_TRUE(tasks) << tasks.error();
  for (const char* id : {"run", "wait"}) {
    EXPECT_EQ(h.store->task(id)->status, "interrupted") << id;
    EXPECT_EQ(h.store->task(id)->message, "Local processing was interrupted. Click to resume.");
  }
  EXPECT_EQ(h.store->task("done")->status, "completed");
  EXPECT_TRUE(h.wait_for([&] { return !h.running->is_running("run"); })) << "the cancelled job stops";
  // An empty answer shows that no job can start between this command and the end of the
  // application.
  EXPECT_FALSE(h.queue->take_next_if_idle()) << "the queue stays paused";
  // Checked again after the job has ended, because its own last write could have replaced the
  // status.
  EXPECT_EQ(h.store->task("run")->status, "interrupted") << "the stopped run leaves the record alone";
}

// In each half just one project can be queued at first; the others each break one condition, which
// is what keeps them out.
TEST(TaskLifecycle, ResumingInterruptedAndModelWaitingTasks) {
  Harness h;
  h.queue->pause();
  auto stored = state::AppConfig::defaults({});
  stored.serverUrl = "https://here.example.com";
  ASSERT_TRUE(h.store->save_config(stored));
  h.add_task("i1", "interrupted", 0.3);
  auto foreign = h.add_task("i2", "interrupted");
  // A reservation made on another server than the configured one keeps this project from being
  // resumed here.
  foreign.usageReservationKey = "reserved";
  foreign.serverUrl = "https://elsewhere.example.com";
  ASSERT_TRUE(h.store->upsert_task(foreign));
  // The record says "running" but no job stands behind it, and its source is gone, so it is not
  // counted.
  auto lost = h.add_task("i3", "running");
  fs::remove(lost.sourceVideoPath);
  h.add_task("done", "completed", 1.0);
  auto count = project::resume_interrupted_tasks(h.services, no_credentials);
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, 1u);
  EXPECT_EQ(h.queue->ordered_task_ids(), (std::vector<std::string>{"i1"}));
  // The second half checks the queue order again and so needs an empty queue.
  h.queue->pause_and_drain();

  h.add_task("w1", "waiting_models");
  h.add_task("w2", "model_setup_failed");
  auto gone = h.add_task("w3", "waiting_models", 0.2);
  fs::remove(gone.sourceVideoPath);
  auto cloud = h.add_task("w4", "waiting_models");
  cloud.llmMode = "orvanecloud";
  ASSERT_TRUE(h.store->upsert_task(cloud));
  std::vector<std::string> ids = {"w1", "w2", "w3", "w4"};
  // Ten thousand ids that are no storage names are added to the four real ones; they must be
  // passed over without failing the command.
  for (int i = 0; i < 10000; ++i) ids.push_back("../" + std::to_string(i));
  // Without retry_failed, "w2" is left where it is; "w4" uses the cloud mode and is not queued
  // either.
  ASSERT_TRUE(project::resume_model_waiting_tasks(h.services, false, ids));
  EXPECT_EQ(h.queue->ordered_task_ids(), (std::vector<std::string>{"w1"}));
  auto w3 = h.store->task("w3");
  EXPECT_EQ(w3->status, "failed");
  EXPECT_EQ(w3->error, "The original video is unavailable. Reconnect it before continuing.");
  ASSERT_EQ(h.events("task-progress", "w3").size(), 1u);
  // The event repeats the stored progress of 0.2, so the page's bar does not jump when the project
  // fails.
  EXPECT_EQ(h.events("task-progress", "w3")[0]["progress"], 0.2);
  // The same project is accepted once the retry is asked for, and joins the queue behind "w1".
  ASSERT_TRUE(project::resume_model_waiting_tasks(h.services, true, {"w2"}));
  EXPECT_EQ(h.queue->ordered_task_ids(), (std::vector<std::string>{"w1", "w2"}));
  h.queue->pause_and_drain();
}

// The observer of a project's life hears, in order, the submission with the token the page
// gave the command, each stage the record moves to (as the page is told it), and the end: a
// completion, a failure, or a cancellation. Later reports carry the signed-in user's token.
TEST(TaskLifecycle, TheLifeObserverHearsTheSubmissionEachStageAndTheEnd) {
  Harness h;
  auto life = std::make_shared<RecordedLife>();
  h.services->life = life;
  // This differs from the "t" given to start_task, so the lines show which of the two tokens a
  // report carried.
  h.services->access_token = [] { return std::expected<std::string, common::Error>("page-token"); };
  auto settings = state::AppConfig::defaults({});
  settings.userId = "user-1";
  ASSERT_TRUE(h.store->save_config(settings));
  auto completing = std::make_shared<testing_support::CompletingAnalyser>();
  auto throwing = std::make_shared<testing_support::ThrowingAnalyser>();
  auto waiting = std::make_shared<testing_support::WaitingAnalyser>();
  struct Case {
    std::string id;
    std::shared_ptr<project::TaskAnalyser> analyser;
    bool cancel;
    std::string settled;  // the record's status at the end ("" when a stop leaves it as it was)
    std::string end;
  } cases[] = {
      {"aaaaaaaa-0000-4000-8000-000000000001", completing, false, "completed", "finished"},
      {"aaaaaaaa-0000-4000-8000-000000000002", throwing, false, "failed", "failed"},
      {"aaaaaaaa-0000-4000-8000-000000000003", waiting, true, "", "cancelled"},
  };
  // The analyser is exchanged before each start, and each case settles before the next begins, so
  // no job runs with the wrong one.
  for (const auto& c : cases) {
    h.services->analyser = c.analyser;
    auto task = project::start_task(h.services, start_request(h.source_file(), c.id), no_credentials, "t");
    ASSERT_TRUE(task) << c.end << ": " << task.error();
    if (c.cancel) {
      ASSERT_TRUE(waiting->wait_started());
      h.rt->cancels.request_cancel(c.id, false);
      // A cancelled run leaves no final status to wait for, so the test waits until both the job's
      // thread and its queue slot are free.
      ASSERT_TRUE(h.wait_for([&] { return !h.running->is_running(c.id) && !h.queue->is_active(c.id); }));
    } else {
      ASSERT_TRUE(h.wait_settled(c.id, c.settled)) << c.end;
    }
    // The expected stages are built from the running events sent to the page, which ties the
    // observer's reports to them in number, order and text.
    std::vector<std::string> expected = {"submitted " + c.id + " token=t"};
    for (const auto& e : h.events("task-progress", c.id))
      if (e["status"] == "running")
        expected.push_back("stage " + c.id + " running " + e["message"].get<std::string>() + " token=page-token");
    expected.push_back(c.end + " " + c.id + " token=page-token");
    // Submission, one stage and the end make three; without this check a run that sent no stage at
    // all would still match.
    EXPECT_GE(expected.size(), 3u) << c.end << ": at least one stage";
    EXPECT_EQ(life->heard(c.id), expected) << c.end;
  }
}
