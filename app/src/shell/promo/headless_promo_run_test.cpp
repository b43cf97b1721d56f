// The promo's run in the test process: reuse of a stored analysis, ranking, selection, the
// render call and the report, and the failures before and after the analysis.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <fstream>
#include <sys/stat.h>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/crypto/sha256.hpp"
#include "common/files/file_identity.hpp"
#include "generated_media.hpp"
#include "render/clip_render_job.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_runner.hpp"
#include "shell/promo/headless_promo.hpp"
#include "smart_clip/llm/llm_context.hpp"
#include "testing/app_process.hpp"
#include "testing/gameplay_video.hpp"
#include "testing/memory_credential_store.hpp"
#include "testing/private_keyring.hpp"
#include "testing/render_app_stand_in.hpp"
#include "testing/runtime_env.hpp"
#include "testing/speech_stand_in.hpp"
#include "testing/text_files.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using testing_support::read_text;
using testing_support::write_text;

// Four highlights: the second has no id, the third a blank title and negative times, the
// fourth a score given as text (so 0, its highlight_score ignored).
constexpr const char* kScript = R"({"highlights": [
  {"id": "burst-1", "title": "Opening push", "score": 71, "start_sec": 1, "end_sec": 2},
  {"title": "Clutch", "score": 93.5, "start_sec": 0, "end_sec": 1},
  {"id": "burst-3", "title": "  ", "highlight_score": 71, "start_sec": -2, "end_sec": -1},
  {"id": "burst-4", "title": "Tied", "score": "99", "highlight_score": 98, "start_sec": 2, "end_sec": 3}
]})";

constexpr const char* kSpec = R"({"projectId": "p", "segments": [
  {"highlightId": "burst-1", "title": "Opening push", "targetDurationMs": 1000, "sourceMediaId": "main",
   "sourceStartMs": 1000, "sourceEndMs": 2000},
  {"highlightId": "clip-2", "title": "Clutch", "targetDurationMs": 1000, "sourceMediaId": "main",
   "sourceStartMs": 0, "sourceEndMs": 1000},
  {"highlightId": "burst-3", "title": "Third", "targetDurationMs": 1000, "sourceMediaId": "main",
   "sourceStartMs": 0, "sourceEndMs": 1000},
  {"highlightId": "burst-4", "title": "Tied", "targetDurationMs": 1000, "sourceMediaId": "main",
   "sourceStartMs": 2000, "sourceEndMs": 3000}]})";

// A completed candidate-render project of `source` whose two documents lie in `work`, analysed
// from the recording that is there now.
state::ClipTask stored_project(const std::string& id, const fs::path& work, const fs::path& source,
                               const std::string& spec = kSpec, const std::string& mode = "candidate_render") {
  write_text(work / "highlight-script.json", kScript);
  write_text(work / "video-spec.json", spec);
  if (auto identity = common::files::identity_of(source)) {
    EXPECT_TRUE(common::files::record_analysed_recording(work, *identity));
  }
  state::ClipTask t;
  t.localId = id;
  t.status = "completed";
  t.sourceVideoPath = source.string();
  t.productionPreferences.analysisMode = mode;
  t.highlightScriptPath = (work / "highlight-script.json").string();
  t.videoSpecPath = (work / "video-spec.json").string();
  return t;
}

class HeadlessPromoRun : public ::testing::Test {
 protected:
  testing_support::ScratchDataHome home_;
  runtime::Runtime rt_{home_.paths()};
  render::RenderActivity activity_;
  std::shared_ptr<state::TaskStore> store_ = state::TaskStore::open(
      home_.data_dir() / "state.json", {std::make_shared<testing_support::MemoryCredentialStore>(), {}});
  testing_support::RenderAppStandIn app_{home_.root() / "render-app"};
  std::ostringstream out_, err_;
  std::vector<shell::promo::FreshAnalysis> analyses_;
  shell::promo::AnalysisOutcome outcome_{.status = "completed"};
  shell::promo::PromoServices services_{
      .store = *store_,
      .rt = rt_,
      .renders = activity_,
      .data_dir = home_.data_dir(),
      .resolve_app = [this]() -> std::expected<render::RenderApp, common::Error> {
        return render::RenderApp{
            .app_dir = app_.dir(), .base_dir = app_.base_dir(), .node = testing_support::RenderAppStandIn::node()};
      },
      .analyze = [this](const shell::promo::FreshAnalysis& fresh,
                        std::ostream&) -> std::expected<shell::promo::AnalysisOutcome, common::Error> {
        analyses_.push_back(fresh);
        // The analysis leaves its documents and intermediates in the work folder.
        write_text(fresh.work_dir / "highlight-script.json", kScript);
        write_text(fresh.work_dir / "video-spec.json", kSpec);
        write_text(fresh.work_dir / "local-pipeline-input.json", "{}");
        auto outcome = outcome_;
        outcome.highlight_script_path = (fresh.work_dir / "highlight-script.json").string();
        outcome.video_spec_path = (fresh.work_dir / "video-spec.json").string();
        return outcome;
      },
      .out = &out_,
      .err = &err_};
  const std::string id_ = "6f1d2c3b-4a5e-4f60-8a7b-9c0d1e2f3a4b";
  fs::path source_ = home_.root() / "game.mp4";
  fs::path report_ = home_.root() / "reports" / "new" / "promo.json";

  void SetUp() override {
    ASSERT_EQ(
        kestrova::testing::generated_media(
            "-v error -y -f lavfi -i testsrc=size=320x180:rate=10:duration=3 -c:v libx264 -pix_fmt yuv420p", source_),
        0);
  }

  // A completed candidate-render project of the source with its two documents.
  void store_project(const std::string& id, const std::string& mode = "candidate_render") {
    ASSERT_TRUE(store_->upsert_task(
        stored_project(id, *runtime::task_work_dir(testing_support::environment_folders(), id), source_, kSpec, mode)));
  }

  shell::promo::HeadlessPromoRequest request(uint32_t clips = 3) const {
    return {.input = source_.string(), .report_path = report_.string(), .clip_count = clips};
  }
};

TEST_F(HeadlessPromoRun, ReusesAStoredAnalysisRanksRendersAndReports) {
  store_project(id_);
  auto done = shell::promo::run(services_, request());
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_TRUE(analyses_.empty()) << "the stored analysis is reused";

  const auto report = json::parse(read_text(report_));
  const auto master = [&](const std::string& clip) {
    return render::clip_render_output_path(testing_support::environment_folders(), id_, clip)->string();
  };
  const json expected = {{"localId", id_},
                         {"sourceVideo", fs::canonical(source_).string()},
                         {"analysisReused", true},
                         {"profanityFilter", false},
                         // The source has no sound: the report says so.
                         {"audioTrack", {{"track", 0}, {"tracks", 0}, {"choice", "no_audio"}, {"levelDb", -200.0}}},
                         {"selectedClips",
                          {{{"id", "clip-2"},
                            {"title", "Clutch"},
                            {"score", 93.5},
                            {"startSec", 0.0},
                            {"endSec", 1.0},
                            {"outputPath", master("clip-2")}},
                           {{"id", "burst-1"},
                            {"title", "Opening push"},
                            {"score", 71.0},
                            {"startSec", 1.0},
                            {"endSec", 2.0},
                            {"outputPath", master("burst-1")}},
                           {{"id", "burst-3"},
                            {"title", "Highlight moment"},
                            {"score", 71.0},
                            {"startSec", 0.0},
                            {"endSec", 0.0},
                            {"outputPath", master("burst-3")}}}}};
  EXPECT_EQ(report, expected);
  // Keys in their order, indented by two spaces.
  EXPECT_TRUE(read_text(report_).starts_with("{\n  \"localId\": ")) << read_text(report_);
  for (const auto& clip : {"clip-2", "burst-1", "burst-3"}) EXPECT_TRUE(fs::is_regular_file(master(clip))) << clip;
  EXPECT_FALSE(fs::exists(master("burst-4")));
  EXPECT_EQ(out_.str(), "Reusing completed Kestrova analysis " + id_ +
                            "\nSelected the top 3 candidate clips by score\n"
                            "Rendering selected clip clip-2\nRendering selected clip burst-1\n"
                            "Rendering selected clip burst-3\nHeadless Kestrova report: " +
                            report_.string() + "\n");

  // A second run renders nothing new.
  fs::remove(app_.dir() / "last-run.json");
  out_.str("");
  ASSERT_TRUE(shell::promo::run(services_, request(1)).has_value());
  EXPECT_FALSE(fs::exists(app_.dir() / "last-run.json"));
  EXPECT_NE(out_.str().find("Selected the top 1 candidate clips by score\nReusing rendered clip clip-2\n"),
            std::string::npos)
      << out_.str();
  EXPECT_EQ(json::parse(read_text(report_))["selectedClips"].size(), 1u);
}

