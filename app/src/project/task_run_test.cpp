#include "project/task_run.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "media/kestrova_ffi.hpp"
#include "project/task_progress.hpp"
#include "project/task_queue_front.hpp"
#include "runtime/task_pause.hpp"
#include "testing/model_stand_ins.hpp"
#include "testing/task_harness.hpp"

namespace {

namespace fs = std::filesystem;
using project::PipelineJobKind;
using testing_support::Harness;

std::vector<std::string> statuses(const std::vector<nlohmann::ordered_json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e["status"].get<std::string>());
  return out;
}

}  // namespace

TEST(TaskQueueFront, SecondJobWaitsQueuedAndBothComplete) {
  Harness h;
  auto analyser = std::make_shared<testing_support::WaitingAnalyser>();
  h.services->analyser = analyser;
  h.add_task("a");
  h.add_task("b", "queued", 0.4);
  ASSERT_TRUE(project::enqueue_pipeline_job(h.services, h.job("a")));
  ASSERT_TRUE(analyser->wait_started());
  ASSERT_TRUE(project::enqueue_pipeline_job(h.services, h.job("b")));

  auto b = h.store->task("b");
  EXPECT_EQ(b->status, "queued");
  EXPECT_EQ(b->message, "Waiting for previous local task");
  EXPECT_DOUBLE_EQ(b->progress, 0.4) << "the stored progress stays";
  auto queued = h.events("task-progress", "b");
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].dump(),
            R"({"localId":"b","status":"queued","progress":0.0,"message":"Waiting for previous local task",)"
            R"("serverJobId":null,"error":null})");
  EXPECT_FALSE(project::enqueue_pipeline_job(h.services, h.job("b"))) << "a queued task is refused";

  analyser->release();
  ASSERT_TRUE(h.wait_settled("a", "completed"));
  ASSERT_TRUE(h.wait_settled("b", "completed"));
  auto a = h.store->task("a");
  EXPECT_DOUBLE_EQ(a->progress, 1.0);
  EXPECT_EQ(a->message, "Task complete");
  EXPECT_EQ(a->serverJobId, "local-a");
  EXPECT_EQ(a->previewVideoPath, a->sourceVideoPath);
  // Start, the profanity list (on by default), the analysis's own stage, the completion.
  EXPECT_EQ(statuses(h.events("task-progress", "a")),
            (std::vector<std::string>{"running", "running", "running", "completed"}));
  EXPECT_EQ(h.events("task-progress", "a")[1]["message"], "Preparing profanity filter list");
  auto last = h.events("task-progress", "a").back();
  EXPECT_EQ(last["progress"], 1.0);
  EXPECT_EQ(last["serverJobId"], "local-a");
  auto clips = h.events("task-clips-updated", "a");
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_EQ(clips[0].dump(), R"({"clipCount":2,"localId":"a"})");
  EXPECT_EQ(statuses(h.events("task-progress", "b")),
            (std::vector<std::string>{"queued", "running", "running", "running", "completed"}));
  EXPECT_EQ(h.events("task-progress", "b")[1]["message"], "Resuming local analysis from saved progress");
}

TEST(TaskQueueFront, ThrowingAnalysisFailsTheTaskAndTheQueueMovesOn) {
  Harness h;
  h.services->analyser = std::make_shared<testing_support::ThrowingAnalyser>();
  h.add_task("a", "queued", 0.3);
  ASSERT_TRUE(project::enqueue_pipeline_job(h.services, h.job("a")));
  ASSERT_TRUE(h.wait_settled("a", "failed"));
  auto a = h.store->task("a");
  EXPECT_EQ(a->message, "Task failed");
  EXPECT_EQ(a->error, "Task thread exited unexpectedly: scene model crashed");
  EXPECT_DOUBLE_EQ(a->progress, 0.3) << "a failed run keeps the stored progress";
  ASSERT_TRUE(h.wait_for([&] {
    return !h.events("task-progress", "a").empty() && h.events("task-progress", "a").back()["status"] == "failed";
  }));
  auto failed = h.events("task-progress", "a").back();
  EXPECT_EQ(failed["progress"], 1.0);
  EXPECT_EQ(failed["error"], "Task thread exited unexpectedly: scene model crashed");

  h.services->analyser = std::make_shared<testing_support::CompletingAnalyser>();
  h.add_task("b");
  ASSERT_TRUE(project::enqueue_pipeline_job(h.services, h.job("b")));
  EXPECT_TRUE(h.wait_settled("b", "completed"));
}

