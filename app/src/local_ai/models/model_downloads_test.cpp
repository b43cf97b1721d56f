#include "local_ai/models/model_downloads.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "local_ai/models/model_preparation.hpp"
#include "testing/model_stand_ins.hpp"

namespace {

using local_ai::models::DownloadModel;
using local_ai::models::ModelDownloadTaskStatus;
using local_ai::models::PreparationSettings;
using testing_support::ModelStandIns;

constexpr uint64_t kWhisperBytes = 487601967ULL;
constexpr uint64_t kGemmaBytes = 5150682208ULL;
const std::string kPaused = "Task processing is paused. Select Continue in Projects first.";

std::vector<std::string> report_names(const ModelStandIns& s) { return s.reports.names(); }

// Every progress event of `name`: its fraction lies in 0..1 and matches its bytes (capped).
void expect_progress_events_bounded(const ModelStandIns& s, const std::string& name) {
  auto events = s.events.named(name);
  ASSERT_FALSE(events.empty()) << name;
  for (const auto& e : events) {
    const double progress = e.payload["progress"].get<double>();
    const uint64_t received = e.payload["receivedBytes"].get<uint64_t>();
    const uint64_t total = e.payload["totalBytes"].get<uint64_t>();
    EXPECT_GE(progress, 0.0) << e.payload.dump();
    EXPECT_LE(progress, 1.0) << e.payload.dump();
    EXPECT_DOUBLE_EQ(progress, std::min(1.0, double(received) / double(std::max<uint64_t>(total, 1))))
        << e.payload.dump();
  }
}

}  // namespace

TEST(ModelDownloadSlots, TakingAndReleasingFollowTheOutcome) {
  ModelStandIns s;
  auto& d = s.downloads();
  ASSERT_TRUE(d.begin_download_task(DownloadModel::kWhisper, "Small", 100000000, kWhisperBytes));
  auto taken = *d.slot_status(DownloadModel::kWhisper);
  EXPECT_TRUE(taken.running);
  EXPECT_EQ(taken.message, "Resuming model download");
  EXPECT_EQ(taken.model, "Small");
  EXPECT_EQ(taken.receivedBytes, 100000000u);
  EXPECT_DOUBLE_EQ(taken.progress, 100000000.0 / kWhisperBytes);

  auto again = d.begin_download_task(DownloadModel::kWhisper, "small", 0, kWhisperBytes);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "This model is already downloading in the background");
  EXPECT_TRUE(d.begin_download_task(DownloadModel::kGemma, std::nullopt, 0, kGemmaBytes)) << "slots are independent";
  EXPECT_EQ(d.slot_status(DownloadModel::kGemma)->message, "Starting model download");

  struct Case {
    const char* name;
    std::optional<common::Error> outcome;
    std::string message;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"success", std::nullopt, "Model ready", std::nullopt},
      {"paused", common::Error::paused(kPaused), "Download paused", std::nullopt},
      {"cancelled", common::Error::cancelled(), "Download paused", std::nullopt},
      {"exiting is a failure", common::Error::exiting("Kestrova is exiting; partial resources were retained"),
       "Download paused", "Kestrova is exiting; partial resources were retained"},
      {"failure", common::Error::failed("HTTP 404"), "Download paused", "HTTP 404"},
  };
  for (const Case& c : cases) {
    d.finish_download_task(DownloadModel::kGemma, std::nullopt);
    ASSERT_TRUE(d.begin_download_task(DownloadModel::kGemma, std::nullopt, 10, 100)) << c.name;
    d.finish_download_task(DownloadModel::kGemma, c.outcome);
    auto slot = *d.slot_status(DownloadModel::kGemma);
    EXPECT_FALSE(slot.running) << c.name;
    EXPECT_EQ(slot.message, c.message) << c.name;
    EXPECT_EQ(slot.error, c.error) << c.name;
    EXPECT_EQ(slot.receivedBytes, c.outcome ? 10u : 100u) << c.name;
  }

  s.set_paused(true);
  auto refused = d.begin_download_task(DownloadModel::kGemma, std::nullopt, 0, kGemmaBytes);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kPaused);
}