// Each clip the promo renders sends its start and its end through the render telemetry
// sender, as a queued clip render does; a reused clip sends nothing.
// A recording whose every audio track is silent gives clips without sound: the promo says so on
// the console before it works, and its report names the choice.
TEST_F(HeadlessPromoRun, ASilentRecordingIsSaidOnTheConsole) {
  ASSERT_EQ(
      kestrova::testing::generated_media(
          "-v error -y -f lavfi -i testsrc=size=320x180:rate=10:duration=3 -f lavfi -i anullsrc=r=48000:cl=stereo "
          "-f lavfi -i anullsrc=r=48000:cl=stereo -map 0:v -map 1:a -map 2:a -t 3 -c:v libx264 -pix_fmt yuv420p "
          "-c:a aac",
          source_),
      0);
  store_project(id_);
  ASSERT_TRUE(shell::promo::run(services_, request(1)).has_value());
  EXPECT_TRUE(out_.str().starts_with("Every audio track of " + fs::canonical(source_).string() +
                                     " is silent: its clips have no sound\n"))
      << out_.str();
  const auto report = json::parse(read_text(report_));
  EXPECT_EQ(report["audioTrack"], (json{{"track", 1}, {"tracks", 2}, {"choice", "all_silent"}, {"levelDb", -200.0}}));
}

TEST_F(HeadlessPromoRun, EachRenderedClipSendsRenderTelemetry) {
  std::vector<std::pair<std::string, nlohmann::ordered_json>> sent;
  services_.report = [&](const state::ClipTask& task, std::string_view event,
                         const render::RenderEventProperties& build) {
    EXPECT_EQ(task.localId, id_);
    sent.emplace_back(std::string(event), build(state::AppConfig::defaults({})));
  };
  store_project(id_);
  ASSERT_TRUE(shell::promo::run(services_, request(2)).has_value());
  ASSERT_EQ(sent.size(), 4u);
  std::vector<std::string> seen;
  for (const auto& [event, properties] : sent) seen.push_back(event + " " + properties["clipId"].get<std::string>());
  EXPECT_EQ(seen, (std::vector<std::string>{"render_started clip-2", "render_completed clip-2",
                                            "render_started burst-1", "render_completed burst-1"}));
  EXPECT_EQ(sent[0].second["renderAttemptId"], sent[1].second["renderAttemptId"]);
  EXPECT_EQ(sent[1].second["sourceProjectId"], id_);
  EXPECT_TRUE(sent[1].second["durationMs"].is_number_unsigned());

  sent.clear();
  ASSERT_TRUE(shell::promo::run(services_, request(2)).has_value());
  EXPECT_TRUE(sent.empty()) << "reused clips are not rendered";
}