TEST(TaskQueueFront, ThreadThatCannotStartFailsTheTaskAndDispatchesTheNext) {
  Harness h;
  h.services->analyser = std::make_shared<testing_support::CompletingAnalyser>();
  // The first start fails; later ones make real threads.
  auto first = std::make_shared<std::atomic<bool>>(true);
  h.services->start_thread = [first](std::function<void()> body) {
    if (first->exchange(false)) return false;
    return project::start_detached_thread(std::move(body));
  };
  h.add_task("a");
  h.add_task("b");
  // Both queue before either is dispatched: pause the queue while they go in.
  h.queue->pause();
  ASSERT_TRUE(project::enqueue_pipeline_job(h.services, h.job("a")));
  ASSERT_TRUE(project::enqueue_pipeline_job(h.services, h.job("b")));
  h.queue->resume();
  project::dispatch_pipeline_queue(h.services);
  ASSERT_TRUE(h.wait_settled("b", "completed"));
  auto a = h.store->task("a");
  EXPECT_EQ(a->status, "failed");
  EXPECT_EQ(a->error, "failed to spawn thread");
  EXPECT_FALSE(h.running->is_running("a"));
  EXPECT_FALSE(h.queue->is_active_or_pending("a"));
}

TEST(TaskQueueFront, CancelledRunIsAStopNotAFailure) {
  Harness h;
  auto analyser = std::make_shared<testing_support::WaitingAnalyser>();
  h.services->analyser = analyser;
  h.add_task("a");
  ASSERT_TRUE(project::enqueue_pipeline_job(h.services, h.job("a")));
  ASSERT_TRUE(analyser->wait_started());
  h.rt->cancels.request_cancel("a", false);
  ASSERT_TRUE(h.wait_for([&] { return !h.running->is_running("a") && !h.queue->is_active("a"); }));
  auto a = h.store->task("a");
  EXPECT_EQ(a->status, "running") << "the record stays as the stopping command left it";
  EXPECT_FALSE(a->error);
  for (const auto& e : h.events("task-progress", "a")) EXPECT_NE(e["status"], "failed");
}

TEST(TaskRun, StartingStageOfFreshResumedAndReanalysedRuns) {
  struct Case {
    double stored;
    bool marker;
    PipelineJobKind kind;
    double progress;
    const char* message;
  };
  const Case cases[] = {
      {1.0, false, PipelineJobKind::Analysis, 0.99, "Resuming local analysis from saved progress"},
      {-0.5, false, PipelineJobKind::Analysis, 0.0, "Starting local analysis"},
      {0.5, true, PipelineJobKind::Analysis, 0.0, "Starting local reanalysis"},
      {0.5, false, PipelineJobKind::Reanalysis, 0.0, "Starting local reanalysis"},
  };
  for (const auto& c : cases) {
    Harness h;
    auto analyser = std::make_shared<testing_support::CompletingAnalyser>();
    h.services->analyser = analyser;
    h.add_task("a", "queued", c.stored);
    auto job = h.job("a", c.kind);
    if (c.marker) {
      fs::create_directories(job.work_dir);
      std::ofstream(fs::path(job.work_dir) / "reanalyze-pending") << "pending";
    }
    ASSERT_TRUE(project::enqueue_pipeline_job(h.services, job));
    ASSERT_TRUE(h.wait_settled("a", "completed"));
    auto first = h.events("task-progress", "a").at(0);
    EXPECT_EQ(first["message"], c.message) << c.stored;
    EXPECT_DOUBLE_EQ(first["progress"].get<double>(), c.progress) << c.stored;
    EXPECT_EQ(analyser->last_reanalyze.load(), c.marker || c.kind == PipelineJobKind::Reanalysis);
  }
}

TEST(TaskRun, UnsupportedContentCompletesWithItsMessageAndMissingSourceFails) {
  Harness h;
  auto analyser = std::make_shared<testing_support::CompletingAnalyser>(0);
  analyser->status = "unsupported_content";
  h.services->analyser = analyser;
  h.add_task("a");
  ASSERT_TRUE(project::enqueue_pipeline_job(h.services, h.job("a")));
  ASSERT_TRUE(h.wait_settled("a", "completed"));
  EXPECT_EQ(h.store->task("a")->message, "Unsupported content");
  EXPECT_EQ(h.events("task-clips-updated", "a").at(0)["clipCount"], 0);

  auto b = h.add_task("b");
  fs::remove(b.sourceVideoPath);
  ASSERT_TRUE(project::enqueue_pipeline_job(h.services, h.job("b")));
  ASSERT_TRUE(h.wait_settled("b", "failed"));
  EXPECT_EQ(h.store->task("b")->error, "Source video file not found");
  EXPECT_EQ(analyser->calls.load(), 1);
}

