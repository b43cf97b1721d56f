#include "perception/game_scene/game_scene_grouping.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

namespace perception::game_scene {
namespace {

std::optional<double> time_of(const Json& record) {
  if (!record.is_object()) return std::nullopt;
  auto it = record.find("timestamp_sec");
  if (it == record.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

bool label_of(const Json& record) {
  if (!record.is_object()) return false;
  auto it = record.find("is_game_scene");
  return it != record.end() && it->is_boolean() && it->get<bool>();
}

double sample_interval(const std::vector<Json>& records, double duration) {
  std::vector<double> differences;
  for (size_t i = 1; i < records.size(); ++i) {
    auto a = time_of(records[i - 1]), b = time_of(records[i]);
    if (a && b && *a < *b) differences.push_back(*b - *a);
  }
  double interval = duration;
  if (!differences.empty()) {
    std::sort(differences.begin(), differences.end());
    interval = differences[differences.size() / 2];
  }
  return std::isnan(interval) ? kSmallestIntervalSec : std::max(interval, kSmallestIntervalSec);
}

void smooth(std::vector<Json>& records) {
  struct Run {
    size_t begin, end;
    bool label;
  };
  std::vector<Run> runs;
  for (size_t i = 0; i < records.size(); ++i) {
    const bool label = label_of(records[i]);
    if (runs.empty() || runs.back().label != label) {
      runs.push_back({i, i + 1, label});
    } else {
      runs.back().end = i + 1;
    }
  }
  std::vector<bool> labels;
  for (const auto& run : runs) labels.push_back(run.label);
  for (size_t r = 1; r + 1 < runs.size(); ++r)
    if (runs[r].end - runs[r].begin <= kLongestSmoothedRun && runs[r - 1].label == runs[r + 1].label)
      labels[r] = runs[r - 1].label;
  for (size_t r = 0; r < runs.size(); ++r)
    for (size_t i = runs[r].begin; i < runs[r].end; ++i)
      if (records[i].is_object()) records[i]["is_game_scene"] = bool(labels[r]);
}

Json session(double start, double end) {
  Json out;
  out["end_sec"] = end;
  out["reason"] = "EfficientNet-B0 window voted gameplay";
  out["start_sec"] = start;
  return out;
}

}  // namespace

Grouping group_sessions(std::vector<Json> records, double duration) {
  Grouping out;
  if (records.empty()) return out;
  const double interval = sample_interval(records, duration);
  smooth(records);

  const double t0 = time_of(records.front()).value_or(0.0);
  struct Window {
    size_t frames = 0, gameplay = 0;
  };
  std::map<uint64_t, Window> windows;
  for (const auto& record : records) {
    const double t = time_of(record).value_or(t0);
    const double k = std::floor((t - t0) / kWindowSec);
    Window& w = windows[k > 0 ? static_cast<uint64_t>(k) : 0];
    ++w.frames;
    if (label_of(record)) ++w.gameplay;
  }

  const double limit = time_of(records.back()).value_or(t0) + interval;
  std::vector<std::pair<double, double>> emitted;
  std::optional<std::pair<double, double>> open;
  std::optional<uint64_t> previous;
  for (const auto& [k, w] : windows) {
    const size_t needed = std::max((w.frames + 1) / 2, kLeastGameplayFrames);
    if (w.gameplay >= needed) {
      const double ws = t0 + kWindowSec * double(k);
      if (!open) {
        open.emplace(ws, ws);
      } else if (previous && k > *previous + 1) {
        emitted.push_back(*open);
        open.emplace(ws, ws);
      }
      open->second = std::min(ws + kWindowSec, limit);
    } else if (open) {
      emitted.push_back(*open);
      open.reset();
    }
    previous = k;
  }
  if (open) emitted.push_back(*open);

  std::vector<std::pair<double, double>> kept;
  for (auto [start, end] : emitted) {
    start = std::clamp(start, 0.0, duration);
    end = std::clamp(end, 0.0, duration);
    if (!kept.empty() && start - kept.back().second <= kLargestMergedGapSec) {
      kept.back().second = std::max(kept.back().second, end);
    } else {
      kept.emplace_back(start, end);
    }
  }
  for (const auto& [start, end] : kept)
    if (end - start >= kShortestSessionSec) out.sessions.push_back(session(start, end));
  out.classifications = std::move(records);
  return out;
}

}  // namespace perception::game_scene