TEST_F(HeadlessPromoRun, WhatIsNotReused) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool filter;
    const char* said = "";  // a line the promo prints
  } cases[] = {
      {"a project of another analysis mode", [this] { store_project(id_, "full"); }, false},
      {"a project whose video spec is gone",
       [this] {
         store_project(id_);
         fs::remove(*runtime::task_work_dir(testing_support::environment_folders(), id_) / "video-spec.json");
       },
       false},
      {"any project while the profanity filter is on", [this] { store_project(id_); }, true},
      // Another recording put in the video's place, with the same time: another picture.
      {"a project of the recording that was replaced at its path",
       [this] {
         store_project(id_);
         const auto time = fs::last_write_time(source_);
         const fs::path other = home_.root() / "other.mp4";
         const std::string make =
             "ffmpeg -v error -y -f lavfi -i testsrc2=size=320x180:rate=10:duration=3 -c:v libx264 -pix_fmt yuv420p '" +
             other.string() + "'";
         ASSERT_EQ(std::system(make.c_str()), 0);
         fs::rename(other, source_);
         fs::last_write_time(source_, time);
       },
       false, "is another recording than the one it analysed\n"},
      {"a project that records no recording (analysed by an older build)",
       [this] {
         store_project(id_);
         fs::remove(*runtime::task_work_dir(testing_support::environment_folders(), id_) /
                    common::files::kAnalysedSourceFile);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& t : store_->tasks()) ASSERT_TRUE(store_->remove_task(t.localId));
    fs::remove_all(home_.data_dir() / "tasks");  // no earlier case's finished promo serves this one
    analyses_.clear();
    c.arrange();
    auto req = request(1);
    req.profanity_filter = c.filter;
    out_.str("");
    auto done = shell::promo::run(services_, req);
    EXPECT_NE(out_.str().find(c.said), std::string::npos) << out_.str();
    if (c.filter) {
      // Without a list path the list is downloaded; no HTTP clients here.
      ASSERT_FALSE(done.has_value());
      EXPECT_NE(out_.str().find("Downloading the configured English profanity list\n"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(done.has_value()) << done.error();
    ASSERT_EQ(analyses_.size(), 1u);
    const auto& fresh = analyses_[0];
    EXPECT_EQ(fresh.work_dir, home_.data_dir() / "tasks" / fresh.local_id);
    EXPECT_EQ(fresh.preferences.analysisMode, "candidate_render");
    EXPECT_EQ(fresh.preferences.clipLength, "30_seconds");
    EXPECT_FALSE(fresh.preferences.autoRender);
    EXPECT_FALSE(fresh.preferences.profanityFilter);
    const auto report = json::parse(read_text(report_));
    EXPECT_EQ(report["localId"], fresh.local_id);
    EXPECT_EQ(report["analysisReused"], false);
    EXPECT_EQ(report["speechRecognition"], (json{{"available", true}})) << "this run's analysis could recognise speech";
    EXPECT_FALSE(fs::exists(fresh.work_dir / "local-pipeline-input.json")) << "intermediates are cleaned";
    EXPECT_TRUE(fs::exists(fresh.work_dir / "video-spec.json"));
    EXPECT_FALSE(store_->task(fresh.local_id)) << "the promo project is never stored";
    out_.str("");
  }
}

TEST_F(HeadlessPromoRun, TheReportRecordsThatSpeechRecognitionCouldNotRun) {
  outcome_.speech_unavailable = "Whisper small model is not installed or failed verification; download it in Settings";
  auto done = shell::promo::run(services_, request(1));
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(json::parse(read_text(report_))["speechRecognition"],
            (json{{"available", false},
                  {"message", "Speech recognition is unavailable; clips get no captions"},
                  {"reason", "Whisper small model is not installed or failed verification; download it in Settings"}}));
}

TEST_F(HeadlessPromoRun, AFreshAnalysisGetsTheLocalModeAndTheGivenProfanityList) {
  auto config = state::AppConfig::defaults({});
  config.recognitionMode = "orvanecloud";
  auto saved = store_->save_config(config);
  ASSERT_TRUE(saved) << saved.error();
  const fs::path list = home_.root() / "words.json";
  write_text(list, R"({"version": "1", "language": "en", "words": ["darn"]})");
  auto req = request(2);
  req.profanity_list_path = list.string();
  req.profanity_filter = true;
  auto done = shell::promo::run(services_, req);
  ASSERT_TRUE(done.has_value()) << done.error();
  ASSERT_EQ(analyses_.size(), 1u);
  EXPECT_EQ(analyses_[0].config.recognitionMode, "local");
  EXPECT_EQ(store_->config()->recognitionMode, "orvanecloud") << "the stored settings are not changed";
  EXPECT_TRUE(analyses_[0].preferences.profanityFilter);
  EXPECT_EQ(read_text(analyses_[0].work_dir / "profanity-list.json"), read_text(list));
  EXPECT_TRUE(
      out_.str().starts_with("Orvane Cloud credentials are session-scoped; using the installed local Graph runtime\n"
                             "Using local profanity list " +
                             fs::canonical(list).string() + "\nStarting Kestrova candidate-stage Graph for " +
                             fs::canonical(source_).string() + "\n"))
      << out_.str();
  EXPECT_EQ(json::parse(read_text(report_))["profanityFilter"], true);
}

// A local speech server reached through the supervisor handle: the promo's analysis hands the
// handle, the program's runtime and the shared request services on, so speech is used.
class SpeechOnlyRuntime : public pipeline::graph::LocalAiRuntimeService {
 public:
  explicit SpeechOnlyRuntime(std::string address) : address_(std::move(address)) {}
  std::expected<std::string, common::Error> ensure_llama() override {
    return std::unexpected(common::Error::failed("none"));
  }
  std::optional<uint64_t> llama_context_tokens() override { return std::nullopt; }
  void stop_llama() override {}
  std::expected<std::string, common::Error> ensure_whisper(const std::string&) override {
    ++ensures;
    return address_;
  }
  bool whisper_can_fallback() override { return false; }
  std::expected<std::string, common::Error> restart_whisper_with_fallback(const std::string&) override {
    return std::unexpected(common::Error::failed("none"));
  }
  void stop_whisper() override {}
  std::atomic<int> ensures{0};

 private:
  std::string address_;
};

TEST_F(HeadlessPromoRun, AFreshAnalysisUsesTheLocalSpeechServer) {
  testing_support::SpeechStandIn speech;
  auto local_ai = std::make_shared<SpeechOnlyRuntime>(speech.base_url());
  services_.local_ai = local_ai;
  services_.llm_requests = std::make_shared<smart_clip::llm::LlmRequestServices>();
  auto done = shell::promo::run(services_, request(1));
  ASSERT_TRUE(done.has_value()) << done.error();
  ASSERT_EQ(analyses_.size(), 1u);
  EXPECT_EQ(analyses_[0].runtime.local_ai, services_.local_ai);
  EXPECT_EQ(analyses_[0].rt, &rt_);
  EXPECT_EQ(analyses_[0].llm_requests, services_.llm_requests);

  // The real analysis of a gameplay video with those services uses the local speech server.
  shell::promo::FreshAnalysis fresh = analyses_[0];
  fresh.source_video = home_.root() / "gameplay.mp4";
  ASSERT_TRUE(testing_support::make_gameplay_video(fresh.source_video, 30, {10}));
  fresh.work_dir = home_.root() / "speech-work";
  fs::create_directories(fresh.work_dir);
  fresh.preferences.profanityFilter = false;
  std::ostringstream progress;
  auto outcome = shell::promo::analyze_locally(fresh, progress);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(outcome->status, "completed");
  // Caption refinement asked the supervisor for the speech server (the generated audio holds
  // no voice, so no chunk is sent); without the pause gate speech is unavailable and it never asks.
  EXPECT_GE(local_ai->ensures.load(), 1);
  ASSERT_TRUE(outcome->video_spec_path);
  const json spec = json::parse(read_text(*outcome->video_spec_path), nullptr, false);
  ASSERT_TRUE(spec.is_object());
  EXPECT_EQ(spec["sourceMedia"][0]["width"], 320) << "the source was probed through the program's workers";
  EXPECT_EQ(spec["sourceMedia"][0]["height"], 180);
}

TEST_F(HeadlessPromoRun, Failures) {
  const fs::path work_script = home_.root() / "bad-script.json";
  struct Case {
    const char* name;
    std::function<void(shell::promo::HeadlessPromoRequest&)> arrange;
    std::string message;
  } cases[] = {
      {"a directory as input", [this](auto& r) { r.input = home_.root().string(); },
       "Input is not a file: " + fs::canonical(home_.root()).string()},
      {"a missing input", [](auto& r) { r.input = "/nonexistent/v.mp4"; },
       "Input video not found: /nonexistent/v.mp4 (No such file or directory)"},
      {"a missing profanity list",
       [](auto& r) {
         r.profanity_list_path = "nope.json";
         r.profanity_filter = true;
       },
       "Profanity list not found: nope.json (No such file or directory)"},
      {"an analysis that did not complete",
       [this](auto&) {
         outcome_.status = "failed";
         outcome_.reason = "The source has no video";
       },
       "The source has no video"},
      {"an analysis status without a reason", [this](auto&) { outcome_.status = "interrupted"; },
       "Analysis ended with status interrupted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    outcome_ = {.status = "completed"};
    auto req = request();
    c.arrange(req);
    auto done = shell::promo::run(services_, req);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().message(), c.message);
    EXPECT_FALSE(fs::exists(report_));
  }

  struct Script {
    const char* text;
    std::string message;
  } scripts[] = {
      {"{\"highlights\": []}", "Kestrova analysis produced no highlights"},
      {"{\"highlights\": [{\"id\": \"a\"}, {\"id\": \"b\"}]}",
       "Kestrova produced 2 candidate clip(s), but the promo requires 3"},
      {"{\"other\": 1}", "Kestrova analysis produced no highlights"},
      {"{not json", "Invalid highlight script " + work_script.string() + ": "},
  };
  for (const auto& s : scripts) {
    write_text(work_script, s.text);
    auto services = services_;
    services.analyze = [&](const shell::promo::FreshAnalysis&,
                           std::ostream&) -> std::expected<shell::promo::AnalysisOutcome, common::Error> {
      return shell::promo::AnalysisOutcome{.status = "completed", .highlight_script_path = work_script.string()};
    };
    auto done = shell::promo::run(services, request());
    ASSERT_FALSE(done.has_value());
    EXPECT_TRUE(done.error().message().starts_with(s.message)) << done.error();
  }
  auto services = services_;
  services.analyze = [](const shell::promo::FreshAnalysis&,
                        std::ostream&) -> std::expected<shell::promo::AnalysisOutcome, common::Error> {
    return shell::promo::AnalysisOutcome{.status = "completed"};
  };
  EXPECT_EQ(shell::promo::run(services, request()).error().message(),
            "Kestrova analysis did not produce highlight-script.json");
}

// A promo killed in its analysis or its renders: what it did is there at the next start.
// An exception out of the analysis or the render app's resolution stands in for the kill
// (nothing of the promo runs after it; the folder's lock goes with the promo, as with a kill).
struct PromoKilled : std::runtime_error {
  PromoKilled() : std::runtime_error("killed") {}
};

std::vector<std::string> promo_folders(const fs::path& data_dir) {
  std::vector<std::string> ids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(data_dir / "tasks", ec)) ids.push_back(entry.path().filename());
  return ids;
}

TEST_F(HeadlessPromoRun, AKilledPromoResumesItsAnalysisAndReusesItsFinishedClips) {
  // Killed in the analysis, after its first node's output.
  auto analyze = services_.analyze;
  services_.analyze = [&](const shell::promo::FreshAnalysis& fresh,
                          std::ostream&) -> std::expected<shell::promo::AnalysisOutcome, common::Error> {
    analyses_.push_back(fresh);
    write_text(fresh.work_dir / "first-node.json", "{}");
    throw PromoKilled();
  };
  EXPECT_THROW((void)shell::promo::run(services_, request(2)), PromoKilled);
  ASSERT_EQ(analyses_.size(), 1u);
  const std::string id = analyses_[0].local_id;

  // Killed again while rendering its second clip, whose half render stays.
  services_.analyze = [&](const shell::promo::FreshAnalysis& fresh, std::ostream& out) {
    EXPECT_TRUE(fs::exists(fresh.work_dir / "first-node.json")) << "the unfinished analysis is resumed";
    return analyze(fresh, out);
  };
  auto resolve = services_.resolve_app;
  int resolved = 0;
  services_.resolve_app = [&]() -> std::expected<render::RenderApp, common::Error> {
    if (++resolved == 2) {
      write_text(render::clip_render_output_path(testing_support::environment_folders(), id, "burst-1")->string() +
                     ".rendering.tmp.mp4",
                 "half");
      throw PromoKilled();
    }
    return resolve();
  };
  EXPECT_THROW((void)shell::promo::run(services_, request(2)), PromoKilled);
  ASSERT_EQ(analyses_.size(), 2u);
  EXPECT_EQ(analyses_[1].local_id, id);
  EXPECT_EQ(analyses_[1].work_dir, home_.data_dir() / "tasks" / id);
  EXPECT_FALSE(fs::exists(report_));

  // The third run analyses nothing, renders only the missing clip and reports.
  out_.str("");
  services_.resolve_app = resolve;
  auto done = shell::promo::run(services_, request(2));
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(analyses_.size(), 2u) << "the finished analysis is reused";
  const std::string half =
      render::clip_render_output_path(testing_support::environment_folders(), id, "burst-1")->string() +
      ".rendering.tmp.mp4";
  EXPECT_EQ(out_.str(), "Resuming unfinished headless promo " + id + "\nRemoved an unfinished render " + half +
                            "\nReusing the finished analysis of headless promo " + id +
                            "\nSelected the top 2 candidate clips by score\nReusing rendered clip clip-2\n"
                            "Rendering selected clip burst-1\nHeadless Kestrova report: " +
                            report_.string() + "\n");
  const auto report = json::parse(read_text(report_));
  EXPECT_EQ(report["localId"], id);
  EXPECT_EQ(report["analysisReused"], true);
  EXPECT_FALSE(fs::exists(half));
  EXPECT_EQ(promo_folders(home_.data_dir()), std::vector<std::string>{id}) << "no second work folder";

  // The completed promo serves the next promo of the unchanged video: nothing is analysed or
  // rendered again.
  services_.analyze = analyze;
  out_.str("");
  ASSERT_TRUE(shell::promo::run(services_, request(1)).has_value());
  EXPECT_EQ(analyses_.size(), 2u);
  EXPECT_EQ(out_.str(), "Reusing the finished analysis of headless promo " + id +
                            "\nSelected the top 1 candidate clips by score\nReusing rendered clip clip-2\n"
                            "Headless Kestrova report: " +
                            report_.string() + "\n");
  EXPECT_EQ(json::parse(read_text(report_))["localId"], id);
  EXPECT_TRUE(
      fs::is_regular_file(*render::clip_render_output_path(testing_support::environment_folders(), id, "clip-2")));
}

// A damaged record of a finished promo, and a damaged spec of one of its clips, delete nothing:
// the record is set aside and rebuilt from the analysis documents, the spec made again from
// the project's specification, and the next promo reuses every finished clip and renders only
// the one whose video was lost. The damaged record of another video's promo is kept as it is.
TEST_F(HeadlessPromoRun, DamagedRecordsKeepTheFinishedWorkAndOnlyWhatWasLostIsRedone) {
  ASSERT_TRUE(shell::promo::run(services_, request(2)).has_value());
  ASSERT_EQ(analyses_.size(), 1u);
  const std::string id = analyses_[0].local_id;
  const fs::path work = home_.data_dir() / "tasks" / id;
  const auto master = [&](const std::string& clip) {
    return *render::clip_render_output_path(testing_support::environment_folders(), id, clip);
  };
  const std::string kept = common::crypto::file_sha256_hex(master("clip-2")).value_or("");
  ASSERT_FALSE(kept.empty());

  // The record torn, the spec of the kept clip torn, the other clip's video lost.
  write_text(work / "headless-promo.json", "{\"sourceVideo\": \"");
  ASSERT_TRUE(fs::is_regular_file(work / "clips" / "clip-2" / "video-spec.json"));
  write_text(work / "clips" / "clip-2" / "video-spec.json", "{\"segments\": [");
  fs::remove(master("burst-1"));
  fs::remove(app_.dir() / "last-run.json");
  out_.str("");
  auto again = shell::promo::run(services_, request(2));
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(analyses_.size(), 1u) << "the finished analysis is reused";
  EXPECT_NE(out_.str().find("The record of headless promo " + id + " is damaged"), std::string::npos) << out_.str();
  EXPECT_NE(out_.str().find("Reusing rendered clip clip-2\nRendering selected clip burst-1\n"), std::string::npos)
      << out_.str();
  EXPECT_EQ(common::crypto::file_sha256_hex(master("clip-2")).value_or(""), kept) << "the kept clip was rendered again";
  EXPECT_TRUE(fs::is_regular_file(master("burst-1")));
  EXPECT_TRUE(fs::exists(work / "headless-promo.json.corrupt"));
  EXPECT_TRUE(fs::exists(work / "clips" / "clip-2" / "video-spec.json.corrupt"));
  EXPECT_EQ(json::parse(read_text(work / "headless-promo.json"))["phase"], "completed");
  EXPECT_EQ(json::parse(read_text(report_))["localId"], id);

  // A promo of another video finds the damaged record of this one and keeps its work.
  write_text(work / "headless-promo.json", "not a record");
  const fs::path other = home_.root() / "other.mp4";
  ASSERT_EQ(kestrova::testing::generated_media(
                "-v error -y -f lavfi -i testsrc=size=320x180:rate=10:duration=3 -c:v libx264 -pix_fmt yuv420p", other),
            0);
  auto other_request = request(1);
  other_request.input = other.string();
  ASSERT_TRUE(shell::promo::run(services_, other_request).has_value());
  EXPECT_TRUE(fs::is_regular_file(master("clip-2"))) << "the damaged promo's clips were removed";
  EXPECT_TRUE(fs::is_regular_file(work / "highlight-script.json")) << "the damaged promo's analysis was removed";
  EXPECT_EQ(out_.str().find("Removed the work of headless promo " + id), std::string::npos) << out_.str();
}

// A promo that fails after its analysis (too many clips asked for, a report that cannot be
// written) keeps the analysis and the clips it rendered, says where they are, and the next try
// goes on from them.
TEST_F(HeadlessPromoRun, AFailureAfterTheAnalysisKeepsItsWorkForTheNextTry) {
  // One highlight, two asked for: said before any render.
  auto analyze = services_.analyze;
  services_.analyze = [&](const shell::promo::FreshAnalysis& fresh, std::ostream& out) {
    auto outcome = analyze(fresh, out);
    write_text(fresh.work_dir / "highlight-script.json",
               R"({"highlights": [{"id": "burst-1", "score": 5, "start_sec": 1, "end_sec": 2}]})");
    return outcome;
  };
  out_.str("");
  const size_t analysed = analyses_.size();
  auto refused = shell::promo::run(services_, request(2));
  ASSERT_FALSE(refused.has_value());
  ASSERT_EQ(analyses_.size(), analysed + 1);
  const shell::promo::FreshAnalysis work = analyses_.back();
  EXPECT_EQ(refused.error().message(),
            "Kestrova produced 1 candidate clip(s), but the promo requires 2\nThe finished analysis "
            "is kept in " +
                work.work_dir.string() + "; the video gives 1 clip, and --clip-count 1 renders it from the kept analysis");
  // Asked again the same way, the kept analysis gives the same answer: nothing new is analysed.
  out_.str("");
  auto again = shell::promo::run(services_, request(2));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), refused.error().message());
  ASSERT_EQ(analyses_.size(), analysed + 1) << "the same request analysed again";
  EXPECT_EQ(out_.str().find("Rendering"), std::string::npos) << out_.str();
  EXPECT_TRUE(fs::is_regular_file(work.work_dir / "highlight-script.json"));

  // The next try asks for one: the kept analysis is used. Its report's place turns into a folder
  // while it works, so the report cannot be written: the rendered clip stays too.
  services_.analyze = analyze;
  const fs::path blocked = home_.root() / "blocked" / "promo.json";
  auto resolve = services_.resolve_app;
  services_.resolve_app = [&]() {
    fs::create_directories(blocked);
    return resolve();
  };
  auto req = request(1);
  req.report_path = blocked.string();
  auto unwritten = shell::promo::run(services_, req);
  ASSERT_FALSE(unwritten.has_value());
  EXPECT_EQ(analyses_.size(), analysed + 1) << "no second analysis";
  const fs::path clip =
      *render::clip_render_output_path(testing_support::environment_folders(), work.local_id, "burst-1");
  EXPECT_EQ(unwritten.error().message(), "The output " + blocked.string() + " is a folder; name a file to write\n" +
                                             "The finished analysis is kept in " + work.work_dir.string() +
                                             ", and the clips rendered so far in " +
                                             (home_.data_dir() / "rendered-clips" / work.local_id).string() +
                                             "; run the promo again to go on from them");
  ASSERT_TRUE(fs::is_regular_file(clip));
  const auto rendered_at = fs::last_write_time(clip);

  // With a report path that can be written, the promo finishes from what was kept.
  services_.resolve_app = resolve;
  out_.str("");
  const mode_t mask = ::umask(022);
  auto done = shell::promo::run(services_, request(1));
  ::umask(mask);
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(analyses_.size(), analysed + 1);
  EXPECT_NE(out_.str().find("Reusing the finished analysis of headless promo " + work.local_id), std::string::npos);
  EXPECT_NE(out_.str().find("Reusing rendered clip burst-1"), std::string::npos) << out_.str();
  EXPECT_EQ(fs::last_write_time(clip), rendered_at);
  const auto report = json::parse(read_text(report_));
  EXPECT_EQ(report["localId"], work.local_id);
  EXPECT_EQ(report["selectedClips"][0]["outputPath"], clip.string());
  EXPECT_EQ(fs::status(report_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read)
      << "a report is an ordinary file";
}

// A finished promo serves a later promo of the same video (by its size, time and the content
// of its ends, wherever it lies now) with the same options; any other promo analyses afresh.
// A later promo that fails leaves the finished one as it was.
TEST_F(HeadlessPromoRun, AFinishedPromoServesTheNextPromoOfTheSameVideoAndOptions) {
  const fs::path list = home_.root() / "words.json", other_list = home_.root() / "other-words.json";
  write_text(list, R"({"version": "1", "language": "en", "words": ["darn"]})");
  write_text(other_list, R"({"version": "1", "language": "en", "words": ["heck"]})");
  auto with_list = [](shell::promo::HeadlessPromoRequest r, const fs::path& words) {
    r.profanity_list_path = words.string();
    r.profanity_filter = true;
    return r;
  };
  ASSERT_TRUE(shell::promo::run(services_, with_list(request(2), list)).has_value());
  ASSERT_EQ(analyses_.size(), 1u);
  const std::string first = analyses_[0].local_id;
  const auto clip_time =
      fs::last_write_time(*render::clip_render_output_path(testing_support::environment_folders(), first, "clip-2"));

  const fs::path moved = home_.root() / "archive" / "renamed.mp4";
  const fs::path changed = home_.root() / "changed.mp4";
  struct Case {
    const char* name;
    std::function<shell::promo::HeadlessPromoRequest()> arrange;
    bool reused;
  } cases[] = {
      {"the same video and list", [&] { return with_list(request(2), list); }, true},
      {"fewer clips of them", [&] { return with_list(request(1), list); }, true},
      {"another list", [&] { return with_list(request(2), other_list); }, false},
      {"no filter", [&] { return request(2); }, false},
      // Its clips are cut again: a rendered clip records the path of the video it was cut from.
      {"the video moved and renamed",
       [&] {
         fs::create_directories(moved.parent_path());
         fs::rename(source_, moved);
         auto r = with_list(request(2), list);
         r.input = moved.string();
         return r;
       },
       true},
      {"a file of the same size and time with other bytes at its end",
       [&] {
         fs::copy_file(moved, changed);
         std::fstream f(changed, std::ios::binary | std::ios::in | std::ios::out);
         f.seekp(-1, std::ios::end);
         f.put('\x7f');
         f.close();
         fs::last_write_time(changed, fs::last_write_time(moved));
         auto r = with_list(request(2), list);
         r.input = changed.string();
         return r;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = analyses_.size();
    auto done = shell::promo::run(services_, c.arrange());
    ASSERT_TRUE(done.has_value()) << done.error();
    const auto report = json::parse(read_text(report_));
    EXPECT_EQ(report["analysisReused"], c.reused);
    EXPECT_EQ(analyses_.size(), before + (c.reused ? 0 : 1));
    if (c.reused) {
      EXPECT_EQ(report["localId"], first);
    }
    if (std::string_view(c.name) == "no filter") {
      EXPECT_EQ(fs::last_write_time(
                    *render::clip_render_output_path(testing_support::environment_folders(), first, "clip-2")),
                clip_time)
          << "the finished clip was not rendered again";
    }
  }

  // A promo that reuses the finished one and then fails (its third clip cannot be rendered)
  // leaves the finished promo and its clips in place.
  services_.resolve_app = []() -> std::expected<render::RenderApp, common::Error> {
    return std::unexpected(common::Error::failed("no render app"));
  };
  auto r = with_list(request(3), list);
  r.input = moved.string();
  ASSERT_FALSE(shell::promo::run(services_, r).has_value());
  EXPECT_TRUE(fs::is_regular_file(home_.data_dir() / "tasks" / first / "headless-promo.json"));
  EXPECT_TRUE(
      fs::is_regular_file(*render::clip_render_output_path(testing_support::environment_folders(), first, "clip-2")));
}

TEST_F(HeadlessPromoRun, TheWorkOfFailedAndAbandonedPromosIsRemoved) {
  // A failed promo removes its work at its end, its rendered clips too.
  outcome_ = {.status = "failed", .reason = "The source has no video"};
  ASSERT_FALSE(shell::promo::run(services_, request()).has_value());
  ASSERT_EQ(analyses_.size(), 1u);
  EXPECT_EQ(promo_folders(home_.data_dir()), std::vector<std::string>{});
  // A failed render keeps the finished analysis; the next try goes on from it.
  outcome_ = {.status = "completed"};
  const auto resolve = services_.resolve_app;
  services_.resolve_app = []() -> std::expected<render::RenderApp, common::Error> {
    return std::unexpected(common::Error::failed("no render app"));
  };
  ASSERT_FALSE(shell::promo::run(services_, request()).has_value());
  ASSERT_EQ(analyses_.size(), 2u);
  const std::string rendered_id = analyses_[1].local_id;
  EXPECT_EQ(promo_folders(home_.data_dir()), std::vector<std::string>{rendered_id});
  services_.resolve_app = resolve;
  ASSERT_TRUE(shell::promo::run(services_, request()).has_value());
  EXPECT_EQ(analyses_.size(), 2u) << "the kept analysis is used";

  // A killed promo of a video that changed since, or of one that is gone, is abandoned: the next
  // promo (of any video) removes its work; a killed promo of another video still there stays.
  // (The source itself has a finished promo now, which would serve a promo of it.)
  const fs::path changing = home_.root() / "changing.mp4";
  const fs::path other = home_.root() / "other.mp4";
  const fs::path gone = home_.root() / "gone.mp4";
  fs::copy_file(source_, changing);
  fs::copy_file(source_, other);
  fs::copy_file(source_, gone);
  // Copies made in one tick of the clock would be one video (the same bytes, size and time).
  fs::last_write_time(other, fs::last_write_time(source_) - std::chrono::hours(1));
  fs::last_write_time(gone, fs::last_write_time(source_) - std::chrono::hours(2));
  fs::last_write_time(changing, fs::last_write_time(source_) - std::chrono::hours(3));
  auto analyze = services_.analyze;
  services_.analyze = [&](const shell::promo::FreshAnalysis& fresh,
                          std::ostream&) -> std::expected<shell::promo::AnalysisOutcome, common::Error> {
    analyses_.push_back(fresh);
    throw PromoKilled();
  };
  for (const fs::path& video : {changing, other, gone}) {
    auto req = request();
    req.input = video.string();
    EXPECT_THROW((void)shell::promo::run(services_, req), PromoKilled);
  }
  const std::string changed_id = analyses_[2].local_id, other_id = analyses_[3].local_id;
  const std::string gone_id = analyses_[4].local_id;
  {
    std::ofstream append(changing, std::ios::app | std::ios::binary);
    append << "more";
  }
  fs::remove(gone);
  services_.analyze = analyze;
  out_.str("");
  auto changed_request = request(1);
  changed_request.input = changing.string();
  auto done = shell::promo::run(services_, changed_request);
  ASSERT_TRUE(done.has_value()) << done.error();
  const std::string fresh_id = analyses_.back().local_id;
  EXPECT_NE(fresh_id, changed_id);
  auto folders = promo_folders(home_.data_dir());
  std::sort(folders.begin(), folders.end());
  std::vector<std::string> expected{other_id, fresh_id, rendered_id};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(folders, expected);
  for (const auto& id : {changed_id, gone_id})
    EXPECT_NE(out_.str().find("Removed the work of headless promo " + id + ": its video is gone or changed\n"),
              std::string::npos)
        << out_.str();
}

TEST(HeadlessPromoRanking, ScoresIdsTitlesAndTimes) {
  const auto ranked = shell::promo::rank_highlights(json::parse(kScript)["highlights"]);
  ASSERT_EQ(ranked.size(), 4u);
  std::vector<std::string> ids;
  for (const auto& h : ranked) ids.push_back(h.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"clip-2", "burst-1", "burst-3", "burst-4"}))
      << "equal scores keep script order; a score given as text ranks as 0";
  EXPECT_EQ(ranked[3].score, 0);
  EXPECT_EQ(ranked[2].title, "Highlight moment");
  EXPECT_EQ(ranked[2].start, 0);
  EXPECT_EQ(ranked[2].end, 0);
  EXPECT_EQ(ranked[0].position, 1u);
  const auto odd = shell::promo::rank_highlights(
      json::parse(R"([{"score": -1}, 7, {"id": "x", "start_sec": 5, "end_sec": 3, "score": 2}])"));
  ASSERT_EQ(odd.size(), 3u);
  EXPECT_EQ(odd[0].id, "x");
  EXPECT_EQ(odd[0].end, 5) << "the end is raised to the start";
  EXPECT_EQ(odd[1].id, "clip-2") << "an element that is not an object ranks with 0";
  EXPECT_EQ(odd[2].id, "clip-1");
}

}  // namespace

