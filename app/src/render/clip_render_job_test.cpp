#include "render/clip_render_job.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/files/file_identity.hpp"
#include "generated_media.hpp"
#include "common/log/logger.hpp"
#include "media/caption_selection.hpp"
#include "render/render_recovery.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_runner.hpp"
#include "testing/memory_credential_store.hpp"
#include "testing/render_app_stand_in.hpp"
#include "testing/runtime_env.hpp"
#include "testing/text_files.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using testing_support::read_text;

class ClipRenderJobTest : public ::testing::Test {
 protected:
  testing_support::ScratchDataHome home_;
  runtime::Runtime rt_{home_.paths()};
  render::RenderActivity activity_;
  std::shared_ptr<state::TaskStore> store_ = state::TaskStore::open(
      home_.data_dir() / "state.json", {std::make_shared<testing_support::MemoryCredentialStore>(), {}});
  testing_support::RenderAppStandIn app_{home_.root() / "render-app"};
  render::ClipRenderServices services_{
      rt_, activity_, *store_, [this]() -> std::expected<render::RenderApp, common::Error> {
        return render::RenderApp{
            .app_dir = app_.dir(), .base_dir = app_.base_dir(), .node = testing_support::RenderAppStandIn::node()};
      }};
  const std::string id_ = "6f1d2c3b-4a5e-4f60-8a7b-9c0d1e2f3a4b";
  fs::path source_ = home_.root() / "game.mp4";

  void SetUp() override {
    ASSERT_EQ(
        kestrova::testing::generated_media(
            "-v error -y -f lavfi -i testsrc=size=320x180:rate=10:duration=2 -c:v libx264 -pix_fmt yuv420p", source_),
        0);
    state::ClipTask t;
    t.localId = id_;
    t.status = "completed";
    t.sourceVideoPath = source_.string();
    t.productionPreferences.outputQuality = "720p";
    t.productionPreferences.reframe = "9:16";
    ASSERT_TRUE(store_->upsert_task(t));
    const fs::path work = *runtime::task_work_dir(rt_.app_paths, id_);
    fs::create_directories(work);
    std::ofstream(work / "video-spec.json") << R"({"projectId":"p","brand":{"segmentHeaderEnabled":true},
      "segments":[{"highlightId":"burst-1","title":"Boss fight","targetDurationMs":1000,"sourceMediaId":"main",
                   "sourceStartMs":0,"sourceEndMs":1000},
                  {"highlightId":"burst-2","title":"Second","targetDurationMs":1000,"sourceMediaId":"main",
                   "sourceStartMs":1000,"sourceEndMs":2000}]})";
  }
};

TEST_F(ClipRenderJobTest, RendersTheClipOnceAndReusesItsMaster) {
  auto done = render::render_clip_job(services_, id_, "burst-2");
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(read_text(done->master), read_text(source_)) << "the stand-in copies the source";
  EXPECT_FALSE(done->preview_required);
  const fs::path spec_path = *render::single_clip_edit_dir(rt_.app_paths, id_, "burst-2") / "video-spec.json";
  auto spec = json::parse(read_text(spec_path));
  EXPECT_EQ(spec["segments"].size(), 1u);
  EXPECT_EQ(spec["segments"][0]["highlightId"], "burst-2");
  EXPECT_EQ(spec["projectId"], "p-burst-2");
  EXPECT_EQ(spec["elements"][0]["text"], "Second") << "the intro title replaces the segment header";
  // 720p of a 320x180 source: never above the source's shorter side.
  EXPECT_EQ(spec["outputResolution"], json({{"width", 180}, {"height", 320}}));
  auto run = json::parse(read_text(app_.dir() / "last-run.json"));
  EXPECT_EQ(run["args"][1], spec_path.string());

  // A second run renders nothing new.
  fs::remove(app_.dir() / "last-run.json");
  auto again = render::render_clip_job(services_, id_, "burst-2");
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_FALSE(fs::exists(app_.dir() / "last-run.json"));

  // A render app that writes nothing fails the render and is never reported ready; the good
  // master of another clip is untouched.
  app_.behave({{"mode", "no_output"}});
  auto failed = render::render_clip_job(services_, id_, "burst-1");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), render::kIncompleteVideo);
  EXPECT_FALSE(fs::exists(*render::clip_render_output_path(rt_.app_paths, id_, "burst-1")));
  EXPECT_EQ(read_text(done->master), read_text(source_));
}

