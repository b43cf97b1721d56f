#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "project/exports/analysis_export.hpp"
#include "project/exports/batch_export.hpp"
#include "project/exports/clip_export.hpp"
#include "project/exports/export_requests.hpp"
#include "generated_media.hpp"
#include "testing/runtime_env.hpp"
#include "testing/text_files.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using testing_support::read_text;

void place_file(const fs::path& path, const std::string& text = "x") { std::ofstream(path, std::ios::binary) << text; }

double probe_duration(const fs::path& path) {
  std::string command = "ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 '" + path.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return -1;
  char buffer[128] = {0};
  size_t n = std::fread(buffer, 1, sizeof buffer - 1, pipe);
  ::pclose(pipe);
  buffer[n] = 0;
  return std::atof(buffer);
}

TEST(ExportNamesTest, FormatExportSecond) {
  struct Case {
    double seconds;
    const char* text;
  };
  const Case cases[] = {{47, "47"},      {12.0004, "12"}, {12.5, "12p5"}, {12.25, "12p2"},
                        {12.96, "13p0"}, {-3.5, "-3p5"},  {-0.0004, "0"}, {0, "0"}};
  for (const auto& c : cases) EXPECT_EQ(project::exports::format_export_second(c.seconds), c.text) << c.seconds;
  EXPECT_EQ(project::exports::format_export_second(1e300).size(), 301u);
}

TEST(ExportNamesTest, SanitizeTokenAndFilename) {
  EXPECT_EQ(project::exports::sanitize_export_token("\u00dcn\u00efcode clip"), "_n_code_clip");
  EXPECT_EQ(project::exports::sanitize_export_token("\u00e9"), "_");
  EXPECT_EQ(project::exports::sanitize_export_token("a_b.c/../d"), "a_b_c____d");
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {{"  A:B\tC\n\nD.  ", "AB_C_D"},
                        {"a_\tb", "a_b"},
                        {"Final Cut: take two", "Final Cut take two"},
                        {std::string(200, 'x'), std::string(150, 'x')},
                        {":::", ""},
                        {"../../etc/passwd", "....etcpasswd"},
                        {std::string("a\x01"
                                     "b",
                                     3),
                         "ab"}};
  for (const auto& c : cases) EXPECT_EQ(project::exports::sanitize_export_filename(c.in), c.out) << c.in;
}

TEST(ExportNamesTest, DistinctMediaPaths) {
  testing_support::ScratchDataHome home;
  fs::path source = home.root() / "source.mp4";
  place_file(source);
  EXPECT_TRUE(project::exports::ensure_distinct_media_paths(source, home.root() / "out.mp4"));
  fs::create_symlink(source, home.root() / "link.mp4");
  auto same = project::exports::ensure_distinct_media_paths(source, home.root() / "link.mp4");
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().message(),
            "The source video is also a render output. Locate the original video before rendering.");
  auto missing = project::exports::ensure_distinct_media_paths(home.root() / "gone.mp4", home.root() / "out.mp4");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("Cannot access source video: ", 0), 0u);
}

TEST(AnalysisExportTest, DefaultsAndFallbacks) {
  json doc = project::exports::build_full_analysis_export(json::object(), nullptr, nullptr);
  EXPECT_EQ(doc.dump(), R"({"duration_sec":null,"editing_segments":[],"highlights":[],"job_id":null,)"
                        R"("schema_version":"1.0","sessions":[],"source_filename":null})");
  json manifest = {{"highlights", json::array({{{"id", "m1"}}})}, {"schema_version", nullptr}};
  json script = {{"highlights", json::array()}, {"sessions", json::array({1})}};
  json editing = {{"editing_segments", json::array({{{"id", "x"}}})}};
  doc = project::exports::build_full_analysis_export(manifest, &script, &editing);
  EXPECT_EQ(doc["highlights"], json::array({{{"id", "m1"}}}));
  EXPECT_EQ(doc["sessions"], json::array({1}));
  EXPECT_TRUE(doc["schema_version"].is_null());
  EXPECT_EQ(doc["editing_segments"], json::array());
  // A manifest that is not an object gives the defaults and takes no source file name.
  project::exports::ArtifactBundle bundle{json::array({1, 2}), std::nullopt, std::nullopt};
  doc = project::exports::analysis_export_of(bundle, std::string("video.mp4"));
  EXPECT_TRUE(doc["source_filename"].is_null());
}