namespace {

// The promo as the program runs it: a stored project of the source, the build's render app
// with the system's node as its base, real renders; ffprobe reads what was made.
class HeadlessPromoProcess : public ::testing::Test {
 protected:
  testing_support::AppProcess app_;
  const std::string id_ = "0b6c4f0e-2a51-4c7e-9d3a-5f1e2d3c4b5a";
  fs::path source_ = app_.home() / "match.mp4";

  void SetUp() override {
    ASSERT_EQ(kestrova::testing::generated_media(
                  "-v error -y -f lavfi -i testsrc2=size=640x360:rate=30:duration=3 -f lavfi -i "
                  "sine=f=440:sample_rate=48000:duration=3 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac",
                  source_),
              0);
    const fs::path renderer = app_.home() / "renderer";
    fs::copy(KESTROVA_RENDER_APP_DIR, renderer, fs::copy_options::recursive);
    fs::create_symlink(testing_support::RenderAppStandIn::node(), renderer / "bin" / "node");
    for (const char* tool : {"ffmpeg", "ffprobe"})
      fs::create_symlink(fs::path("/usr/bin") / tool, renderer / "bin" / tool);
    fs::create_directories(renderer / "lib");
    fs::copy_file(renderer / "scripts" / "launch-renderer.mjs", renderer / "lib" / "render-cli.mjs");
    app_.env()["KESTROVA_RENDERER_ROOT"] = renderer.string();

    std::string spec = kSpec;
    spec.insert(1, R"("format": "9:16", "outputResolution": {"width": 360, "height": 640}, )");
    auto store = state::TaskStore::open(app_.data_dir() / "state.json",
                                        {std::make_shared<testing_support::MemoryCredentialStore>(), {}});
    ASSERT_TRUE(store->upsert_task(stored_project(id_, app_.data_dir() / "tasks" / id_, source_, spec)));
  }