TEST(TaskRun, CopyJobWithoutSourceIsDroppedAndOrvaneCloudNeverWaitsForModels) {
  Harness h;
  h.services->analyser = std::make_shared<testing_support::CompletingAnalyser>();
  std::atomic<int> prepared{0};
  h.services->prepare_models =
      [&](const project::PipelineJob&) -> std::expected<local_ai::models::PreparedModels, common::Error> {
    ++prepared;
    return {};
  };
  h.add_task("copy");
  ASSERT_TRUE(project::enqueue_pipeline_job(h.services, h.job("copy", PipelineJobKind::Copy)));
  ASSERT_TRUE(h.wait_for([&] { return !h.queue->is_active_or_pending("copy"); }));
  EXPECT_EQ(h.store->task("copy")->status, "queued") << "the copied task keeps its stored state";

  auto cloud = h.add_task("cloud");
  auto job = h.job("cloud");
  job.config.recognitionMode = "orvanecloud";
  ASSERT_TRUE(project::enqueue_pipeline_job(h.services, job));
  ASSERT_TRUE(h.wait_settled("cloud", "completed"));
  EXPECT_EQ(prepared.load(), 0);

  h.add_task("local");
  ASSERT_TRUE(project::enqueue_pipeline_job(h.services, h.job("local")));
  ASSERT_TRUE(h.wait_settled("local", "completed"));
  EXPECT_EQ(prepared.load(), 1);
  EXPECT_EQ(h.events("task-progress", "local").at(0)["status"], "waiting_models");
}

// A build without runtime packages and no speech server of the user's: the custom mode starts
// without speech and says why, the local mode fails with what the user can do about it.
TEST(TaskRun, WithoutASpeechRuntimeOnlyTheCustomModeStarts) {
  Harness h;
  h.services->analyser = std::make_shared<testing_support::CompletingAnalyser>();
  testing_support::ModelStandIns models;
  models.runtimes.set_packages_unavailable(
      common::Error::invalid_input("This build has no Local AI runtime signing key; runtime packages are refused"));
  h.services->prepare_models = [&models](const project::PipelineJob& job) {
    return local_ai::models::prepare_task_models(
        models.downloads(), {job.config.whisperModel, job.config.recognitionMode, job.config.proxyMode,
                             project::analysis_from_signals(job.task)});
  };
  const std::string why =
      "The local speech runtime is not available in this build: This build has no Local AI runtime signing key; "
      "runtime packages are refused; choose your speech server in Settings";

  h.add_task("custom");
  auto custom = h.job("custom");
  custom.config.recognitionMode = "custom";
  ASSERT_TRUE(project::enqueue_pipeline_job(h.services, custom));
  ASSERT_TRUE(h.wait_settled("custom", "completed"));
  EXPECT_EQ(h.store->task("custom")->captionsUnavailable, why);

  h.add_task("local");
  ASSERT_TRUE(project::enqueue_pipeline_job(h.services, h.job("local")));
  ASSERT_TRUE(h.wait_settled("local", "model_setup_failed"));
  EXPECT_EQ(h.store->task("local")->error, why);
  EXPECT_EQ(h.store->task("local")->message, why);
  EXPECT_EQ(models.files.ensure_calls, 0) << "no model is fetched for a server that cannot run";

  // The same local project analysed from the video's own signals needs neither server: it
  // completes without captions and says why.
  h.add_task("signals");
  auto signals = h.job("signals");
  signals.task.productionPreferences.analysisMode = "candidate_render";
  ASSERT_TRUE(project::enqueue_pipeline_job(h.services, signals));
  ASSERT_TRUE(h.wait_settled("signals", "completed"));
  EXPECT_EQ(h.store->task("signals")->captionsUnavailable, why);
  EXPECT_EQ(models.files.ensure_calls, 0);
}

TEST(TaskRun, PanicPayloadTexts) {
  auto text = [](auto thrown) {
    try {
      throw thrown;
    } catch (...) {
      return project::panic_payload_message(std::current_exception());
    }
  };
  EXPECT_EQ(text(std::runtime_error("boom")), "boom");
  EXPECT_EQ(text(std::string("owned")), "owned");
  EXPECT_EQ(text("constant"), "constant");
  EXPECT_EQ(text(42), "unknown panic");
}