TEST(ModelDownloads, UnsupportedModelFailsBeforeAnythingChanges) {
  ModelStandIns s;
  auto out = s.downloads().download_whisper_model("medium", std::nullopt, "local_processing_setup");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "Unsupported Whisper model: medium; only small is available");
  EXPECT_TRUE(s.events.events().empty());
  EXPECT_TRUE(s.reports.reports().empty());
  EXPECT_EQ(*s.downloads().slot_status(DownloadModel::kWhisper), ModelDownloadTaskStatus{});
  EXPECT_EQ(s.runtimes.prepare_calls(), 0);
  EXPECT_EQ(s.flags.active_operations.load(), 0u);
}

TEST(ModelDownloads, SpeechDownloadEmitsProgressAndReportsTheAttempt) {
  ModelStandIns s;
  auto status = s.downloads().download_whisper_model(" Small", std::nullopt, "Settings");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->model, "small");
  EXPECT_TRUE(status->verified);
  EXPECT_EQ(status->sizeBytes, kWhisperBytes);
  EXPECT_EQ(s.runtimes.prepare_calls(), 1);
  EXPECT_EQ(s.files.ensure_calls, 1);

  // Two changes of the listing, around the progress of the runtime and the model.
  auto events = s.events.events();
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.front().name, "model-download-tasks-changed");
  EXPECT_TRUE(events.front().payload.is_null());
  EXPECT_EQ(events.back().name, "model-download-tasks-changed");
  EXPECT_EQ(s.events.named("model-download-tasks-changed").size(), 2u);
  expect_progress_events_bounded(s, "whisper-model-download-progress");
  auto progress = s.events.named("whisper-model-download-progress");
  EXPECT_EQ(progress.front().payload["message"], "Downloading speech recognition runtime");
  EXPECT_EQ(progress.back().payload.dump(), nlohmann::ordered_json({{"model", " Small"},
                                                                    {"receivedBytes", kWhisperBytes},
                                                                    {"totalBytes", kWhisperBytes},
                                                                    {"progress", 1.0},
                                                                    {"message", "Speech recognition model ready"}})
                                                .dump());
  bool capped = false;
  for (const auto& e : progress) capped |= e.payload["receivedBytes"].get<uint64_t>() > kWhisperBytes;
  EXPECT_TRUE(capped) << "the stand-in reports past the total once";

  auto slot = *s.downloads().slot_status(DownloadModel::kWhisper);
  EXPECT_FALSE(slot.running);
  EXPECT_EQ(slot.message, "Model ready");
  EXPECT_EQ(slot.model, " Small");
  EXPECT_DOUBLE_EQ(slot.progress, 1.0);

  ASSERT_EQ(report_names(s),
            (std::vector<std::string>{"dependency_download_started", "dependency_download_completed"}));
  const auto completed = s.reports.reports()[1].second;
  EXPECT_EQ(completed["dependencyComponent"], "local_ai_audio");
  EXPECT_EQ(completed["downloadTrigger"], "unknown");
  EXPECT_EQ(completed["proxyMode"], "none");
  EXPECT_EQ(completed["expectedBytes"], kWhisperBytes);
  EXPECT_EQ(completed["receivedBytes"], kWhisperBytes);
  EXPECT_EQ(completed["retainedBytes"], kWhisperBytes) << "what the store holds after the download";
  EXPECT_EQ(completed["verified"], true);
  EXPECT_TRUE(completed["durationMs"].is_number_unsigned());

  // Verified already: the runtime is prepared again, no model transfer.
  auto again = s.downloads().download_whisper_model("small", "system", "local_processing_setup");
  ASSERT_TRUE(again);
  EXPECT_EQ(s.files.ensure_calls, 1);
  EXPECT_EQ(s.runtimes.prepare_calls(), 2);
  EXPECT_EQ(s.events.named("whisper-model-download-progress").back().payload["message"],
            "Speech recognition model ready");
}