  json probe(const std::string& file) const {
    const fs::path out = app_.home() / "probe.json";
    const std::string command =
        "ffprobe -v error -show_entries format=duration:stream=codec_type,width,height,"
        "sample_rate,channels -of json '" +
        file + "' > '" + out.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return json::parse(read_text(out));
  }
};

TEST_F(HeadlessPromoProcess, RendersTheBestClipsOnceAndExitsWithZero) {
  const std::vector<std::string> args{"--headless-auto-promo", "--input",      "match.mp4", "--report",
                                      "out/promo.json",        "--clip-count", "2"};
  ASSERT_EQ(app_.run(args), 0) << app_.err() << app_.out();
  const auto report = json::parse(read_text(app_.home() / "out" / "promo.json"));
  EXPECT_EQ(report["localId"], id_);
  EXPECT_EQ(report["sourceVideo"], fs::canonical(source_).string()) << "the relative input is resolved";
  ASSERT_EQ(report["selectedClips"].size(), 2u);
  for (const auto& clip : report["selectedClips"]) {
    SCOPED_TRACE(clip["id"].get<std::string>());
    const auto info = probe(clip["outputPath"]);
    ASSERT_EQ(info["streams"].size(), 2u) << info;
    for (const auto& stream : info["streams"]) {
      if (stream["codec_type"] == "video") {
        EXPECT_EQ(stream["width"], 360);
        EXPECT_EQ(stream["height"], 640);
      } else {
        EXPECT_EQ(stream["codec_type"], "audio");
        EXPECT_EQ(stream["sample_rate"], "48000");
        EXPECT_EQ(stream["channels"], 2);
      }
    }
    EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), 1.0, 0.1) << "one 1 s segment";
  }
  EXPECT_NE(app_.out().find("Rendering selected clip clip-2\n"), std::string::npos) << app_.out();

  // A second run renders nothing new.
  const auto first = fs::last_write_time(report["selectedClips"][0]["outputPath"].get<std::string>());
  ASSERT_EQ(app_.run(args), 0) << app_.err();
  EXPECT_EQ(app_.out().find("Rendering selected clip"), std::string::npos) << app_.out();
  EXPECT_NE(app_.out().find("Reusing rendered clip clip-2\nReusing rendered clip burst-1\n"), std::string::npos)
      << app_.out();
  EXPECT_EQ(fs::last_write_time(report["selectedClips"][0]["outputPath"].get<std::string>()), first);

  // More clips than highlights: exit code 1 with the promo's message, the old report kept.
  // A second --input is refused before anything starts.
  ASSERT_EQ(app_.run({"--headless-auto-promo", "--input", "match.mp4", "--report", "other.json", "--input", "x"}), 2);
  EXPECT_NE(app_.err().find("Headless promo failed: --input is given twice\n"), std::string::npos) << app_.err();
  EXPECT_FALSE(fs::exists(app_.home() / "other.json"));
  { std::ofstream(app_.data_dir() / "tasks" / id_ / "highlight-script.json") << R"({"highlights": [{"id": "a"}]})"; }
  EXPECT_EQ(app_.run(args), 1);
  EXPECT_TRUE(
      app_.err().ends_with("Headless promo failed: Kestrova produced 1 candidate clip(s), but the promo requires 2\n"))
      << app_.err();
}

