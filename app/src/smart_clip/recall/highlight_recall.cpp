#include "smart_clip/recall/highlight_recall.hpp"

#include "common/json/json_reader.hpp"
#include "smart_clip/recall/highlight_recall_codec.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/text/text.hpp"
#include "smart_clip/numeric.hpp"
#include "smart_clip/recall_settings.hpp"

using common::json::field;
using common::json::Presence;
using common::json::RecordDefinition;

const RecordDefinition<smart_clip::recall::PredictedWindow>&
common::json::RecordDef<smart_clip::recall::PredictedWindow>::get() {
  using W = smart_clip::recall::PredictedWindow;
  static const RecordDefinition<W> def{
      "PredictedWindow",
      {field("id", &W::id, Presence::Required), field("start_sec", &W::start_sec, Presence::Required),
       field("end_sec", &W::end_sec, Presence::Required)}};
  return def;
}

const RecordDefinition<smart_clip::recall::PredictionManifest>&
common::json::RecordDef<smart_clip::recall::PredictionManifest>::get() {
  using M = smart_clip::recall::PredictionManifest;
  static const RecordDefinition<M> def{"PredictionManifest",
                                       {field("schema_version", &M::schema_version, Presence::Required),
                                        field("manifest_type", &M::manifest_type, Presence::Required),
                                        field("highlights", &M::highlights, Presence::Required)}};
  return def;
}

const RecordDefinition<smart_clip::recall::Span>& common::json::RecordDef<smart_clip::recall::Span>::get() {
  using S = smart_clip::recall::Span;
  static const RecordDefinition<S> def{
      "Span", {field("startSec", &S::start_sec, Presence::Required), field("endSec", &S::end_sec, Presence::Required)}};
  return def;
}

const RecordDefinition<smart_clip::recall::Match>& common::json::RecordDef<smart_clip::recall::Match>::get() {
  using M = smart_clip::recall::Match;
  static const RecordDefinition<M> def{
      "Match",
      {field("groundTruthId", &M::ground_truth_id, Presence::Required),
       field("predictionId", &M::prediction_id, Presence::Required),
       field("coverage", &M::coverage, Presence::Required), field("groundTruth", &M::ground_truth, Presence::Required),
       field("prediction", &M::prediction, Presence::Required)}};
  return def;
}

const RecordDefinition<smart_clip::recall::Thresholds>& common::json::RecordDef<smart_clip::recall::Thresholds>::get() {
  using T = smart_clip::recall::Thresholds;
  static const RecordDefinition<T> def{
      "Thresholds",
      {field("boundaryToleranceSec", &T::boundary_tolerance_sec, Presence::Required),
       field("minimumGroundTruthCoverage", &T::minimum_ground_truth_coverage, Presence::Required),
       field("maximumClipDurationSec", &T::maximum_clip_duration_sec, Presence::Required)}};
  return def;
}

const RecordDefinition<smart_clip::recall::Report>& common::json::RecordDef<smart_clip::recall::Report>::get() {
  using R = smart_clip::recall::Report;
  static const RecordDefinition<R> def{
      "Report",
      {field("pass", &R::pass, Presence::Required), field("recalled", &R::recalled, Presence::Required),
       field("expected", &R::expected, Presence::Required), field("recall", &R::recall, Presence::Required),
       field("predictionCount", &R::prediction_count, Presence::Required),
       field("matching", &R::matching, Presence::Required), field("thresholds", &R::thresholds, Presence::Required),
       field("matches", &R::matches, Presence::Required),
       field("missedGroundTruthIds", &R::missed_ground_truth_ids, Presence::Required),
       field("overDurationPredictionIds", &R::over_duration_prediction_ids, Presence::Required)}};
  return def;
}

namespace smart_clip::recall {

namespace {

double coverage(const Window& g, const Window& p, double tolerance) {
  double overlap = std::min(g.end, p.end + tolerance) - std::max(g.start, p.start - tolerance);
  return std::max(overlap, 0.0) / (g.end - g.start);
}

std::string three_decimals(double x) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.3f", x);
  return buffer;
}

}  // namespace

std::expected<Manifest, common::Error> read_manifest(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::unexpected(common::Error::failed("Failed to read " + path.string() + ": " + std::strerror(errno)));
  std::stringstream buffer;
  buffer << in.rdbuf();
  auto parsed = common::json::parse(buffer.str());
  if (!parsed)
    return std::unexpected(
        common::Error::invalid_input("Invalid JSON in " + path.string() + ": " + parsed.error().message()));
  nlohmann::json& doc = *parsed;
  if (!doc.is_object() || !doc.contains("highlights") || !doc["highlights"].is_array())
    return std::unexpected(common::Error::invalid_input(path.string() + " does not contain a highlights array"));
  Manifest manifest;
  const auto& highlights = doc["highlights"];
  for (size_t i = 0; i < highlights.size(); ++i) {
    const auto& h = highlights[i];
    Window w;
    if (h.is_object() && h.contains("id") && h["id"].is_string())
      w.id = h["id"].get<std::string>();
    else
      w.id = "highlight-" + std::to_string(i);
    auto start = smart_clip::json_number_at(h, "start_sec");
    if (!start || !std::isfinite(*start) || *start < 0)
      return std::unexpected(
          common::Error::invalid_input("Highlight " + std::to_string(i) + " has an invalid start_sec"));
    auto end = smart_clip::json_number_at(h, "end_sec");
    if (!end || !std::isfinite(*end) || !(*end > *start))
      return std::unexpected(
          common::Error::invalid_input("Highlight " + std::to_string(i) + " has an invalid end_sec"));
    w.start = *start;
    w.end = *end;
    manifest.windows.push_back(std::move(w));
  }
  if (doc.contains("source_filename") && doc["source_filename"].is_string())
    manifest.source_filename = doc["source_filename"].get<std::string>();
  manifest.duration_sec = smart_clip::json_number_at(doc, "duration_sec");
  return manifest;
}

