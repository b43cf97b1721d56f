// The project build: the seven documents with their keys, the source's picture size through a
// real ffmpeg, and the base render specification read back by the render app's own reader.
#include "pipeline/documents/project_build.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/log/logger.hpp"
#include "pipeline/documents/video_spec_base.hpp"
#include "pipeline/graph/node.hpp"
#include "runtime/runtime.hpp"
#include "smart_clip/highlights/clip_finding_result.hpp"
#include "testing/graph_fixture.hpp"
#include "testing/runtime_env.hpp"
#include "video_spec.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

json read_document(const fs::path& path) { return json::parse(testing_support::graph_fixture::read_file(path)); }

using testing_support::count_in_session_log;

json clip(const char* id, json transcript) {
  return {
      {"clip_id", id},
      {"transcript", std::move(transcript)},
      {"visual_regions",
       {{"gameplay", {{{"bbox", {{"x", 0.0}, {"y", 0.0}, {"width", 0.7}, {"height", 1.0}}}, {"confidence", 0.9}}}},
        {"facecam", {{{"bbox", {{"x", 0.75}, {"y", 0.7}, {"width", 0.2}, {"height", 0.25}}}, {"confidence", 0.8}}}}}}};
}

smart_clip::highlights::LocalSmartClipOutput clip_finding_output() {
  smart_clip::highlights::LocalSmartClipOutput out;
  out.status = "completed";
  out.game_name = "Test Game";
  out.sessions = {{{"start_sec", 0.0}, {"end_sec", 4.0}, {"reason", "gameplay"}, {"frames", 40}},
                  {{"start_sec", 1.5}},
                  {{"start_sec", 2.0}, {"reason", nullptr}}};
  out.candidates = {{{"start_sec", 0.5}, {"end_sec", 1.5}, {"score", 0.8}, {"extra", true}},
                    {{"start_sec", 2.0}, {"end_sec", 3.0}, {"evidence_asr_text", "nice"}, {"signals", {{"audio", 1}}}}};
  out.event_timeline = {{"events", json::array({{{"t", 1.0}}})}};
  out.highlights = {
      {{"id", "h1"}, {"start_sec", 0.5}, {"end_sec", 1.5}, {"title", "Opening fight"}, {"score", 0.92}},
      {{"id", "h2"}, {"start_sec", 2.0}, {"end_sec", 3.5}, {"reason", "final clutch"}, {"score", "0.95"}}};
  out.highlight_raw = {{"model", "scripted"}};
  out.single_clip_understanding = {
      {"clips",
       {clip("h1", {{{"text", "here we go"},
                     {"words",
                      {{{"word", "here"}, {"source_start_ms", 600}, {"source_end_ms", 800}},
                       {{"word", "we"}, {"source_start_ms", 800}, {"source_end_ms", 900}},
                       {{"word", "go"}, {"source_start_ms", 900}, {"source_end_ms", 1200}}}}}}),
        clip("h2", {{{"text", "clutch \U0001F525\u200F time"}, {"local_start_ms", 100}, {"local_end_ms", 900}}})}}};
  return out;
}

struct ProjectBuildTest : ::testing::Test {
  testing_support::ScratchDataHome home;
  runtime::Runtime rt{home.paths()};
  testing_support::graph_fixture::TempDir dir;
  fs::path source = dir.path / "match one.mp4";
  fs::path out = dir.path / "work";
  state::ProductionPreferences preferences;
  json transcript = {{"asr_scope", "selected_clips_only"}, {"segments", json::array()}, {"text", ""}};