// A machine without a credential store (no session bus; a bus on which no keyring answers): a
// provider key the settings file holds stays in it through a promo, which says once that it
// cannot keep the key safely (and never prints the key).
TEST_F(HeadlessPromoProcess, AStoredKeyStaysInPlaceWithoutACredentialStore) {
  const std::string key = "sk-live/0123+456789abcdef";
  const fs::path state = app_.data_dir() / "state.json";
  auto& keyring = testing_support::PrivateKeyring::instance();
  ASSERT_TRUE(keyring.running()) << keyring.error();
  keyring.stop_keyring();
  struct Case {
    const char* name;
    std::optional<std::string> bus;  // none: no session bus at all
  };
  const Case cases[] = {{"no session bus", std::nullopt}, {"a session bus without a keyring", keyring.bus_address()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.bus) app_.env()["DBUS_SESSION_BUS_ADDRESS"] = *c.bus;
    json doc = json::parse(read_text(state));
    // An address of an older build: the start moves it, so the file is written at once.
    doc["config"] = {{"userId", "u"}, {"serverUrl", "https://old.example"}, {"providerApiKey", key}};
    write_text(state, doc.dump(2));
    const std::vector<std::string> args{"--headless-auto-promo", "--input", "match.mp4", "--report", "out/key.json"};
    ASSERT_EQ(app_.run(args), 0) << app_.err() << app_.out();
    const auto after = json::parse(read_text(state));
    EXPECT_EQ(after["config"]["serverUrl"], state::builtin_service_url()) << "the file was rewritten";
    EXPECT_EQ(after["config"]["providerApiKey"], key) << "the key is still in its place";
    const std::string err = app_.err();
    const size_t said = err.find("cannot be kept safely");
    EXPECT_NE(said, std::string::npos) << err;
    EXPECT_EQ(err.find("cannot be kept safely", said + 1), std::string::npos) << "said once: " << err;
    EXPECT_EQ((err + app_.out() + app_.log()).find("0123+456789"), std::string::npos) << "the key is never shown";
  }
  ASSERT_TRUE(keyring.start_keyring()) << keyring.error();
}