TEST(AnalysisExportTest, MatchingEditingSegment) {
  json segments = json::array({{{"id", "seg-1"}, {"start_sec", 0}, {"end_sec", 5}},
                               {{"highlight_id", "h2"}, {"start_sec", 50}, {"end_sec", 60}},
                               {{"start_sec", 10.1}, {"end_sec", 19.9}},
                               {{"start_sec", 30}, {"end_sec", 40}}});
  struct Case {
    json highlight;
    size_t index;
    int expected;  // index in segments, -1 none
  };
  const Case cases[] = {{{{"id", "h2"}}, 0, 1},
                        {{{"start_sec", 10}, {"end_sec", 20}}, 0, 2},
                        {{{"start_sec", 35}, {"end_sec", 45}}, 0, 3},
                        {{{"start_sec", 100}, {"end_sec", 110}}, 1, 1},
                        {{{"start_sec", 100}, {"end_sec", 110}}, 9, -1}};
  for (const auto& c : cases) {
    auto found = project::exports::matching_editing_segment(c.highlight, c.index, segments);
    if (c.expected < 0)
      EXPECT_FALSE(found) << c.highlight.dump();
    else
      EXPECT_EQ(found, segments[c.expected]) << c.highlight.dump();
  }
}

TEST(AnalysisExportTest, ManifestExportFileNameAndText) {
  testing_support::ScratchDataHome home;
  project::exports::ExportTaskManifestRequest request;
  request.outputDir = home.root().string();
  request.artifacts.manifest = {{"job_id", "7f3a/1"}, {"z", 1}};
  request.sourceFilename = "My Match.mp4";
  auto path = project::exports::export_task_manifest_blocking(home.paths(), request);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(path->filename(), "7f3a_1_My_Match_analysis.json");
  std::string text = read_text(*path);
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(json::parse(text)["source_filename"], "My Match.mp4");
  EXPECT_NE(text.find("\n  \"duration_sec\": null"), std::string::npos);

  request.artifacts.manifest = {{"job_id", 5}};
  request.sourceFilename = " video.mp4";
  path = project::exports::export_task_manifest_blocking(home.paths(), request);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(path->filename(), "unknown_job__video_analysis.json");
  EXPECT_EQ(json::parse(read_text(*path))["source_filename"], "video.mp4");
  request.sourceFilename.reset();
  EXPECT_EQ(project::exports::export_task_manifest_blocking(home.paths(), request)->filename(),
            "unknown_job_manifest_analysis.json");

  request.outputDir = (home.root() / "missing").string();
  EXPECT_EQ(project::exports::export_task_manifest_blocking(home.paths(), request).error().message(),
            "Invalid export directory");
}

TEST(ExportRequestsTest, ReadersNameTheFaultyKey) {
  auto missing =
      project::exports::read_export_task_manifest_request(json{{"outputDir", "/x"}, {"artifacts", json::object()}});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("missing field `manifest`"), std::string::npos);
  auto typed = project::exports::read_export_highlight_clip_request(
      json{{"sourceVideoPath", "/a"}, {"outputDir", 3}, {"startSec", 1}, {"endSec", 2}});
  ASSERT_FALSE(typed);
  EXPECT_NE(typed.error().message().find("invalid type"), std::string::npos);
  auto fraction = project::exports::read_ensure_task_thumbnails_request(
      json{{"localId", "a"}, {"items", json::array({{{"key", "k"}, {"timeSec", 1}, {"maxDimension", 1.5}}})}});
  EXPECT_FALSE(fraction);
  auto ok = project::exports::read_batch_export_highlights_request(
      json{{"sourceVideoPath", "/a"},
           {"outputDir", "/b"},
           {"extra", 1},
           {"artifacts", {{"manifest", json::object()}, {"highlightScript", nullptr}}}});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_FALSE(ok->artifacts.highlightScript);
}

// Real media: a generated source with a space in its name.
class MediaExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KESTROVA_SESSION_LOG", (home_.root() / "native.log").c_str(), 1);
    out_ = home_.root() / "out";
    fs::create_directories(out_);
    source_ = home_.root() / "My Match.mov";
    ASSERT_EQ(kestrova::testing::generated_media(
                  "-nostdin -y -loglevel error -f lavfi -i testsrc2=size=160x90:rate=25:duration=50 "
                  "-f lavfi -i sine=duration=50 -c:v libx264 -preset ultrafast -g 25 -c:a aac -shortest",
                  source_),
              0);
  }
  testing_support::ScratchDataHome home_;
  fs::path out_;
  fs::path source_;
};