  void SetUp() override {
    common::log::init_session(home.data_dir());
    ASSERT_TRUE(common::log::current_log_path());
    fs::create_directories(out);
  }
  void make_source(const char* size) {
    std::string command = "ffmpeg -v error -f lavfi -i testsrc2=size=" + std::string(size) +
                          ":rate=10 -t 4 -pix_fmt yuv420p -y '" + source.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  pipeline::documents::ProjectBuildTools tools(std::optional<fs::path> ffmpeg) {
    return {.find_ffmpeg = [ffmpeg] { return ffmpeg; }, .workers = &rt.workers, .choose_preset = {}};
  }
  std::expected<pipeline::documents::ProjectBuildOutcome, common::Error> build(
      const pipeline::documents::ProjectBuildTools& t, double duration = 4.0) {
    return pipeline::documents::write_artifacts(out, "task-7", "0c5b2a52-6a4e-4f0e-9c5e-1d2b3c4d5e6f", source, duration,
                                                preferences, transcript, clip_finding_output(), t);
  }
};

TEST_F(ProjectBuildTest, WritesTheSevenDocumentsWithTheirKeys) {
  make_source("1280x720");
  auto built = build(tools(fs::path("/usr/bin/ffmpeg")));
  ASSERT_TRUE(built.has_value()) << built.error().message();
  EXPECT_EQ(built->execution_id, "0c5b2a52-6a4e-4f0e-9c5e-1d2b3c4d5e6f");
  EXPECT_EQ(built->analysis_status, "completed");
  EXPECT_FALSE(built->reason.has_value());
  EXPECT_EQ(built->video_spec_path, out / "video-spec.base.json");

  for (const char* name : pipeline::documents::kProjectDocuments) EXPECT_TRUE(fs::is_regular_file(out / name)) << name;

  const json manifest = read_document(out / "manifest.json");
  EXPECT_EQ(keys_of(manifest),
            (std::vector<std::string>{"analysis_mode", "analysis_status", "duration_sec", "execution_id", "game_name",
                                      "highlights", "job_id", "local_speaker_id", "profanity_filter", "reason",
                                      "schema_version", "sessions", "source_filename", "speaker_tracks"}));
  EXPECT_EQ(manifest["analysis_mode"], "full");
  EXPECT_EQ(manifest["duration_sec"], 4.0);
  EXPECT_EQ(manifest["job_id"], "task-7");
  EXPECT_EQ(manifest["reason"], nullptr);
  EXPECT_EQ(manifest["local_speaker_id"], nullptr);
  EXPECT_EQ(manifest["speaker_tracks"], json::array());
  EXPECT_EQ(manifest["source_filename"], "match one.mp4");
  EXPECT_EQ(manifest["sessions"][0]["frames"], 40) << "the manifest keeps the full sessions";
  EXPECT_EQ(manifest["highlights"], json(clip_finding_output().highlights));
  EXPECT_EQ(manifest["schema_version"], "1.0");

  const json script = read_document(out / "highlight-script.json");
  EXPECT_EQ(script, (json{{"highlights", manifest["highlights"]}, {"raw", {{"model", "scripted"}}}}));

  const json sessions = read_document(out / "sessions.json");
  EXPECT_EQ(sessions, (json{{{"end_sec", 4.0}, {"reason", "gameplay"}, {"start_sec", 0.0}},
                            {{"end_sec", 0.0}, {"reason", ""}, {"start_sec", 1.5}},
                            {{"end_sec", 0.0}, {"reason", nullptr}, {"start_sec", 2.0}}}));
  const json candidates = read_document(out / "highlight-candidates.json");
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(keys_of(candidates[0]),
            (std::vector<std::string>{"end_sec", "evidence_asr_text", "evidence_audio_path",
                                      "evidence_frame_timestamps_sec", "reason", "score", "signals", "start_sec"}));
  EXPECT_EQ(candidates[0]["evidence_audio_path"], nullptr);
  EXPECT_EQ(candidates[0]["evidence_frame_timestamps_sec"], json::array());
  EXPECT_EQ(candidates[0]["signals"], json::object());
  EXPECT_EQ(candidates[1]["score"], 0.0);
  EXPECT_EQ(candidates[1]["evidence_asr_text"], "nice");
  EXPECT_EQ(read_document(out / "single-clip-understanding.json"), clip_finding_output().single_clip_understanding);
  EXPECT_EQ(read_document(out / "event-timeline.json"), clip_finding_output().event_timeline);

  const json spec = read_document(out / "video-spec.base.json");
  EXPECT_EQ(keys_of(spec),
            (std::vector<std::string>{"brand", "captions", "format", "fps", "music", "projectId", "renderId",
                                      "schemaVersion", "segments", "sourceMedia", "speakerTracks", "stylePackId",
                                      "templateId", "templateVersion", "title"}));
  EXPECT_EQ(spec["sourceMedia"][0], (json{{"durationMs", 4000},
                                          {"height", 720},
                                          {"id", "main"},
                                          {"label", "match one.mp4"},
                                          {"src", "source://main"},
                                          {"type", "video"},
                                          {"width", 1280}}));
  EXPECT_EQ(spec["projectId"], "kestrova-task-7");
  EXPECT_EQ(spec["renderId"], "0c5b2a52-6a4e-4f0e-9c5e-1d2b3c4d5e6f-local");
  EXPECT_EQ(spec["title"], "Kestrova Auto Cut");
  EXPECT_EQ(spec["format"], preferences.reframe);
  EXPECT_FALSE(spec.contains("audioCensorWindows"));
  EXPECT_FALSE(spec.contains("contentFilter"));
  const json& segment = spec["segments"][1];
  EXPECT_EQ(segment["id"], "h2");
  EXPECT_EQ(segment["intensity"], 3) << "a score given as text reads as not a number";
  EXPECT_EQ(segment["type"], "clutch_moment");
  EXPECT_EQ(segment["title"], "Highlight");
  EXPECT_EQ(segment["subtitle"], "final clutch");
  EXPECT_EQ(segment["reframe"]["layoutPreset"], "small-facecam");
  EXPECT_EQ(spec["segments"][0]["intensity"], 5);
  EXPECT_EQ(spec["captions"][0]["presetId"], pipeline::documents::kDefaultCaptionPreset);
  EXPECT_EQ(count_in_session_log("path=" + source.string()), 0u) << "the probe worked";

  // The render app reads what was written, layouts and captions included.
  auto read = kestrova::render::parse_video_spec(testing_support::graph_fixture::read_file(out / "video-spec.base.json"));
  ASSERT_TRUE(read.has_value()) << read.error().message();
  ASSERT_EQ(read->segments.size(), 2u);
  EXPECT_EQ(read->segments[0].start_ms, 500);
  EXPECT_EQ(read->segments[1].end_ms, 3500);
  EXPECT_TRUE(read->segments[0].has_layout);
  EXPECT_EQ(read->segments[0].layout.frames.size(), 2u);
  EXPECT_FALSE(read->segments[0].layout.blur_fill);
  ASSERT_EQ(read->captions.size(), 1u);
  ASSERT_EQ(read->captions[0].items.size(), 2u);
  EXPECT_EQ(read->captions[0].items[0].text, "here we go");
  EXPECT_EQ(read->captions[0].items[1].start_ms, 1000 + 100);
  EXPECT_EQ(read->source_duration_ms, 4000);
  EXPECT_TRUE(kestrova::render::check_against_source(*read, 4000).has_value());
  EXPECT_EQ(read->duration_ms(), 2500);
}

TEST_F(ProjectBuildTest, TheRendererRendersTheBaseSpecification) {
  make_source("1280x720");
  // Text every installed font draws: the renderer refuses a caption it cannot draw (the
  // emoji of the fixture on a machine without a colour font).
  auto found = clip_finding_output();
  found.single_clip_understanding["clips"][1]["transcript"][0]["text"] = "clutch time";
  ASSERT_TRUE(pipeline::documents::write_artifacts(out, "task-7", "run", source, 4.0, preferences, transcript,
                                                   std::move(found), tools(fs::path("/usr/bin/ffmpeg")))
                  .has_value());
  const fs::path video = dir.path / "out.mp4";
  const std::string command = std::string("'") + KESTROVA_RENDER_PROGRAM + "' --spec '" +
                              (out / "video-spec.base.json").string() + "' --source 'main=" + source.string() +
                              "' --output '" + video.string() + "' >/dev/null 2>'" + (dir.path / "err").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << testing_support::graph_fixture::read_file(dir.path / "err");
  const std::string probe = "ffprobe -v error -show_entries format=duration:stream=width,height -of json '" +
                            video.string() + "' > '" + (dir.path / "probe.json").string() + "'";
  ASSERT_EQ(std::system(probe.c_str()), 0);
  const json probed = read_document(dir.path / "probe.json");
  EXPECT_NEAR(std::stod(probed["format"]["duration"].get<std::string>()), 2.5, 0.15) << "the two segments";
  EXPECT_LT(probed["streams"][0]["width"].get<int>(), probed["streams"][0]["height"].get<int>()) << "9:16";
}

TEST_F(ProjectBuildTest, ProbeFailuresFallBackWithOneWarning) {
  make_source("320x240");
  struct Case {
    const char* name;
    std::optional<fs::path> ffmpeg;
  };
  const fs::path failing = dir.path / "failing-ffmpeg";
  testing_support::graph_fixture::write_file(failing, "#!/bin/sh\necho broken >&2\nexit 3\n");
  ::chmod(failing.c_str(), 0755);
  const fs::path not_png = dir.path / "text-ffmpeg";
  testing_support::graph_fixture::write_file(not_png, "#!/bin/sh\necho 'not a picture'\n");
  ::chmod(not_png.c_str(), 0755);
  const Case cases[] = {
      {"no program", std::nullopt},
      {"missing program", dir.path / "absent-ffmpeg"},
      {"non-zero exit", failing},
      {"output that is no PNG", not_png},
  };
  size_t warnings = 0;
  for (const Case& c : cases) {
    auto built = build(tools(c.ffmpeg));
    ASSERT_TRUE(built.has_value()) << c.name << ": " << built.error().message();
    const json media = read_document(out / "video-spec.base.json")["sourceMedia"][0];
    EXPECT_EQ(media["width"], 1920) << c.name;
    EXPECT_EQ(media["height"], 1080) << c.name;
    ++warnings;
    EXPECT_EQ(count_in_session_log("[warn] [local-analysis] failed to probe source video dimensions path=" +
                                   source.string() + "; using 1920x1080 fallback"),
              warnings)
        << c.name;
  }
}

TEST_F(ProjectBuildTest, PngHeaderGivesThePictureSize) {
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x05\0\0\0\x02\xd0", 24);
  EXPECT_EQ(pipeline::documents::png_picture_size(png), (pipeline::documents::PictureSize{1280, 720}));
  std::string zero = png;
  zero[19] = 0;
  zero[18] = 0;
  EXPECT_FALSE(pipeline::documents::png_picture_size(zero).has_value());
  EXPECT_FALSE(pipeline::documents::png_picture_size(png.substr(0, 20)).has_value());
  EXPECT_FALSE(pipeline::documents::png_picture_size("GIF89a-and-more-bytes-here").has_value());
}

// The picture size is the one a player shows: a phone video stored landscape with a quarter-turn
// flag (either way) is portrait; the flag of a half turn keeps the sides.
TEST_F(ProjectBuildTest, TheProbedPictureSizeIsTheDisplayedOne) {
  make_source("320x240");
  struct Case {
    int rotate;  // ffmpeg's "rotate" tag (counter-clockwise degrees)
    pipeline::documents::PictureSize shown;
  };
  const Case cases[] = {{0, {320, 240}}, {90, {240, 320}}, {270, {240, 320}}, {180, {320, 240}}};
  for (const Case& c : cases) {
    SCOPED_TRACE("rotate=" + std::to_string(c.rotate));
    const fs::path turned = dir.path / ("turned-" + std::to_string(c.rotate) + ".mp4");
    const std::string remux = "ffmpeg -v error -y -i '" + source.string() +
                              "' -c copy -metadata:s:v:0 rotate=" + std::to_string(c.rotate) + " '" + turned.string() +
                              "'";
    ASSERT_EQ(std::system(remux.c_str()), 0);
    EXPECT_EQ(pipeline::documents::probe_picture_size(turned, tools(fs::path("/usr/bin/ffmpeg"))), c.shown);
  }
  EXPECT_EQ(count_in_session_log("failed to probe source video dimensions"), 0u);
}

TEST_F(ProjectBuildTest, FileNamesAndDurationsAtTheirEdges) {
  EXPECT_EQ(pipeline::documents::source_filename("/videos/clip.mkv"), "clip.mkv");
  EXPECT_EQ(pipeline::documents::source_filename("/videos/\xff\xfe.mp4"), "source-video.mp4");
  EXPECT_EQ(pipeline::documents::source_filename("/videos/"), "source-video.mp4");
  EXPECT_EQ(pipeline::documents::source_filename(""), "source-video.mp4");

  preferences.analysisMode = "candidates_only";
  auto built = build(tools(std::nullopt), 1.0);
  ASSERT_TRUE(built.has_value()) << built.error().message();
  EXPECT_EQ(read_document(out / "manifest.json")["duration_sec"], 1.0);
  const json spec = read_document(out / "video-spec.base.json");
  EXPECT_EQ(spec["sourceMedia"][0]["durationMs"], 1000);
  EXPECT_EQ(spec["title"], "Kestrova Candidate Review");
  // A duration that is not finite is written as the floor, never as null.
  ASSERT_TRUE(build(tools(std::nullopt), std::nan("")).has_value());
  EXPECT_EQ(read_document(out / "manifest.json")["duration_sec"], 1.0);
}

TEST_F(ProjectBuildTest, BadHighlightsNeverGiveASpecificationTheRendererMisreads) {
  struct Case {
    const char* name;
    json highlight;
    const char* parse_error;   // nullptr: it reads
    const char* source_error;  // nullptr: it fits the 4 s source
  };
  const Case cases[] = {
      {"zero length", {{"id", "h1"}, {"start_sec", 2.0}, {"end_sec", 2.0}}, "Segment 1 (h1) has zero length", nullptr},
      {"end before start",
       {{"id", "h1"}, {"start_sec", 3.0}, {"end_sec", 1.0}},
       "Segment 1 (h1) has zero length",
       nullptr},
      {"past the end",
       {{"id", "h1"}, {"start_sec", 3.0}, {"end_sec", 9.0}},
       nullptr,
       "Segment 1 (h1) ends at 9.000 s, past the end of the source (4.000 s)"},
      {"times as text",
       {{"id", "h1"}, {"start_sec", "1"}, {"end_sec", "2"}},
       "Segment 1 (h1) has zero length",
       nullptr},
  };
  for (const Case& c : cases) {
    auto found = clip_finding_output();
    found.highlights = {c.highlight};
    found.single_clip_understanding["clips"][0]["transcript"] = {
        {{"text", std::string("gg\x01 \u200F\U0001F525 wp\x1b[31m")}, {"local_start_ms", 0}, {"local_end_ms", 500}}};
    auto built = pipeline::documents::write_artifacts(out, "task-7", "run", source, 4.0, preferences, transcript,
                                                      std::move(found), tools(std::nullopt));
    ASSERT_TRUE(built.has_value()) << c.name << ": " << built.error().message();
    auto read = kestrova::render::parse_video_spec(testing_support::graph_fixture::read_file(out / "video-spec.base.json"));
    if (c.parse_error != nullptr) {
      ASSERT_FALSE(read.has_value()) << c.name;
      EXPECT_EQ(read.error().message(), c.parse_error) << c.name;
      continue;
    }
    ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error().message();
    auto fits = kestrova::render::check_against_source(*read, read->source_duration_ms);
    ASSERT_FALSE(fits.has_value()) << c.name;
    EXPECT_EQ(fits.error().message(), c.source_error) << c.name;
    ASSERT_EQ(read->captions.size(), 1u) << c.name;
    EXPECT_EQ(read->captions[0].items[0].text, "gg \u200F\U0001F525 wp[31m") << "control characters are dropped";
  }
}

// Refuses to publish one file name.
struct RefusingFiles : pipeline::graph::ArtifactFileSystem {
  std::string refused;
  int rename(const fs::path& from, const fs::path& to) override {
    if (to.filename() == refused) return EACCES;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  }
  void sleep(std::chrono::milliseconds) override {}
};

TEST_F(ProjectBuildTest, AFailedWriteKeepsTheDocumentsBeforeIt) {
  RefusingFiles files;
  files.refused = "video-spec.base.json";
  auto t = tools(std::nullopt);
  t.files = &files;
  auto built = build(t);
  ASSERT_FALSE(built.has_value());
  EXPECT_NE(built.error().message().find("Permission denied"), std::string::npos) << built.error().message();
  EXPECT_FALSE(fs::exists(out / "video-spec.base.json"));
  EXPECT_TRUE(fs::is_regular_file(out / "manifest.json"));
  EXPECT_TRUE(fs::is_regular_file(out / "highlight-script.json"));
  for (const char* later :
       {"sessions.json", "single-clip-understanding.json", "highlight-candidates.json", "event-timeline.json"})
    EXPECT_FALSE(fs::exists(out / later)) << later;
}

}  // namespace