// The picture of `file` at `at_sec` scaled to `width` x `height`, as 8-bit RGB; ffmpeg turns a
// picture whose stream carries a rotation flag, as players do. It decodes from the start (its
// own seek in MPEG-TS gives no picture).
std::string rgb_frame(const fs::path& file, double at_sec, int width, int height) {
  const fs::path out = file.parent_path() / (file.stem().string() + "-frame.rgb");
  const std::string command = "ffmpeg -v error -y -i '" + file.string() + "' -ss " + std::to_string(at_sec) +
                              " -frames:v 1 -vf scale=" + std::to_string(width) + ":" + std::to_string(height) +
                              " -f rawvideo -pix_fmt rgb24 '" + out.string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return read_text(out);
}

// The mean absolute difference of two pictures' bytes from row `from` of `a` on; the
// whole of `b` is compared.
double mean_difference(const std::string& a, size_t from_byte, const std::string& b) {
  if (a.size() < from_byte + b.size() || b.empty()) return 255;
  double sum = 0;
  for (size_t i = 0; i < b.size(); ++i)
    sum += std::abs(int(static_cast<unsigned char>(a[from_byte + i])) - int(static_cast<unsigned char>(b[i])));
  return sum / static_cast<double>(b.size());
}

// The mean volume of the first sound track of `file` in dB, as ffmpeg's volumedetect measures
// it (-91 for digital silence); NAN when it says nothing.
double mean_volume_db(const fs::path& file) {
  const fs::path out = file.parent_path() / (file.stem().string() + "-volume.txt");
  const std::string command = "ffmpeg -nostdin -hide_banner -i '" + file.string() +
                              "' -map 0:a:0 -af volumedetect -f null - 2> '" + out.string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  const std::string text = read_text(out);
  const size_t at = text.find("mean_volume: ");
  return at == std::string::npos ? NAN : std::strtod(text.c_str() + at + 13, nullptr);
}