TEST_F(ClipRenderJobTest, RefusalsBeforeAnythingRenders) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string clip;
    std::string message;
  } cases[] = {
      {"a clip that is not in the results", [] {}, "burst-9",
       std::string("This clip is not available in the current project results. Refresh the project and try again.")},
      {"a moved source", [this] { fs::rename(source_, source_.string() + ".moved"); }, "burst-1",
       "Original video not found; cannot render clip"},
      {"an unfinished analysis",
       [this] { ASSERT_TRUE(store_->update_task(id_, [](state::ClipTask& t) { t.status = "running"; })); }, "burst-1",
       "Project analysis must finish before rendering clips"},
      // The analysis was made from a recording that another one replaced at its path since.
      {"another recording in the analysed one's place",
       [this] {
         ASSERT_TRUE(store_->update_task(id_, [](state::ClipTask& t) { t.status = "completed"; }));
         fs::rename(source_.string() + ".moved", source_);
         const fs::path work = *runtime::task_work_dir(rt_.app_paths, id_);
         auto analysed = common::files::identity_of(source_);
         ASSERT_TRUE(analysed);
         analysed->content_sha256 = std::string(64, '0');
         ASSERT_TRUE(common::files::record_analysed_recording(work, *analysed));
       },
       "burst-1", ""},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto done = render::render_clip_job(services_, id_, c.clip);
    ASSERT_FALSE(done.has_value()) << c.name;
    if (c.message.empty())
      EXPECT_EQ(done.error().message(), "The video at " + source_.string() +
                                            " is another recording than the one this project analysed; analyse the "
                                            "project again before rendering its clips")
          << c.name;
    else
      EXPECT_EQ(done.error().message(), c.message) << c.name;
    EXPECT_FALSE(fs::exists(app_.dir() / "last-run.json")) << c.name;
  }
}

TEST_F(ClipRenderJobTest, AClipMissingFromTheResultsIsLoggedWithWhatTheProjectHolds) {
  common::log::init_session(common::files::AppPaths::from_environment().data);
  ASSERT_TRUE(common::log::current_log_path());
  const std::string clip = "burst-9-" + std::to_string(::getpid());
  auto done = render::render_clip_job(services_, id_, clip);
  ASSERT_FALSE(done.has_value());
  const std::string log = read_text(*common::log::current_log_path());
  const std::string line = "single clip artifact resolution failed local_id=\"" + id_ + "\" clip_id=\"" + clip +
                           "\" manifest_ready=false highlight_script_ready=false video_spec_ready=false "
                           "edited_video_spec_ready=false work_video_spec_ready=true";
  const size_t at = log.find(line);
  ASSERT_NE(at, std::string::npos) << log;
  const std::string rest = log.substr(at, log.find('\n', at) - at);
  EXPECT_NE(rest.find("no unambiguous segment match highlight_count=0 segment_count=2 highlight_ids=[] "
                      "segment_ids=[\"\", \"\"]"),
            std::string::npos)
      << rest;
}

TEST_F(ClipRenderJobTest, HeadlessPromoClipsStopAtABlankIdentifierAndKeepEarlierFiles) {
  std::ostringstream progress;
  auto task = *store_->task(id_);
  auto done = render::render_headless_promo_clips(services_, task, {"burst-1", "  ", "burst-2"}, progress);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message(), "Clip ID is required");
  EXPECT_TRUE(fs::exists(*render::clip_render_output_path(rt_.app_paths, id_, "burst-1")));
  EXPECT_FALSE(fs::exists(*render::clip_render_output_path(rt_.app_paths, id_, "burst-2")));

  auto rerun = render::render_headless_promo_clips(services_, task, {"burst-1", "burst-2"}, progress);
  ASSERT_TRUE(rerun.has_value()) << rerun.error();
  EXPECT_EQ(rerun->size(), 2u);
  EXPECT_EQ(progress.str(),
            "Rendering selected clip burst-1\nReusing rendered clip burst-1\nRendering selected clip burst-2\n");
}