namespace {

// Local AI servers whose check answers a scripted verification.
class ScriptedLocalAi : public project::LocalAiControl {
 public:
  explicit ScriptedLocalAi(local_ai::runtime::LocalAiRuntimeVerification v) : verification_(std::move(v)) {}
  std::expected<std::shared_ptr<void>, common::Error> acquire() override {
    ++leases;
    return std::shared_ptr<void>(nullptr, [this](void*) { --leases; });
  }
  local_ai::runtime::LocalAiRuntimeVerification verify(const std::string&, bool local_model) override {
    last_local_model = local_model;
    return verification_;
  }
  std::expected<void, common::Error> stop_checked() override {
    ++stops;
    return {};
  }
  std::atomic<int> leases{0};
  std::atomic<int> stops{0};
  std::atomic<bool> last_local_model{false};

 private:
  local_ai::runtime::LocalAiRuntimeVerification verification_;
};

}  // namespace

TEST(TaskRun, LocalAiCheckOfLocalModes) {
  struct Case {
    local_ai::runtime::LocalAiRuntimeVerification verification;
    std::string status;
    std::string message;
    std::optional<std::string> error;
  };
  local_ai::runtime::LocalAiRuntimeVerification ready;
  ready.ready = true;
  local_ai::runtime::LocalAiRuntimeVerification down;
  down.message = "The speech server did not start.";
  local_ai::runtime::LocalAiRuntimeVerification stopped;
  stopped.message = "Stopped.";
  stopped.detail = common::Error::cancelled();
  // The kind decides, not the text: a pause in other words is an interruption, and a server
  // whose failure reads "cancelled" or the paused text is a failure.
  local_ai::runtime::LocalAiRuntimeVerification paused = stopped;
  paused.detail = common::Error::paused("The local servers were stopped for the pause");
  local_ai::runtime::LocalAiRuntimeVerification says_cancelled = down;
  says_cancelled.detail = common::Error::failed(" Cancelled ");
  local_ai::runtime::LocalAiRuntimeVerification says_paused = down;
  says_paused.detail = common::Error::failed(std::string(runtime::kProcessingPaused));
  const std::string unavailable =
      "The speech server did not start. Use Orvane Cloud or review local processing in Settings.";
  const std::string interrupted = "Local AI service startup was interrupted. Select Continue to resume.";
  const Case cases[] = {
      {ready, "completed", "Task complete", std::nullopt},
      {down, "local_ai_unavailable", unavailable, unavailable},
      {stopped, "interrupted", interrupted, std::nullopt},
      {paused, "interrupted", interrupted, std::nullopt},
      {says_cancelled, "local_ai_unavailable", unavailable, " Cancelled "},
      {says_paused, "local_ai_unavailable", unavailable, std::string(runtime::kProcessingPaused)},
  };
  for (const auto& c : cases) {
    Harness h;
    auto ai = std::make_shared<ScriptedLocalAi>(c.verification);
    h.services->local_ai = ai;
    h.services->analyser = std::make_shared<testing_support::CompletingAnalyser>();
    h.add_task("a");
    ASSERT_TRUE(project::enqueue_pipeline_job(h.services, h.job("a")));
    ASSERT_TRUE(h.wait_settled("a", c.status)) << c.status;
    ASSERT_TRUE(h.wait_for([&] { return ai->leases == 0; })) << "the lease ends with the thread";
    auto a = h.store->task("a");
    EXPECT_EQ(a->message, c.message);
    EXPECT_EQ(a->error, c.error);
    EXPECT_TRUE(ai->last_local_model.load()) << "mode local needs the language model on the device";
    auto events = statuses(h.events("task-progress", "a"));
    EXPECT_EQ(events.at(0), "verifying_local_ai");
    EXPECT_EQ(events.back(), c.status);
  }
}