// Recordings as users have them, through the promo to a rendered 5 s clip: a portrait phone
// video (stored landscape with a quarter-turn flag) fills the portrait frame upright; a stream
// recording saved as MPEG-TS, MKV with Opus, WebM with VP9, a video without sound and a crashed
// capture (its data ends at about 7.5 s of the stated 8 s, after the clip), HEVC and 10-bit HEVC
// in MKV, a second audio track and a key frame every 10 s show the picture of their range
// (fitted to the frame's width).
TEST_F(HeadlessPromoProcess, RecordingsAsUsersHaveThemAreRenderedAsTheyPlay) {
  const fs::path base = app_.home() / "base.mp4";
  const std::string make =
      "ffmpeg -v error -y -f lavfi -i testsrc2=size=640x360:rate=30:duration=8 -f lavfi -i "
      "sine=f=440:sample_rate=48000:duration=8 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac '" +
      base.string() + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);
  struct Case {
    const char* name;
    const char* file;
    const char* remux;          // ffmpeg's arguments between the input and the output
    int band_top, band_height;  // where the source's picture lies in the 360x640 frame
    bool has_sound = true;
    bool cut_short = false;  // the last sixteenth of the file's bytes is cut off
  };
  // ffmpeg's "rotate" tag counts the other way: 270 shows the picture turned clockwise.
  const Case cases[] = {
      {"portrait phone video", "phone.mp4", "-c copy -metadata:s:v:0 rotate=270", 0, 640},
      {"stream recording in MPEG-TS", "stream.ts", "-c copy -f mpegts", 218, 202},
      {"MKV with Opus", "opus.mkv", "-c:v copy -c:a libopus", 218, 202},
      {"WebM with VP9", "vp9.webm", "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -b:v 400k -c:a libopus", 218, 202},
      {"video without sound", "silent.mp4", "-c copy -an", 218, 202, false},
      {"capture cut short after the clip", "crashed.mkv", "-c copy", 218, 202, true, true},
      {"HEVC in MKV", "hevc.mkv", "-c:v libx265 -preset ultrafast -x265-params log-level=error:keyint=60 -c:a copy",
       218, 202},
      {"10-bit HEVC in MKV", "hevc10.mkv",
       "-c:v libx265 -pix_fmt yuv420p10le -preset ultrafast -x265-params log-level=error:keyint=60 -c:a copy", 218,
       202},
      {"a second audio track", "two-tracks.mkv", "-map 0:v -map 0:a -map 0:a -c:v copy -c:a aac", 218, 202},
      {"a key frame every 10 s", "sparse-keys.mp4", "-c:v libx264 -preset ultrafast -g 300 -keyint_min 300 -c:a copy",
       218, 202},
  };
  constexpr const char* kOneHighlight =
      R"({"highlights": [{"id": "burst-1", "title": "Push", "score": 90, "start_sec": 2, "end_sec": 7}]})";
  constexpr const char* kFiveSeconds = R"({"projectId": "p", "format": "9:16",
    "outputResolution": {"width": 360, "height": 640}, "segments": [
    {"highlightId": "burst-1", "title": "Push", "targetDurationMs": 5000, "sourceMediaId": "main",
     "sourceStartMs": 2000, "sourceEndMs": 7000}]})";
  auto store = state::TaskStore::open(app_.data_dir() / "state.json",
                                      {std::make_shared<testing_support::MemoryCredentialStore>(), {}});
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = app_.home() / c.file;
    const std::string remux = "ffmpeg -v error -y -i '" + base.string() + "' " + c.remux + " '" + source.string() + "'";
    ASSERT_EQ(std::system(remux.c_str()), 0);
    if (c.cut_short) fs::resize_file(source, fs::file_size(source) * 15 / 16);
    char id[64];
    std::snprintf(id, sizeof id, "7a1c0d2e-3b4f-4a5b-8c6d-%012d", ++number);
    const fs::path work = app_.data_dir() / "tasks" / id;
    ASSERT_TRUE(store->upsert_task(stored_project(id, work, source, kFiveSeconds)));
    write_text(work / "highlight-script.json", kOneHighlight);

    const std::string report_name = std::string(c.file) + ".json";
    ASSERT_EQ(app_.run({"--headless-auto-promo", "--input", c.file, "--report", report_name, "--clip-count", "1"}), 0)
        << app_.err() << app_.out();
    const auto report = json::parse(read_text(app_.home() / report_name));
    EXPECT_EQ(report["localId"], id);
    ASSERT_EQ(report["selectedClips"].size(), 1u);
    const fs::path clip = report["selectedClips"][0]["outputPath"].get<std::string>();
    const auto info = probe(clip.string());
    EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), 5.0, 0.2);
    int audio_streams = 0;
    for (const auto& stream : info["streams"]) {
      if (stream["codec_type"] == "audio") {
        ++audio_streams;
        EXPECT_EQ(stream["sample_rate"], "48000");
      }
      if (stream["codec_type"] != "video") continue;
      EXPECT_EQ(stream["width"], 360);
      EXPECT_EQ(stream["height"], 640);
    }
    // The source's tone, or silence for a video without sound.
    EXPECT_EQ(audio_streams, 1);
    const double loudness = mean_volume_db(clip);
    if (c.has_sound) {
      EXPECT_GT(loudness, -40.0);
    } else {
      EXPECT_LT(loudness, -80.0);
    }
    // The clip's picture at 1 s is the source's at 3 s as a player shows it.
    const std::string rendered = rgb_frame(clip, 1.0, 360, 640);
    ASSERT_EQ(rendered.size(), 360u * 640 * 3);
    const std::string shown = rgb_frame(source, 3.0, 360, c.band_height);
    EXPECT_LT(mean_difference(rendered, static_cast<size_t>(c.band_top) * 360 * 3, shown), 12.0);
  }
}

// The whole road on a video no project has analysed: the candidate-render analysis (no language
// model, no speech server here), clip production with the given profanity list, the renders.
TEST_F(HeadlessPromoProcess, AnalysesAFreshVideoWithoutALanguageModelAndRendersItsClips) {
  const fs::path video = app_.home() / "fresh.mp4";
  ASSERT_TRUE(testing_support::make_gameplay_video(video, 150, {20, 100}));
  write_text(app_.home() / "words.json", R"({"version": "1", "language": "en", "words": ["darn"]})");
  ASSERT_EQ(app_.run({"--headless-auto-promo", "--input", "fresh.mp4", "--report", "fresh.json", "--clip-count", "2",
                      "--profanity-list", "words.json"}),
            0)
      << app_.err() << app_.out();
  const auto report = json::parse(read_text(app_.home() / "fresh.json"));
  EXPECT_EQ(report["analysisReused"], false);
  EXPECT_EQ(report["profanityFilter"], true);
  const std::string id = report["localId"];
  EXPECT_NE(id, id_);
  const fs::path work = app_.data_dir() / "tasks" / id;
  EXPECT_TRUE(fs::is_regular_file(work / "profanity-list.json"));
  EXPECT_TRUE(fs::is_regular_file(work / "video-spec.json"));
  EXPECT_FALSE(fs::exists(work / "local-pipeline-input.json")) << "the intermediates are cleaned";
  EXPECT_FALSE(fs::exists(work / "analysis-frames"));
  EXPECT_EQ(read_text(app_.data_dir() / "state.json").find(id), std::string::npos) << "the promo project is not stored";
  const std::string out = app_.out();
  EXPECT_NE(out.find("Using local profanity list " + fs::canonical(app_.home() / "words.json").string() + "\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Analysis  75%  "), std::string::npos) << out;
  EXPECT_NE(out.find("Selected the top 2 candidate clips by score\n"), std::string::npos) << out;

  ASSERT_EQ(report["selectedClips"].size(), 2u);
  for (const auto& clip : report["selectedClips"]) {
    SCOPED_TRACE(clip.dump());
    const auto spec = json::parse(read_text(work / "clips" / clip["id"].get<std::string>() / "video-spec.json"));
    const auto info = probe(clip["outputPath"]);
    ASSERT_EQ(info["streams"].size(), 2u) << info;
    for (const auto& stream : info["streams"]) {
      if (stream["codec_type"] == "video") {
        // The spec's 9:16 frame of the 320x180 source, never above its shorter side.
        ASSERT_EQ(spec["format"], "9:16");
        EXPECT_EQ(stream["width"], 180);
        EXPECT_EQ(stream["height"], 320);
      } else {
        EXPECT_EQ(stream["sample_rate"], "48000");
      }
    }
    const double expected = clip["endSec"].get<double>() - clip["startSec"].get<double>();
    EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), expected, 0.15);
  }

  // A second promo of the unchanged video with the same options reuses the finished analysis
  // and its clips: nothing is analysed or rendered, and the report says so.
  std::vector<fs::file_time_type> rendered;
  for (const auto& clip : report["selectedClips"]) rendered.push_back(fs::last_write_time(clip["outputPath"]));
  ASSERT_EQ(app_.run({"--headless-auto-promo", "--input", "fresh.mp4", "--report", "again.json", "--clip-count", "2",
                      "--profanity-list", "words.json"}),
            0)
      << app_.err() << app_.out();
  const auto again = json::parse(read_text(app_.home() / "again.json"));
  EXPECT_EQ(again["analysisReused"], true);
  EXPECT_EQ(again["localId"], id);
  EXPECT_EQ(again["selectedClips"], report["selectedClips"]);
  const std::string second = app_.out();
  EXPECT_NE(second.find("Reusing the finished analysis of headless promo " + id + "\n"), std::string::npos) << second;
  EXPECT_EQ(second.find("Analysis "), std::string::npos) << "no analysis step ran: " << second;
  EXPECT_EQ(second.find("Rendering selected clip"), std::string::npos) << second;
  for (size_t i = 0; i < rendered.size(); ++i)
    EXPECT_EQ(fs::last_write_time(again["selectedClips"][i]["outputPath"]), rendered[i]) << "clip " << i;
  std::vector<std::string> folders;
  for (const auto& entry : fs::directory_iterator(app_.data_dir() / "tasks")) folders.push_back(entry.path().filename());
  std::sort(folders.begin(), folders.end());
  std::vector<std::string> expected_folders{id_, id};  // the stored project's and the promo's
  std::sort(expected_folders.begin(), expected_folders.end());
  EXPECT_EQ(folders, expected_folders) << "no second work folder";
}

}  // namespace
