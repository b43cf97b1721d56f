// Recall of ground-truth highlights by predicted windows: coverage, matching and messages.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "common/json/json_record.hpp"
#include "common/json/json_value.hpp"
#include "smart_clip/recall/highlight_recall.hpp"
#include "smart_clip/recall/highlight_recall_codec.hpp"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

struct Files {
  fs::path dir;
  Files() {
    dir =
        fs::temp_directory_path() / ("kestrova-recall-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~Files() { fs::remove_all(dir); }
  fs::path write(const std::string& name, const std::string& text) {
    std::ofstream(dir / name) << text;
    return dir / name;
  }
  static inline int counter = 0;
};

std::string manifest(const std::vector<std::pair<double, double>>& windows, const std::string& extra = "") {
  json h = json::array();
  for (const auto& [s, e] : windows) h.push_back({{"start_sec", s}, {"end_sec", e}});
  json doc = {{"highlights", h}};
  if (!extra.empty()) doc.update(json::parse(extra));
  return doc.dump();
}

}  // namespace

TEST(HighlightRecall, CoverageTable) {
  Files f;
  auto gt = f.write("gt.json", manifest({{10, 20}}));
  auto pr = f.write("pr.json", manifest({{16, 40}}));
  struct Case {
    double tolerance;
    bool matched;
    double coverage;
  } cases[] = {{5, true, 0.9}, {0, false, 0.4}};
  for (const auto& c : cases) {
    auto report = smart_clip::recall::evaluate(gt, pr, c.tolerance, 0.5, std::nullopt);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ((*report)["recalled"], c.matched ? 1 : 0);
    if (c.matched)
      EXPECT_DOUBLE_EQ((*report)["matches"][0]["coverage"].get<double>(), c.coverage);
    else
      EXPECT_EQ((*report)["missedGroundTruthIds"], json::array({"highlight-0"}));
  }
}

TEST(HighlightRecall, MaximumMatchingAndOverLongPredictions) {
  Files f;
  // X accepts only A; Y accepts A and B, whichever comes first in the file.
  for (const char* order : {"xy", "yx"}) {
    json x = {{"id", "X"}, {"start_sec", 0}, {"end_sec", 10}};
    json y = {{"id", "Y"}, {"start_sec", 4}, {"end_sec", 14}};
    json gt = {{"highlights", std::string(order) == "xy" ? json::array({x, y}) : json::array({y, x})}};
    auto g = f.write("gt.json", gt.dump());
    auto p = f.write("pr.json",
                     R"({"highlights":[{"id":"A","start_sec":2,"end_sec":10},{"id":"B","start_sec":6,"end_sec":16}]})");
    auto report = smart_clip::recall::evaluate(g, p, 0.0, 0.5, std::nullopt);
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["recalled"], 2) << order;
    EXPECT_EQ((*report)["pass"], true);
  }
  auto g = f.write("gt.json", manifest({{0, 100}}));
  auto p = f.write("pr.json", manifest({{0, 120.0005}, {0, 121}}));
  auto report = *smart_clip::recall::evaluate(g, p, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(report["overDurationPredictionIds"], json::array({"highlight-1"}));
  EXPECT_EQ(report["recalled"], 1);
  EXPECT_EQ(report["pass"], false);
  EXPECT_EQ(report["predictionCount"], 2);
  auto clamped = *smart_clip::recall::evaluate(g, p, 50, 0, 1000);
  EXPECT_EQ(
      clamped["thresholds"],
      json::parse(R"({"boundaryToleranceSec":30.0,"minimumGroundTruthCoverage":0.01,"maximumClipDurationSec":600.0})"));
}

TEST(HighlightRecall, ErrorMessages) {
  Files f;
  auto good = f.write("good.json", manifest({{0, 10}}, R"({"source_filename":"Game.MP4","duration_sec":3600})"));
  struct Case {
    std::string text;
    std::string message;  // with {} for the path
  } cases[] = {
      {"{", "Invalid JSON in {}: "},
      {R"({"highlights":{}})", "{} does not contain a highlights array"},
      {R"({"highlights":[{"start_sec":"1","end_sec":2}]})", "Highlight 0 has an invalid start_sec"},
      {R"({"highlights":[{"start_sec":1,"end_sec":2},{"start_sec":3,"end_sec":3}]})",
       "Highlight 1 has an invalid end_sec"},
      {R"({"highlights":[{"start_sec":-1,"end_sec":2}]})", "Highlight 0 has an invalid start_sec"},
      {manifest({{0, 5}}, R"({"source_filename":"game.mp4"})"), ""},
      {manifest({{0, 5}}, R"({"source_filename":"game.mkv"})"),
       "Highlight recall source mismatch: expected Game.MP4, received game.mkv"},
      {manifest({{0, 5}}, R"({"duration_sec":3601})"), ""},
      {manifest({{0, 5}}, R"({"duration_sec":3601.5})"),
       "Highlight recall duration mismatch: expected 3600.000s, received 3601.500s"},
  };
  for (const auto& c : cases) {
    auto p = f.write("p.json", c.text);
    auto r = smart_clip::recall::evaluate(good, p, std::nullopt, std::nullopt, std::nullopt);
    std::string expected = c.message;
    if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, p.string());
    if (expected.empty()) {
      EXPECT_TRUE(r) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message().substr(0, expected.size()), expected);
    }
  }
  auto empty = f.write("empty.json", R"({"highlights":[]})");
  EXPECT_EQ(smart_clip::recall::evaluate(empty, good, {}, {}, {}).error().message(),
            "Highlight recall ground truth has no highlights");
  EXPECT_EQ((*smart_clip::recall::evaluate(good, empty, {}, {}, {}))["recall"], 0.0);
  auto missing = smart_clip::recall::evaluate(f.dir / "none.json", good, {}, {}, {});
  EXPECT_EQ(missing.error().message(),
            "Failed to read " + (f.dir / "none.json").string() + ": No such file or directory");
}