TEST_F(MediaExportTest, ClipExportWritesClipAndTextFile) {
  project::exports::ExportHighlightClipRequest request{source_.string(), out_.string(), 12.5, 47, "h-3"};
  auto path = project::exports::export_highlight_clip_blocking(home_.paths(), request);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, out_ / "My_Match_12p5-47s_h-3.mp4");
  EXPECT_NEAR(probe_duration(*path), 34.5, 1.1);
  EXPECT_EQ(read_text(out_ / "My_Match_12p5-47s_h-3.txt"), "Highlight 001\u30100\u3011");

  request.highlightId.reset();
  request.highlight = json{{"title", "Ace"}, {"score", 0.5}};
  request.editingSegment = json{{"editing_method", "  jump cuts "}};
  ASSERT_TRUE(project::exports::export_highlight_clip_blocking(home_.paths(), request));
  EXPECT_EQ(read_text(out_ / "My_Match_12p5-47s.txt"), "Ace\u301050\u3011\n\nEditing techniques\njump cuts");
}

TEST_F(MediaExportTest, ClipExportRefusesBadInputBeforeWriting) {
  struct Case {
    project::exports::ExportHighlightClipRequest request;
    const char* error;
  };
  double nan = std::nan("");
  const Case cases[] = {
      {{(home_.root() / "none.mov").string(), out_.string(), 1, 2}, "Original video not found; cannot export"},
      {{"", out_.string(), 1, 2}, "Original video not found; cannot export"},
      {{source_.string(), (out_ / "missing").string(), 1, 2}, "Invalid export directory"},
      {{source_.string(), source_.string(), 1, 2}, "Invalid export directory"},
      {{source_.string(), out_.string(), 5, 5}, "Invalid highlight time range"},
      {{source_.string(), out_.string(), 6, 5}, "Invalid highlight time range"},
      {{source_.string(), out_.string(), nan, 5}, "Invalid highlight time range"},
      {{source_.string(), out_.string(), 0, INFINITY}, "Invalid highlight time range"},
  };
  for (const auto& c : cases) {
    auto out = project::exports::export_highlight_clip_blocking(home_.paths(), c.request);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), c.error);
  }
  EXPECT_TRUE(fs::is_empty(out_));
  // An export whose file name leads back to the source (a link there) never overwrites it.
  auto size = fs::file_size(source_);
  fs::create_symlink(source_, out_ / "My_Match_1-2s.mp4");
  auto onto_source =
      project::exports::export_highlight_clip_blocking(home_.paths(), {source_.string(), out_.string(), 1, 2});
  ASSERT_FALSE(onto_source);
  EXPECT_EQ(onto_source.error().message(),
            "The source video is also a render output. Locate the original video before rendering.");
  EXPECT_EQ(fs::file_size(source_), size);
}

// A link standing at a companion's name: one to the source (symbolic or hard) refuses the export
// before anything is written; any other is replaced by the companion, and what it pointed to stays
// as it was.
TEST_F(MediaExportTest, CompanionFilesAreNeverWrittenThroughALink) {
  const std::string source_bytes = read_text(source_);
  const fs::path text = out_ / "My_Match_1-2s.txt";
  const fs::path other = home_.root() / "notes.txt";
  place_file(other, "the user's notes");
  struct Case {
    const char* name;
    std::function<void()> place;
    const char* error;  // null: the export succeeds
  };
  const Case cases[] = {
      {"symbolic link to the source", [&] { fs::create_symlink(source_, text); },
       "The source video is also a render output. Locate the original video before rendering."},
      {"hard link to the source", [&] { fs::create_hard_link(source_, text); },
       "The source video is also a render output. Locate the original video before rendering."},
      {"symbolic link to another file", [&] { fs::create_symlink(other, text); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out_);
    fs::create_directories(out_);
    c.place();
    auto exported =
        project::exports::export_highlight_clip_blocking(home_.paths(), {source_.string(), out_.string(), 1, 2});
    if (c.error) {
      ASSERT_FALSE(exported);
      EXPECT_EQ(exported.error().message(), c.error);
      EXPECT_FALSE(fs::exists(out_ / "My_Match_1-2s.mp4")) << "refused before the clip was written";
    } else {
      ASSERT_TRUE(exported) << exported.error();
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(text)));
      EXPECT_EQ(read_text(text), "Highlight 001\u30100\u3011");
    }
    EXPECT_EQ(read_text(source_), source_bytes);
    EXPECT_EQ(read_text(other), "the user's notes");
  }

  // The manifest export's document replaces a link at its name, never writing into the source.
  fs::remove_all(out_);
  fs::create_directories(out_);
  fs::create_symlink(source_, out_ / "j1_My_Match_analysis.json");
  project::exports::ExportTaskManifestRequest manifest;
  manifest.outputDir = out_.string();
  manifest.artifacts.manifest = {{"job_id", "j1"}};
  manifest.sourceFilename = "My Match.mov";
  auto written = project::exports::export_task_manifest_blocking(home_.paths(), manifest);
  ASSERT_TRUE(written) << written.error();
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(*written)));
  EXPECT_EQ(json::parse(read_text(*written))["job_id"], "j1");
  EXPECT_EQ(read_text(source_), source_bytes);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(out_)) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"j1_My_Match_analysis.json"}) << "no temporary file left";
}

