#include "highlight_recall.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "local_smart_clip/numeric.hpp"
#include "local_smart_clip/recall_settings.hpp"

namespace highlight_recall {

namespace {

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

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

std::expected<Manifest, std::string> read_manifest(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("Failed to read " + path.string() + ": " + std::strerror(errno));
  std::stringstream buffer;
  buffer << in.rdbuf();
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(buffer.str());
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected("Invalid JSON in " + path.string() + ": " + e.what());
  }
  if (!doc.is_object() || !doc.contains("highlights") || !doc["highlights"].is_array())
    return std::unexpected(path.string() + " does not contain a highlights array");
  Manifest manifest;
  const auto& highlights = doc["highlights"];
  for (size_t i = 0; i < highlights.size(); ++i) {
    const auto& h = highlights[i];
    Window w;
    if (h.is_object() && h.contains("id") && h["id"].is_string()) w.id = h["id"].get<std::string>();
    else w.id = "highlight-" + std::to_string(i);
    auto start = local_smart_clip::json_number_at(h, "start_sec");
    if (!start || !std::isfinite(*start) || *start < 0)
      return std::unexpected("Highlight " + std::to_string(i) + " has an invalid start_sec");
    auto end = local_smart_clip::json_number_at(h, "end_sec");
    if (!end || !std::isfinite(*end) || !(*end > *start))
      return std::unexpected("Highlight " + std::to_string(i) + " has an invalid end_sec");
    w.start = *start;
    w.end = *end;
    manifest.windows.push_back(std::move(w));
  }
  if (doc.contains("source_filename") && doc["source_filename"].is_string())
    manifest.source_filename = doc["source_filename"].get<std::string>();
  manifest.duration_sec = local_smart_clip::json_number_at(doc, "duration_sec");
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

std::expected<nlohmann::json, std::string> evaluate(const std::filesystem::path& ground_truth_path,
                                                    const std::filesystem::path& predictions_path,
                                                    std::optional<double> boundary_tolerance_sec,
                                                    std::optional<double> minimum_coverage,
                                                    std::optional<double> maximum_duration_sec) {
  auto truth = read_manifest(ground_truth_path);
  if (!truth) return std::unexpected(truth.error());
  auto predicted = read_manifest(predictions_path);
  if (!predicted) return std::unexpected(predicted.error());
  if (truth->windows.empty()) return std::unexpected("Highlight recall ground truth has no highlights");
  if (truth->source_filename && predicted->source_filename &&
      lower_ascii(*truth->source_filename) != lower_ascii(*predicted->source_filename))
    return std::unexpected("Highlight recall source mismatch: expected " + *truth->source_filename + ", received " +
                           *predicted->source_filename);
  if (truth->duration_sec && predicted->duration_sec && std::fabs(*truth->duration_sec - *predicted->duration_sec) > 1.0)
    return std::unexpected("Highlight recall duration mismatch: expected " + three_decimals(*truth->duration_sec) +
                           "s, received " + three_decimals(*predicted->duration_sec) + "s");

  namespace settings = local_smart_clip::recall_settings;
  double tolerance = settings::kBoundaryToleranceSec.clamp(boundary_tolerance_sec.value_or(settings::kBoundaryToleranceSec.fallback));
  double min_coverage = settings::kMinimumCoverage.clamp(minimum_coverage.value_or(settings::kMinimumCoverage.fallback));
  double max_duration =
      settings::kMaximumClipDurationSec.clamp(maximum_duration_sec.value_or(settings::kMaximumClipDurationSec.fallback));

  const auto& gt = truth->windows;
  const auto& pr = predicted->windows;
  std::vector<bool> eligible(pr.size());
  for (size_t p = 0; p < pr.size(); ++p) eligible[p] = pr[p].end - pr[p].start <= max_duration + 0.001;
  std::vector<std::vector<size_t>> candidates(gt.size());
  for (size_t g = 0; g < gt.size(); ++g) {
    for (size_t p = 0; p < pr.size(); ++p)
      if (eligible[p] && coverage(gt[g], pr[p], tolerance) >= min_coverage) candidates[g].push_back(p);
    std::stable_sort(candidates[g].begin(), candidates[g].end(), [&](size_t a, size_t b) {
      return local_smart_clip::total_less(coverage(gt[g], pr[b], tolerance), coverage(gt[g], pr[a], tolerance));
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

  nlohmann::json matches = nlohmann::json::array(), missed = nlohmann::json::array(), over = nlohmann::json::array();
  size_t recalled = 0;
  for (size_t g = 0; g < gt.size(); ++g) {
    if (!match[g]) {
      missed.push_back(gt[g].id);
      continue;
    }
    ++recalled;
    const Window& p = pr[*match[g]];
    matches.push_back({{"groundTruthId", gt[g].id},
                       {"predictionId", p.id},
                       {"coverage", coverage(gt[g], p, tolerance)},
                       {"groundTruth", {{"startSec", gt[g].start}, {"endSec", gt[g].end}}},
                       {"prediction", {{"startSec", p.start}, {"endSec", p.end}}}});
  }
  for (size_t p = 0; p < pr.size(); ++p)
    if (!eligible[p]) over.push_back(pr[p].id);
  nlohmann::json report;
  report["pass"] = recalled == gt.size() && over.empty();
  report["recalled"] = recalled;
  report["expected"] = gt.size();
  report["recall"] = static_cast<double>(recalled) / static_cast<double>(gt.size());
  report["predictionCount"] = pr.size();
  report["matching"] = "maximum_cardinality_one_to_one";
  report["thresholds"] = {{"boundaryToleranceSec", tolerance},
                          {"minimumGroundTruthCoverage", min_coverage},
                          {"maximumClipDurationSec", max_duration}};
  report["matches"] = matches;
  report["missedGroundTruthIds"] = missed;
  report["overDurationPredictionIds"] = over;
  return report;
}

}  // namespace highlight_recall