fs::file_time_type mtime(const fs::path& path) { return fs::last_write_time(path); }

// The second clip's record of the understanding document: it says "what the heck" between
// 1.2 s and 1.8 s of the source.
json heck_record() {
  return json::parse(R"({"clip_id":"burst-2","source_start_ms":1000,"labels":["clutch"],
    "transcript":[{"text":"what the heck","local_start_ms":200,"local_end_ms":800,"speaker":"S1",
      "words":[{"word":"what","source_start_ms":1200,"source_end_ms":1400},
               {"word":"the","source_start_ms":1400,"source_end_ms":1500},
               {"word":"heck","source_start_ms":1500,"source_end_ms":1800}]}]})");
}

TEST_F(ClipRenderJobTest, CaptionsComeFromTheClipUnderstandingOnceAndACensoredClipGetsItsPreview) {
  // A source with sound, a project whose content filter is on, and its word list.
  ASSERT_EQ(kestrova::testing::generated_media(
                "-v error -y -f lavfi -i testsrc=size=320x180:rate=10:duration=2 -f lavfi -i "
                "sine=frequency=440:sample_rate=48000:duration=2 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest",
                source_),
            0);
  const fs::path work = *runtime::task_work_dir(rt_.app_paths, id_);
  auto project = json::parse(read_text(work / "video-spec.json"));
  project["contentFilter"] = {{"profanity", true}};
  std::ofstream(work / "video-spec.json") << project.dump();
  std::ofstream(work / "profanity-list.json") << R"({"version":"1","language":"en","words":["heck"]})";
  std::ofstream(work / "single-clip-understanding.json") << json{{"clips", {heck_record()}}}.dump();

  auto done = render::render_clip_job(services_, id_, "burst-2");
  ASSERT_TRUE(done.has_value()) << done.error();
  const fs::path spec_path = *render::single_clip_edit_dir(rt_.app_paths, id_, "burst-2") / "video-spec.json";
  auto spec = json::parse(read_text(spec_path));
  ASSERT_EQ(spec["captions"].size(), 1u);
  const json& track = spec["captions"][0];
  const json record = heck_record();
  EXPECT_EQ(track["presetId"], media::select_preset({&record}));
  EXPECT_EQ(track["id"], "main-captions");
  EXPECT_EQ(track["templateId"], "brightmoss-popular");
  ASSERT_EQ(track["items"].size(), 1u);
  const json& item = track["items"][0];
  EXPECT_EQ(item["id"], "caption-001");
  EXPECT_EQ(item["startMs"], 200) << "window time: the clip starts at 1 s of the source";
  EXPECT_EQ(item["endMs"], 800);
  EXPECT_EQ(item["words"][2]["text"], "XXXX");
  EXPECT_EQ(item["words"][2]["startMs"], 500);
  EXPECT_EQ(spec["singleClipCaptionSourceStartMs"], 1000);
  ASSERT_FALSE(spec["audioCensorWindows"].empty());
  EXPECT_EQ(spec["contentFilter"]["matchCount"], 1);

  // The censored clip comes with its preview, made from the master.
  EXPECT_EQ(render::clip_spec_requires_preview(spec_path), true);
  EXPECT_TRUE(done->preview_required);
  const fs::path preview = *render::clip_render_preview_path(rt_.app_paths, id_, "burst-2");
  EXPECT_EQ(done->preview, preview.string());
  ASSERT_TRUE(fs::is_regular_file(preview));
  EXPECT_GT(fs::file_size(preview), 0u);

  // Filled only once: another transcript changes nothing, and nothing renders again.
  auto changed = heck_record();
  changed["transcript"][0]["text"] = "something else";
  std::ofstream(work / "single-clip-understanding.json") << json{{"clips", {changed}}}.dump();
  const auto master_time = mtime(done->master), preview_time = mtime(preview);
  fs::remove(app_.dir() / "last-run.json");
  std::ostringstream progress;
  auto again = render::render_headless_promo_clips(services_, *store_->task(id_), {"burst-2"}, progress);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(json::parse(read_text(spec_path))["captions"], spec["captions"]);
  auto reused = render::render_clip_job(services_, id_, "burst-2");
  ASSERT_TRUE(reused.has_value()) << reused.error();
  EXPECT_EQ(mtime(preview), preview_time);
  EXPECT_FALSE(fs::exists(app_.dir() / "last-run.json"));

  // A lost preview is made again from the master, which stays as it was.
  fs::remove(preview);
  auto remade = render::render_clip_job(services_, id_, "burst-2");
  ASSERT_TRUE(remade.has_value()) << remade.error();
  EXPECT_TRUE(fs::is_regular_file(preview));
  EXPECT_EQ(mtime(done->master), master_time);
  EXPECT_FALSE(fs::exists(app_.dir() / "last-run.json"));

  // The editor's view of the clip: widened to the understanding window when it is longer.
  auto wide = heck_record();
  wide["source_start_ms"] = 500;
  wide["source_end_ms"] = 2000;
  std::ofstream(work / "single-clip-understanding.json") << json{{"clips", {wide}}}.dump();
  render::Json editor = render::Json::parse(read_text(spec_path));
  auto expanded = render::expand_single_clip_video_spec_for_editor(rt_.app_paths, id_, "burst-2", editor);
  ASSERT_TRUE(expanded.has_value()) << expanded.error();
  EXPECT_TRUE(*expanded);
  EXPECT_EQ(editor["segments"][0]["sourceStartMs"], 500);
  EXPECT_EQ(editor["captions"][0]["items"][0]["startMs"], 700);
  auto other = render::expand_single_clip_video_spec_for_editor(rt_.app_paths, id_, "burst-1", editor);
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(*other) << "no record of the clip";
}