TEST(HighlightRecall, ReportAndPredictionRecordsRoundTrip) {
  Files f;
  auto g = f.write("gt.json", manifest({{10, 20}, {100, 110}, {300, 301}}));
  smart_clip::recall::PredictionManifest predictions;
  predictions.highlights = {
      {"candidate-001", 12.5, 21.0}, {"candidate-002", 95.0, 400.0}, {"candidate-003", 299.0, 302.0}};
  auto p = f.write("pr.json", smart_clip::recall::to_json(predictions).dump());
  auto report = smart_clip::recall::evaluate(g, p, 2.0, 0.5, 120.0);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ((*report)["recalled"], 2);
  EXPECT_EQ((*report)["missedGroundTruthIds"], json::array({"highlight-1"}));
  EXPECT_EQ((*report)["overDurationPredictionIds"], json::array({"candidate-002"}));
  EXPECT_EQ((*report)["matches"][0]["prediction"]["startSec"], 12.5);

  // Both records read back from their text and write the same text again.
  std::string report_text = common::json::dump_pretty(common::json::sorted_keys(nlohmann::ordered_json(*report)));
  auto read = common::json::read_text<smart_clip::recall::Report>(report_text);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->matches.size(), 2u);
  EXPECT_EQ(read->thresholds.boundary_tolerance_sec, 2.0);
  EXPECT_EQ(common::json::dump_pretty(common::json::sorted_keys(smart_clip::recall::to_json(*read))), report_text);
  std::string manifest_text = common::json::write_pretty(predictions);
  auto manifest_back = common::json::read_text<smart_clip::recall::PredictionManifest>(manifest_text);
  ASSERT_TRUE(manifest_back) << manifest_back.error().message;
  EXPECT_EQ(common::json::write_pretty(*manifest_back), manifest_text);
  EXPECT_EQ(manifest_back->manifest_type, "candidate_recall_prediction");
}
