#pragma once
// How many hand-marked highlights of a video a set of predicted windows finds: a one-to-one
// matching of maximum size between ground-truth highlights and predictions.
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace smart_clip::recall {

struct Window {
  std::string id;
  double start = 0;
  double end = 0;
};

struct Manifest {
  std::vector<Window> windows;
  std::optional<std::string> source_filename;
  std::optional<double> duration_sec;
};

std::expected<Manifest, common::Error> read_manifest(const std::filesystem::path& path);

// The predictions file the recall evaluation reads: one window per candidate.
struct PredictedWindow {
  std::string id;  // "candidate-001", …
  double start_sec = 0;
  double end_sec = 0;
};
struct PredictionManifest {
  std::string schema_version = "1.0";
  std::string manifest_type = "candidate_recall_prediction";
  std::vector<PredictedWindow> highlights;
};

// The recall report (written as "recall-N-per-hour.json"; its JSON keys are camelCase).
struct Span {
  double start_sec = 0;
  double end_sec = 0;
};
struct Match {
  std::string ground_truth_id;
  std::string prediction_id;
  double coverage = 0;  // share of the highlight the prediction covers, tolerance included
  Span ground_truth;
  Span prediction;
};
struct Thresholds {
  double boundary_tolerance_sec = 0;
  double minimum_ground_truth_coverage = 0;
  double maximum_clip_duration_sec = 0;
};
struct Report {
  bool pass = false;  // every highlight recalled and no prediction over the longest duration
  uint64_t recalled = 0;
  uint64_t expected = 0;
  double recall = 0;
  uint64_t prediction_count = 0;
  std::string matching = "maximum_cardinality_one_to_one";
  Thresholds thresholds;
  std::vector<Match> matches;
  std::vector<std::string> missed_ground_truth_ids;
  std::vector<std::string> over_duration_prediction_ids;
};

// The records as their files hold them (codecs in highlight_recall_codec.hpp).
nlohmann::ordered_json to_json(const PredictionManifest& manifest);
nlohmann::ordered_json to_json(const Report& report);

// The matching of two read manifests under thresholds already held to their ranges.
Report match_windows(const Manifest& truth, const Manifest& predicted, const Thresholds& thresholds);

// One augmenting-path search for ground-truth highlight `g`.
bool assign(size_t g, const std::vector<std::vector<size_t>>& candidates, std::vector<std::optional<size_t>>& owner,
            std::vector<bool>& visited);

// The report (see the recall report file); thresholds absent take their defaults.
std::expected<nlohmann::json, common::Error> evaluate(const std::filesystem::path& ground_truth,
                                                      const std::filesystem::path& predictions,
                                                      std::optional<double> boundary_tolerance_sec,
                                                      std::optional<double> minimum_coverage,
                                                      std::optional<double> maximum_duration_sec);

}  // namespace smart_clip::recall