TEST(ModelDownloads, ResumedVisualDownloadReportsRetainedBytes) {
  ModelStandIns s;
  s.files.set_retained("gemma-4-e4b", 1000);
  auto tasks = s.downloads().tasks();
  ASSERT_TRUE(tasks) << tasks.error();
  EXPECT_EQ(local_ai::models::to_json(tasks->gemma).dump(),
            nlohmann::ordered_json({{"running", false},
                                    {"model", nullptr},
                                    {"receivedBytes", 1000},
                                    {"totalBytes", kGemmaBytes},
                                    {"progress", 1000.0 / double(kGemmaBytes)},
                                    {"message", "Download paused"},
                                    {"error", nullptr}})
                .dump());
  EXPECT_EQ(tasks->whisper, ModelDownloadTaskStatus{}) << "nothing retained: idle";

  auto status = s.downloads().download_gemma_model("system", "task_auto");
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->verified);
  EXPECT_EQ(status->sizeBytes, kGemmaBytes);
  expect_progress_events_bounded(s, "gemma-model-download-progress");
  EXPECT_EQ(s.events.named("gemma-model-download-progress").back().payload["message"],
            "Visual understanding model ready");
  ASSERT_EQ(report_names(s), (std::vector<std::string>{"dependency_download_started", "dependency_download_resumed",
                                                       "dependency_download_completed"}));
  for (const auto& [name, props] : s.reports.reports()) {
    EXPECT_EQ(props["resumed"], true) << name;
    EXPECT_EQ(props["downloadTrigger"], "task_auto") << name;
    EXPECT_EQ(props["dependencyComponent"], "local_ai_video") << name;
  }
  EXPECT_EQ(s.reports.reports()[1].second["retainedBytes"], 1000);
  // Installed in full: listed as the slot left it.
  EXPECT_EQ(s.downloads().tasks()->gemma.message, "Model ready");
}

TEST(ModelDownloads, ASecondRequestWhileOneRunsIsRefusedAndNotReported) {
  ModelStandIns s;
  s.files.hold_downloads();
  auto first =
      std::async(std::launch::async, [&] { return s.downloads().download_gemma_model({}, "local_processing_setup"); });
  s.files.wait_until_held(1);
  const size_t events = s.events.events().size();
  auto second = s.downloads().download_gemma_model({}, "local_processing_setup");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "This model is already downloading in the background");
  EXPECT_EQ(s.events.events().size(), events) << "a refused start emits nothing";
  EXPECT_EQ(report_names(s), (std::vector<std::string>{"dependency_download_started"}));
  EXPECT_TRUE(s.downloads().slot_status(DownloadModel::kGemma)->running);
  s.files.release_downloads();
  EXPECT_TRUE(first.get());
}

TEST(ModelDownloads, PauseStopsTheDownloadWithoutAnError) {
  ModelStandIns s;
  s.files.hold_downloads();
  auto run = std::async(std::launch::async, [&] { return s.downloads().download_whisper_model("small", {}, {}); });
  s.files.wait_until_held(1);
  s.set_paused(true);
  auto out = run.get();
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is_paused() || out.error().is_cancelled()) << out.error();
  auto slot = *s.downloads().slot_status(DownloadModel::kWhisper);
  EXPECT_FALSE(slot.running);
  EXPECT_EQ(slot.message, "Download paused");
  EXPECT_EQ(slot.error, std::nullopt);
  ASSERT_EQ(report_names(s), (std::vector<std::string>{"dependency_download_started", "dependency_download_paused"}));
  const auto paused = s.reports.reports()[1].second;
  EXPECT_EQ(paused["retainedBytes"], kWhisperBytes / 2);
  EXPECT_TRUE(paused["errorCode"].is_null());
  EXPECT_EQ(s.flags.active_operations.load(), 0u);
}