json three_highlights() {
  return json::array({{{"id", "a"}, {"title", "Best play"}, {"start_sec", 1}, {"end_sec", 3}, {"score", 0.9}},
                      {{"title", "Best play"}, {"start_sec", 10}, {"end_sec", 12}},
                      {{"title", ":::"}, {"start_sec", 20}, {"end_sec", 22}}});
}

TEST_F(MediaExportTest, BatchOfThreeWritesFolderDocumentsAndProgress) {
  project::exports::BatchExportHighlightsRequest request;
  request.sourceVideoPath = source_.string();
  request.outputDir = out_.string();
  request.artifacts.manifest = {{"job_id", "7f3a"}, {"highlights", three_highlights()}};
  request.sourceFilename = "My Match.mp4";
  request.operationId = "op-1";
  std::mutex mutex;
  std::vector<json> events;
  auto sink = [&](const nlohmann::ordered_json& payload) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(json(payload));
  };
  auto folder = project::exports::batch_export_highlights_blocking(home_.paths(), request, sink);
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, out_ / "7f3a_My_Match_highlights");
  for (const char* name : {"Best play.mp4", "Best play_002.mp4", "highlight_003.mp4"})
    EXPECT_NEAR(probe_duration(*folder / name), 2, 0.3) << name;
  json analysis = json::parse(read_text(*folder / "analysis.json"));
  EXPECT_EQ(analysis["highlights"].size(), 3u);
  std::string txt = read_text(*folder / "highlights.txt");
  EXPECT_EQ(txt.rfind("Best play\u301090\u3011", 0), 0u);
  EXPECT_NE(txt.find("\n\n:::\u30100\u3011"), std::string::npos);
  ASSERT_FALSE(events.empty());
  double last = 0;
  for (const auto& e : events) {
    EXPECT_EQ(e["operationId"], "op-1");
    EXPECT_GE(e["overallProgress"].get<double>(), last - 1e-9);
    last = e["overallProgress"].get<double>();
  }
  EXPECT_EQ(events.front()["clipId"], "a");
  EXPECT_EQ(events.back()["clipId"], "clip-003");

  // A second run makes a folder beside the first; a selection restricts the documents.
  request.clipIds = std::vector<std::string>{" clip-002 "};
  request.operationId.reset();
  events.clear();
  folder = project::exports::batch_export_highlights_blocking(home_.paths(), request, sink);
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, out_ / "7f3a_My_Match_highlights_1");
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(json::parse(read_text(*folder / "analysis.json"))["highlights"].size(), 1u);
  EXPECT_EQ(read_text(*folder / "highlights.txt"), "Best play\u30100\u3011");
}

TEST_F(MediaExportTest, BatchFailingClipRemovesFolderOrClips) {
  project::exports::BatchExportHighlightsRequest request;
  request.sourceVideoPath = source_.string();
  request.outputDir = out_.string();
  request.artifacts.manifest = {{"highlights", three_highlights()}};
  int calls = 0;
  project::exports::ExactExport failing_second = [&](const fs::path& src, const fs::path& out, double a, double b,
                                                     const std::function<void(double)>& progress) {
    if (++calls == 2) {
      place_file(out, "partial");
      return std::expected<void, common::Error>(std::unexpected(common::Error::failed("export failed (-5): boom")));
    }
    return project::exports::media_core_exact_export()(src, out, a, b, progress);
  };
  auto folder = project::exports::batch_export_highlights_blocking(home_.paths(), request, nullptr, failing_second);
  ASSERT_FALSE(folder);
  // The failure names the clip that was not written.
  EXPECT_EQ(folder.error().message(), "export failed (-5): boom; " +
                                          (out_ / "unknown_job_video_highlights" / "Best play_002.mp4").string() +
                                          " was not written");
  EXPECT_TRUE(fs::is_empty(out_));

  place_file(out_ / "keep.txt");
  calls = 0;
  request.clipsOnly = true;
  folder = project::exports::batch_export_highlights_blocking(home_.paths(), request, nullptr, failing_second);
  ASSERT_FALSE(folder);
  EXPECT_EQ(std::distance(fs::directory_iterator(out_), fs::directory_iterator()), 1);

  calls = 10;
  folder = project::exports::batch_export_highlights_blocking(home_.paths(), request, nullptr, failing_second);
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, out_);
  EXPECT_TRUE(fs::exists(out_ / "Best play.mp4"));
  EXPECT_TRUE(fs::exists(out_ / "Best play_002.mp4"));
  EXPECT_FALSE(fs::exists(out_ / "analysis.json"));
}