TEST_F(ClipRenderJobTest, AClipWithoutUsableSpeechKeepsItsSpecWithoutCaptions) {
  const fs::path work = *runtime::task_work_dir(rt_.app_paths, id_);
  auto record = heck_record();
  record["transcript"][0]["is_local_speaker"] = false;
  std::ofstream(work / "single-clip-understanding.json") << json{{"clips", {record}}}.dump();
  auto spec = render::ensure_single_clip_video_spec(rt_.app_paths, *store_->task(id_), "burst-2");
  ASSERT_TRUE(spec.has_value()) << spec.error();
  auto doc = json::parse(read_text(*spec));
  EXPECT_FALSE(doc.contains("captions"));
  EXPECT_FALSE(doc.contains("singleClipCaptionSourceStartMs"));
  EXPECT_EQ(render::clip_spec_requires_preview(*spec), false);
  // Windows that are empty once read need no preview; an unreadable spec is an error.
  doc["audioCensorWindows"] = json::parse(R"([{"startMs":500,"endMs":500},{"startMs":"1","endMs":900}])");
  std::ofstream(*spec) << doc.dump();
  EXPECT_EQ(render::clip_spec_requires_preview(*spec), false);
  EXPECT_FALSE(render::clip_spec_requires_preview(*spec / "missing").has_value());

  // A damaged understanding document fails the preparation with its reader's message.
  std::ofstream(work / "single-clip-understanding.json") << "{not json";
  auto broken = render::ensure_single_clip_video_spec(rt_.app_paths, *store_->task(id_), "burst-1");
  ASSERT_FALSE(broken.has_value());
  EXPECT_NE(broken.error().message().find("single-clip-understanding.json"), std::string::npos)
      << broken.error().message();
}