TEST(ModelDownloads, FailuresEndInTheSlotAndTheReport) {
  struct Case {
    const char* name;
    std::optional<common::Error> runtime_failure;
    std::optional<common::Error> store_failure;
    std::string error;
    std::string code;
    int ensure_calls;
  };
  const std::vector<Case> cases = {
      {"runtime host down", common::Error::failed("HTTP 503 from the runtime host"), std::nullopt,
       "HTTP 503 from the runtime host", "network_error", 0},
      {"digest mismatch", std::nullopt, common::Error::failed("SHA256 mismatch for ggml-small.bin"),
       "Failed to prepare Whisper small model: SHA256 mismatch for ggml-small.bin", "integrity_check_failed", 1},
      {"program exits", std::nullopt, common::Error::exiting("Kestrova is exiting; partial resources were retained"),
       "Failed to prepare Whisper small model: Kestrova is exiting; partial resources were retained",
       "dependency_download_failed", 1},
  };
  for (const Case& c : cases) {
    ModelStandIns s;
    s.runtimes.fail_prepare(c.runtime_failure);
    s.files.fail_downloads(c.store_failure);
    auto out = s.downloads().download_whisper_model("small", {}, {});
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().message(), c.error) << c.name;
    EXPECT_EQ(s.files.ensure_calls, c.ensure_calls) << c.name;
    auto slot = *s.downloads().slot_status(DownloadModel::kWhisper);
    EXPECT_EQ(slot.message, "Download paused") << c.name;
    EXPECT_EQ(slot.error, c.error) << c.name;
    ASSERT_EQ(report_names(s), (std::vector<std::string>{"dependency_download_started", "dependency_download_failed"}))
        << c.name;
    EXPECT_EQ(s.reports.reports()[1].second["errorCode"], c.code) << c.name;
  }
}

TEST(ModelDownloads, AFailedJobEndsTheDownloadWithTheModelsOwnText) {
  ModelStandIns s;
  s.runtimes.throw_in_prepare = true;
  auto whisper = s.downloads().download_whisper_model("small", {}, {});
  ASSERT_FALSE(whisper);
  EXPECT_EQ(whisper.error().message(), "Whisper model download task failed: job panicked: runtime stand-in threw");
  auto gemma = s.downloads().download_gemma_model({}, {});
  ASSERT_FALSE(gemma);
  EXPECT_EQ(gemma.error().message(), "Gemma model download task failed: job panicked: runtime stand-in threw");
  for (auto which : {DownloadModel::kWhisper, DownloadModel::kGemma}) {
    auto slot = *s.downloads().slot_status(which);
    EXPECT_FALSE(slot.running);
    EXPECT_TRUE(slot.error.has_value());
  }
  EXPECT_EQ(s.reports.names().back(), "dependency_download_failed");
  EXPECT_EQ(s.flags.active_operations.load(), 0u);
}

TEST(ModelPreparation, TwoProjectsAtOnceCauseOneDownloadOfEachModel) {
  ModelStandIns s;
  s.files.hold_downloads();
  const PreparationSettings settings{"small", "local", "none"};
  auto first = std::async(std::launch::async, [&] { return prepare_task_models(s.downloads(), settings); });
  s.files.wait_until_held(2);
  auto second = std::async(std::launch::async, [&] { return prepare_task_models(s.downloads(), settings); });
  while (s.downloads().waiters(DownloadModel::kWhisper) < 1 || s.downloads().waiters(DownloadModel::kGemma) < 1)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  s.files.release_downloads();
  auto a = first.get();
  auto b = second.get();
  EXPECT_TRUE(a) << a.error();
  EXPECT_TRUE(b) << b.error();
  EXPECT_EQ(s.files.ensure_calls, 2) << "one transfer per model";
  EXPECT_EQ(s.reports.names(),
            (std::vector<std::string>{"dependency_download_started", "dependency_download_started",
                                      "dependency_download_completed", "dependency_download_completed"}))
      << "the waiting project reports nothing";

  // Everything ready now: a third project downloads nothing and emits nothing.
  const size_t events = s.events.events().size();
  EXPECT_TRUE(prepare_task_models(s.downloads(), settings));
  EXPECT_EQ(s.events.events().size(), events);
  EXPECT_EQ(s.runtimes.prepare_calls(), 2);
}