bool assign(size_t g, const std::vector<std::vector<size_t>>& candidates, std::vector<std::optional<size_t>>& owner,
            std::vector<bool>& visited) {
  for (size_t p : candidates[g]) {
    if (visited[p]) continue;
    visited[p] = true;
    if (!owner[p] || assign(*owner[p], candidates, owner, visited)) {
      owner[p] = g;
      return true;
    }
  }
  return false;
}

nlohmann::ordered_json to_json(const PredictionManifest& manifest) { return common::json::write_json(manifest); }
nlohmann::ordered_json to_json(const Report& report) { return common::json::write_json(report); }

Report match_windows(const Manifest& truth, const Manifest& predicted, const Thresholds& thresholds) {
  const double tolerance = thresholds.boundary_tolerance_sec;
  const auto& gt = truth.windows;
  const auto& pr = predicted.windows;
  std::vector<bool> eligible(pr.size());
  for (size_t p = 0; p < pr.size(); ++p)
    eligible[p] = pr[p].end - pr[p].start <= thresholds.maximum_clip_duration_sec + smart_clip::kDurationSlackSec;
  std::vector<std::vector<size_t>> candidates(gt.size());
  for (size_t g = 0; g < gt.size(); ++g) {
    for (size_t p = 0; p < pr.size(); ++p)
      if (eligible[p] && coverage(gt[g], pr[p], tolerance) >= thresholds.minimum_ground_truth_coverage)
        candidates[g].push_back(p);
    std::stable_sort(candidates[g].begin(), candidates[g].end(), [&](size_t a, size_t b) {
      return smart_clip::total_less(coverage(gt[g], pr[b], tolerance), coverage(gt[g], pr[a], tolerance));
    });
  }
  std::vector<size_t> order(gt.size());
  for (size_t g = 0; g < gt.size(); ++g) order[g] = g;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return candidates[a].size() < candidates[b].size(); });
  std::vector<std::optional<size_t>> owner(pr.size());
  for (size_t g : order) {
    std::vector<bool> visited(pr.size(), false);
    assign(g, candidates, owner, visited);
  }
  std::vector<std::optional<size_t>> match(gt.size());
  for (size_t p = 0; p < pr.size(); ++p)
    if (owner[p]) match[*owner[p]] = p;

  Report report;
  report.thresholds = thresholds;
  for (size_t g = 0; g < gt.size(); ++g) {
    if (!match[g]) {
      report.missed_ground_truth_ids.push_back(gt[g].id);
      continue;
    }
    const Window& p = pr[*match[g]];
    report.matches.push_back(
        {gt[g].id, p.id, coverage(gt[g], p, tolerance), {gt[g].start, gt[g].end}, {p.start, p.end}});
  }
  for (size_t p = 0; p < pr.size(); ++p)
    if (!eligible[p]) report.over_duration_prediction_ids.push_back(pr[p].id);
  report.recalled = report.matches.size();
  report.expected = gt.size();
  report.pass = report.recalled == gt.size() && report.over_duration_prediction_ids.empty();
  report.recall = static_cast<double>(report.recalled) / static_cast<double>(gt.size());
  report.prediction_count = pr.size();
  return report;
}

std::expected<nlohmann::json, common::Error> evaluate(const std::filesystem::path& ground_truth_path,
                                                      const std::filesystem::path& predictions_path,
                                                      std::optional<double> boundary_tolerance_sec,
                                                      std::optional<double> minimum_coverage,
                                                      std::optional<double> maximum_duration_sec) {
  auto truth = read_manifest(ground_truth_path);
  if (!truth) return std::unexpected(truth.error());
  auto predicted = read_manifest(predictions_path);
  if (!predicted) return std::unexpected(predicted.error());
  if (truth->windows.empty())
    return std::unexpected(common::Error::invalid_input("Highlight recall ground truth has no highlights"));
  if (truth->source_filename && predicted->source_filename &&
      common::text::to_lower_ascii(*truth->source_filename) !=
          common::text::to_lower_ascii(*predicted->source_filename))
    return std::unexpected(common::Error::invalid_input("Highlight recall source mismatch: expected " +
                                                        *truth->source_filename + ", received " +
                                                        *predicted->source_filename));
  if (truth->duration_sec && predicted->duration_sec &&
      std::fabs(*truth->duration_sec - *predicted->duration_sec) > 1.0)
    return std::unexpected(common::Error::invalid_input("Highlight recall duration mismatch: expected " +
                                                        three_decimals(*truth->duration_sec) + "s, received " +
                                                        three_decimals(*predicted->duration_sec) + "s"));

  Thresholds thresholds;
  thresholds.boundary_tolerance_sec = smart_clip::kBoundaryToleranceSec.clamp(
      boundary_tolerance_sec.value_or(smart_clip::kBoundaryToleranceSec.fallback));
  thresholds.minimum_ground_truth_coverage =
      smart_clip::kMinimumCoverage.clamp(minimum_coverage.value_or(smart_clip::kMinimumCoverage.fallback));
  thresholds.maximum_clip_duration_sec = smart_clip::kMaximumClipDurationSec.clamp(
      maximum_duration_sec.value_or(smart_clip::kMaximumClipDurationSec.fallback));
  return nlohmann::json(to_json(match_windows(*truth, *predicted, thresholds)));
}

}  // namespace smart_clip::recall