TEST(TaskRun, ACustomEndpointProjectGoesOnWithoutTheLocalSpeechServer) {
  // Only speech recognition would run on the device; without it the project is analysed without
  // transcripts and says why. A language-model failure, or one in the local mode, still stops it.
  // An analysis from the video's own signals asks no language model and goes on without speech
  // in every mode.
  local_ai::runtime::LocalAiRuntimeVerification asr_down;
  asr_down.failedComponent = "asr";
  asr_down.message = "This device could not start the local speech recognition service.";
  asr_down.detail =
      common::Error::not_found("Local ASR runtime is not installed; choose your speech server in Settings");
  local_ai::runtime::LocalAiRuntimeVerification llm_down = asr_down;
  llm_down.failedComponent = "llm";
  const std::string no_asr = "Local ASR runtime is not installed; choose your speech server in Settings";
  struct Case {
    std::string mode;
    std::string analysis;
    local_ai::runtime::LocalAiRuntimeVerification verification;
    std::string status;
    std::optional<std::string> captions_unavailable;
    bool language_model_asked;
  } cases[] = {
      {"custom", "full", asr_down, "completed", no_asr, false},
      {"custom", "full", llm_down, "local_ai_unavailable", std::nullopt, false},
      {"local", "full", asr_down, "local_ai_unavailable", std::nullopt, true},
      {"local", "candidate_render", asr_down, "completed", no_asr, false},
      {"local", "candidates_only", asr_down, "completed", no_asr, false},
      {"custom", "candidate_render", asr_down, "completed", no_asr, false},
  };
  for (const auto& c : cases) {
    Harness h;
    auto ai = std::make_shared<ScriptedLocalAi>(c.verification);
    h.services->local_ai = ai;
    h.services->analyser = std::make_shared<testing_support::CompletingAnalyser>();
    h.add_task("a");
    auto job = h.job("a");
    job.config.recognitionMode = c.mode;
    job.task.productionPreferences.analysisMode = c.analysis;
    ASSERT_TRUE(project::enqueue_pipeline_job(h.services, job));
    ASSERT_TRUE(h.wait_settled("a", c.status)) << c.mode << " " << c.analysis << " " << c.status;
    EXPECT_EQ(h.store->task("a")->captionsUnavailable, c.captions_unavailable) << c.mode << " " << c.analysis;
    EXPECT_EQ(ai->last_local_model.load(), c.language_model_asked) << c.mode << " " << c.analysis;
  }
}

// A completed analysis hands its project to the automatic renders only when the project asks for
// them; a stopped or failed run hands nothing.
TEST(TaskRun, ACompletedRunRendersItsHighlightsOnlyWhenTheProjectAsks) {
  Harness h;
  h.services->analyser = std::make_shared<testing_support::CompletingAnalyser>();
  std::mutex mutex;
  std::vector<std::string> rendered;
  h.services->render_highlights_automatically = [&](const state::ClipTask& task) {
    std::lock_guard lock(mutex);
    rendered.push_back(task.localId + (task.status == "completed" ? ":completed" : ":" + task.status));
  };
  h.add_task("on");
  auto off = h.add_task("off");
  off.productionPreferences.autoRender = false;
  ASSERT_TRUE(h.store->upsert_task(off));
  auto missing = h.add_task("missing");
  fs::remove(missing.sourceVideoPath);
  for (const char* id : {"on", "off", "missing"}) ASSERT_TRUE(project::enqueue_pipeline_job(h.services, h.job(id)));
  ASSERT_TRUE(h.wait_settled("on", "completed"));
  ASSERT_TRUE(h.wait_settled("off", "completed"));
  ASSERT_TRUE(h.wait_settled("missing", "failed"));
  std::lock_guard lock(mutex);
  EXPECT_EQ(rendered, (std::vector<std::string>{"on:completed"}));
}

// A recording whose every audio track is silent gives clips without sound: the finished project
// says so in the note the project page shows; one with sound says nothing of it.
TEST(TaskQueueFront, AProjectOfASilentRecordingSaysItsClipsHaveNoSound) {
  Harness h;
  h.services->analyser = std::make_shared<testing_support::CompletingAnalyser>();
  struct Case {
    const char* id;
    const char* sound;  // the lavfi source of the recording's one audio track
    bool silent;
  } cases[] = {{"silent", "anullsrc=r=48000:cl=stereo", true}, {"tone", "sine=frequency=440", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto task = h.add_task(c.id);
    const std::string make = "ffmpeg -nostdin -y -v error -f lavfi -i testsrc2=size=64x36:rate=10 -f lavfi -i " +
                             std::string(c.sound) + " -t 3 -c:v libx264 -preset ultrafast -c:a aac '" +
                             task.sourceVideoPath + "'";
    ASSERT_EQ(std::system(make.c_str()), 0);
    ASSERT_TRUE(project::enqueue_pipeline_job(h.services, h.job(c.id)));
    ASSERT_TRUE(h.wait_settled(c.id, "completed"));
    const auto done = h.store->task(c.id);
    if (c.silent)
      EXPECT_EQ(done->captionsUnavailable, media::kSilentSound);
    else
      EXPECT_FALSE(done->captionsUnavailable);
  }
}