TEST(ModelPreparation, ThePreparationBelongsToNoProject) {
  ModelStandIns s;
  runtime::PauseSession session;
  session.taskIds = {"P"};
  ASSERT_TRUE(s.pause.replace_session(session));
  runtime::ContextGuard project("P");  // the asking thread works for a paused project
  ASSERT_TRUE(s.pause.is_work_paused());
  auto out = prepare_task_models(s.downloads(), {"small", "custom", "none"});
  EXPECT_TRUE(out) << out.error();
  EXPECT_EQ(runtime::current_task_id(), std::optional<std::string>("P")) << "restored afterwards";
}

TEST(ModelPreparation, OnlyTheSpeechModelUnlessTheLanguageModelIsLocal) {
  for (const char* mode : {"custom", "provider", "Local"}) {
    ModelStandIns s;
    ASSERT_TRUE(prepare_task_models(s.downloads(), {"small", mode, "none"})) << mode;
    EXPECT_EQ(s.files.ensure_calls, 1) << mode;
    EXPECT_TRUE(s.events.named("gemma-model-download-progress").empty()) << mode;
  }
}

TEST(ModelPreparation, AWaiterOfAnInterruptedDownloadGetsTheInterruption) {
  ModelStandIns s;
  s.files.hold_downloads();
  // The settings screen's download, then a project that joins it.
  auto ui = std::async(std::launch::async, [&] { return s.downloads().download_whisper_model("small", {}, {}); });
  s.files.wait_until_held(1);
  auto project = std::async(std::launch::async, [&] {
    return prepare_shared_models(s.downloads(), {"small", "custom", "none"});
  });
  while (s.downloads().waiters(DownloadModel::kWhisper) < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  s.set_paused(true);
  EXPECT_FALSE(ui.get());
  auto out = project.get();
  ASSERT_FALSE(out) << "an interrupted download is not a prepared model";
  EXPECT_TRUE(local_ai::models::download_interruption(out.error(), &s.pause)) << out.error();
  EXPECT_EQ(s.files.ensure_calls, 1);

  // The waiter also returns the interruption when the pause is over before it looks again:
  // the model is not on disk.
  s.set_paused(false);
  ASSERT_TRUE(s.downloads().begin_download_task(DownloadModel::kWhisper, "small", 0, kWhisperBytes));
  auto waiter =
      std::async(std::launch::async, [&] { return s.downloads().wait_for_shared_download(DownloadModel::kWhisper); });
  while (s.downloads().waiters(DownloadModel::kWhisper) < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  s.downloads().finish_download_task(DownloadModel::kWhisper, common::Error::cancelled());
  auto waited = waiter.get();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().is_cancelled());
}

TEST(ModelPreparation, AFailedDownloadIsForgivenWhenTheLastCheckFindsTheModels) {
  ModelStandIns s;
  s.files.fail_downloads(common::Error::failed("HTTP 500"));
  auto failed = prepare_shared_models(s.downloads(), {"small", "local", "none"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Failed to prepare Whisper small model: HTTP 500") << "the speech error first";

  // The runtimes are in place; the files appear from elsewhere while the downloads fail.
  s.files.accept = false;  // nothing is ready at the first check
  s.files.hold_downloads();
  auto after = std::async(std::launch::async, [&] {
    return prepare_shared_models(s.downloads(), {"small", "local", "none"});
  });
  s.files.wait_until_held(4);  // two failed transfers before, both models of this preparation now
  testing_support::write_sparse_file(s.data_dir() / "models/whisper/ggml-small.bin", kWhisperBytes);
  testing_support::write_sparse_file(s.data_dir() / "models/gemma-4-e4b/gemma-4-E4B-it-Q4_0.gguf", 4590807392ULL);
  testing_support::write_sparse_file(s.data_dir() / "models/gemma-4-e4b/mmproj-gemma-4-E4B-it-Q8_0.gguf", 559874816ULL);
  s.files.accept = true;
  s.files.release_downloads();
  EXPECT_TRUE(after.get());
  EXPECT_EQ(s.files.ensure_calls, 4);
}

TEST(ModelPreparation, ARuntimeThisBuildCannotHaveIsNotWaitedFor) {
  const common::Error keyless =
      common::Error::invalid_input("This build has no Local AI runtime signing key; runtime packages are refused");
  struct Case {
    const char* mode;
    bool signals_only;  // an analysis from the video's own signals
    bool prepared;
    std::string text;  // the error, or why the clips carry no captions
  };
  const std::string speech =
      "The local speech runtime is not available in this build: This build has no Local AI runtime signing key; "
      "runtime packages are refused; choose your speech server in Settings";
  const std::vector<Case> cases = {
      // The full local analysis needs its speech server; the own provider, and an analysis
      // from the video's own signals in any mode, go on without speech.
      {"local", false, false, speech}, {"provider", false, false, speech}, {"custom", false, true, speech},
      {"local", true, true, speech},   {"provider", true, true, speech},
  };
  for (const Case& c : cases) {
    ModelStandIns s;
    s.runtimes.set_packages_unavailable(keyless);
    auto out = prepare_task_models(s.downloads(), {"small", c.mode, "none", c.signals_only});
    ASSERT_EQ(out.has_value(), c.prepared) << c.mode;
    if (c.prepared) {
      EXPECT_EQ(out->speech_unavailable, c.text) << c.mode;
    } else {
      EXPECT_EQ(out.error().message(), c.text) << c.mode;
      EXPECT_TRUE(out.error().is_not_found()) << c.mode;
    }
    EXPECT_EQ(s.files.ensure_calls, 0) << c.mode << ": no model is fetched for a server that cannot run";
    EXPECT_EQ(s.runtimes.prepare_calls(), 0) << c.mode;
  }

  // With the speech server there (the user's own), the custom mode prepares speech as before.
  ModelStandIns s;
  s.runtimes.set_packages_unavailable(keyless);
  s.runtimes.install("asr");
  auto out = prepare_task_models(s.downloads(), {"small", "custom", "none"});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->speech_unavailable, std::nullopt);
  EXPECT_EQ(s.files.ensure_calls, 1);
  EXPECT_EQ(s.runtimes.prepare_calls(), 0) << "a build without packages never asks for one";
}

TEST(ModelPreparation, TheCustomModeGoesOnWithoutSpeechWhenTheSpeechModelFails) {
  ModelStandIns s;
  s.files.fail_downloads(common::Error::failed("HTTP 404"));
  auto custom = prepare_task_models(s.downloads(), {"small", "custom", "none"});
  ASSERT_TRUE(custom) << custom.error();
  EXPECT_EQ(custom->speech_unavailable, "Failed to prepare Whisper small model: HTTP 404");
  auto local = prepare_task_models(s.downloads(), {"small", "local", "none"});
  ASSERT_FALSE(local) << "the local mode needs its speech model";
  auto signals = prepare_task_models(s.downloads(), {"small", "local", "none", true});
  ASSERT_TRUE(signals) << "an analysis from the video's own signals goes on without speech: " << signals.error();
  EXPECT_EQ(signals->speech_unavailable, "Failed to prepare Whisper small model: HTTP 404");
}

TEST(ModelDownloads, ASpeechDownloadOfABuildWithoutPackagesFetchesTheModelAlone) {
  ModelStandIns s;
  s.runtimes.set_packages_unavailable(
      common::Error::invalid_input("This build has no Local AI runtime signing key; runtime packages are refused"));
  auto status = s.downloads().download_whisper_model("small", std::nullopt, "local_processing_setup");
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->verified);
  EXPECT_EQ(s.runtimes.prepare_calls(), 0);
  EXPECT_EQ(s.files.ensure_calls, 1);
}