TEST_F(MediaExportTest, BatchProgressOfEachClipWithinTheRun) {
  project::exports::BatchExportHighlightsRequest request;
  request.sourceVideoPath = source_.string();
  request.outputDir = out_.string();
  request.artifacts.manifest = {{"highlights", three_highlights()}};
  request.operationId = "op";
  request.clipsOnly = true;
  project::exports::ExactExport halves =
      [](const fs::path&, const fs::path& out, double, double,
         const std::function<void(double)>& progress) -> std::expected<void, common::Error> {
    progress(0.5);
    progress(7);  // out of range: clamped
    place_file(out, "clip");
    return {};
  };
  std::vector<json> events;
  auto folder = project::exports::batch_export_highlights_blocking(
      home_.paths(), request, [&](const nlohmann::ordered_json& e) { events.push_back(json(e)); }, halves);
  ASSERT_TRUE(folder) << folder.error();
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[2],
            (json{{"operationId", "op"}, {"clipId", "clip-002"}, {"clipProgress", 0.5}, {"overallProgress", 0.5}}));
  EXPECT_EQ(events[5]["clipProgress"], 1.0);
  EXPECT_EQ(events[5]["overallProgress"], 1.0);
}

TEST_F(MediaExportTest, BatchSelectionAndRangeErrorsWriteNothing) {
  json highlights = three_highlights();
  highlights.push_back({{"start_sec", 30}, {"end_sec", 29}});
  highlights.push_back({{"start_sec", "x"}, {"end_sec", 4}});
  struct Case {
    std::optional<std::vector<std::string>> ids;
    std::string error;
  };
  const Case cases[] = {
      {std::vector<std::string>{"a", "nope"},
       "Some selected clips are no longer available; refresh the project and retry"},
      {std::vector<std::string>{"   "}, "Select at least one valid clip to export"},
      {std::vector<std::string>{}, "Select at least one valid clip to export"},
      {std::vector<std::string>{"clip-004"}, "1 highlight time range(s) invalid; refresh analysis results and retry"},
      {std::nullopt, "1 highlight time range(s) invalid; refresh analysis results and retry"},
  };
  for (const auto& c : cases) {
    project::exports::BatchExportHighlightsRequest request;
    request.sourceVideoPath = source_.string();
    request.outputDir = out_.string();
    request.artifacts.manifest = {{"highlights", highlights}};
    request.clipIds = c.ids;
    auto out = project::exports::batch_export_highlights_blocking(home_.paths(), request, nullptr);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), c.error);
  }
  project::exports::BatchExportHighlightsRequest empty;
  empty.sourceVideoPath = source_.string();
  empty.outputDir = out_.string();
  empty.artifacts.manifest = json::object();
  EXPECT_EQ(project::exports::batch_export_highlights_blocking(home_.paths(), empty, nullptr).error().message(),
            "No highlight clips to export");
  EXPECT_TRUE(fs::is_empty(out_));
}

TEST(BatchExportNamesTest, FolderNameAndUniqueFolders) {
  EXPECT_EQ(project::exports::build_batch_export_dir_name(std::string("7f3a"), std::string("My Match.mp4")),
            "7f3a_My_Match_highlights");
  EXPECT_EQ(project::exports::build_batch_export_dir_name(std::string(""), std::nullopt),
            "unknown_job_video_highlights");
  testing_support::ScratchDataHome home;
  auto first = project::exports::create_unique_batch_export_dir(home.root(), "x");
  auto second = project::exports::create_unique_batch_export_dir(home.root(), "x");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->filename(), "x_1");
  EXPECT_FALSE(project::exports::create_unique_batch_export_dir(home.root() / "no" / "parent", "x"));
}

}  // namespace