TEST(RenderNames, ClipIdentifiersAndFreeOutputNames) {
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> want;
    bool invalid = false;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"   ", std::nullopt},
      {"  burst-1 ", "burst-1"},
      {std::string(160, 'a'), std::string(160, 'a')},
      {std::string(161, 'a'), std::nullopt, true},
      {"a\tb", std::nullopt, true},
      {"a\x7f", std::nullopt, true},
      {"a\xc2\x85"
       "b",
       std::nullopt, true},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    auto got = render::normalize_optional_clip_id(c.in);
    if (c.invalid) {
      ASSERT_FALSE(got.has_value()) << c.in.value_or("(none)");
      EXPECT_EQ(got.error().message(), "Invalid clip ID");
    } else {
      EXPECT_EQ(got.value(), c.want) << c.in.value_or("(none)");
    }
  }

  testing_support::ScratchDataHome home;
  const fs::path dir = home.root();
  EXPECT_EQ(render::unique_render_output_path(dir, "/videos/clip.mp4"), dir / "clip_kestrova_final.mp4");
  std::ofstream(dir / "clip_kestrova_final.mp4") << "x";
  EXPECT_EQ(render::unique_render_output_path(dir, "/videos/clip.mp4"), dir / "clip_kestrova_final_002.mp4");
  EXPECT_EQ(render::unique_render_output_path(dir, "/videos/...mp4"), dir / "kestrova_kestrova_final.mp4");
  for (int n = 2; n <= 999; ++n) {
    char name[64];
    std::snprintf(name, sizeof name, "clip_kestrova_final_%03d.mp4", n);
    std::ofstream(dir / name) << "x";
  }
  const auto last = render::unique_render_output_path(dir, "/videos/clip.mp4").filename().string();
  EXPECT_TRUE(last.starts_with("clip_kestrova_final_17")) << last;  // the UNIX time in seconds
}

TEST_F(ClipRenderJobTest, RenderIntoAFolderRecordsTheOutcomeAndAPausedRenderIsRestoredAtStartUp) {
  const fs::path out = home_.root() / "exports";
  fs::create_directories(out);
  auto done = render::render_video_spec_blocking(services_, " " + id_ + " ", out, std::nullopt);
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(*done, (out / "game_kestrova_final.mp4").string());
  auto task = *store_->task(id_);
  EXPECT_EQ(task.status, "completed");
  EXPECT_EQ(task.message, "Local render complete");
  EXPECT_EQ(task.finalVideoPath, *done);
  EXPECT_EQ(task.videoSpecPath, (*runtime::task_work_dir(rt_.app_paths, id_) / "video-spec.json").string());

  auto missing = render::render_video_spec_blocking(services_, id_, out, "burst-1");
  EXPECT_EQ(missing.error().message(),
            "Single-clip video spec for burst-1 is not available; open the clip editor first");

  app_.behave({{"mode", "fail"}});
  auto failed = render::render_video_spec_blocking(services_, id_, out, std::nullopt);
  ASSERT_FALSE(failed.has_value());
  task = *store_->task(id_);
  EXPECT_EQ(task.status, "completed");
  EXPECT_EQ(task.message, "Local render failed");
  EXPECT_EQ(task.error, failed.error().message());

  // Paused while rendering: the render app is stopped, the project stays "rendering" until the
  // next start-up puts it back to "completed".
  app_.behave({{"mode", "hang"}});
  auto rendering = std::async(std::launch::async,
                              [&] { return render::render_video_spec_blocking(services_, id_, out, std::nullopt); });
  while (!fs::exists(app_.dir() / "started")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  runtime::PauseSession session;
  session.taskIds = {id_};
  ASSERT_TRUE(rt_.pause.replace_session(session));
  auto paused = rendering.get();
  ASSERT_FALSE(paused.has_value());
  EXPECT_TRUE(paused.error().is_paused()) << paused.error();
  EXPECT_EQ(store_->task(id_)->status, "rendering");
  auto restored = render::restore_stuck_renders(*store_);
  ASSERT_TRUE(restored.has_value());
  EXPECT_EQ(restored->size(), 1u);
  EXPECT_EQ(store_->task(id_)->status, "completed");
  EXPECT_EQ(store_->task(id_)->message, render::kRenderPausedMessage);
}

}  // namespace
