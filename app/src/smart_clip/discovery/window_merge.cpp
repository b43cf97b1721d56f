#include "smart_clip/discovery/window_merge.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <tuple>

#include "smart_clip/numeric.hpp"
#include "smart_clip/tuning.hpp"

namespace smart_clip::discovery {

namespace {

bool compatible(const Candidate& a, const Candidate& b) {
  double sa = candidate_start(a), ea = candidate_end(a), sb = candidate_start(b), eb = candidate_end(b);
  double hull = std::max(ea, eb) - std::min(sa, sb);
  bool window = false;
  if (hull > 0 && std::max(std::min(ea, eb) - std::max(sa, sb), 0.0) / hull >= kMergeOverlapShare) window = true;
  if (!window) {
    double la = std::max(ea - sa, 0.0), lb = std::max(eb - sb, 0.0);
    window = std::fabs((sa + ea) / 2 - (sb + eb) / 2) < kMergeCenterDistanceShare * std::min(la, lb);
  }
  if (!window) return false;
  return same_moment(a, b);
}

}  // namespace

bool same_moment(const Candidate& a, const Candidate& b) {
  double span = std::max(candidate_peak_end(a), candidate_peak_end(b)) -
                std::min(candidate_peak_start(a), candidate_peak_start(b));
  return span <= held_moment_span(std::min(candidate_base_window(a), candidate_base_window(b)));
}

double held_moment_span(double clip_seconds) { return kClipHeldSpanShare * clip_seconds; }

std::vector<double> distinct_anchors(std::vector<double> anchors) {
  std::stable_sort(anchors.begin(), anchors.end(), total_less);
  std::vector<double> kept;
  for (double a : anchors) {
    if (!kept.empty() && std::fabs(a - kept.back()) < kDistinctAnchorSeconds) continue;
    kept.push_back(a);
  }
  return kept;
}

std::pair<double, double> centred_window(double lo, double hi, double limit, double centre) {
  double r = std::max(hi - lo, 0.0);
  double m = std::min(std::max(limit, kMinimumWindowSeconds), std::max(r, kMinimumWindowSeconds));
  if (r <= m) return {lo, hi};
  double s = clamp_range(centre - m / 2, lo, hi - m);
  return {round_to(s, kTimeDecimals), round_to(s + m, kTimeDecimals)};
}

std::optional<Candidate> merge_lane_peak_cluster(const std::vector<LaneEntry>& cluster) {
  if (cluster.empty()) return std::nullopt;
  size_t best = 0;
  for (size_t i = 1; i < cluster.size(); ++i) {
    double m = candidate_measure(cluster[i].first, cluster[i].second);
    double bm = candidate_measure(cluster[best].first, cluster[best].second);
    if (!total_less(m, bm)) best = i;
  }
  Candidate out = cluster[best].first;
  double weighted = 0, total = 0;
  std::set<std::string> lanes;
  for (const auto& [candidate, lane] : cluster) {
    double w = std::max(candidate_measure(candidate, lane), kMinimumLaneWeight);
    weighted += w * candidate_anchor(candidate);
    total += w;
    lanes.insert(std::string(measure_key(lane)));
  }
  PointSignals point;
  point.anchor_sec = round_to(weighted / std::max(total, kMinimumLaneWeight), kTimeDecimals);
  point.peak_start_sec = point.peak_end_sec = point.anchor_sec;
  point.peak_anchors_sec = {point.anchor_sec};
  point.point_signal_types.assign(lanes.begin(), lanes.end());
  point.point_signal_diversity = static_cast<double>(lanes.size());
  out.point = std::move(point);
  return out;
}

namespace {

// The smaller of the values given (none when neither is).
std::optional<double> smaller_of(std::optional<double> a, std::optional<double> b) {
  if (a && b) return std::min(*a, *b);
  return a ? a : b;
}
// The larger of the values given (none when neither is).
std::optional<double> larger_of(std::optional<double> a, std::optional<double> b) {
  if (a && b) return std::max(*a, *b);
  return a ? a : b;
}

// The fused window: centred on both peak spans, as wide as the narrower base window, inside
// the sessions the two name (or their own windows when they name none).
std::pair<double, double> fused_window(const Candidate& first, const Candidate& second, double ps, double pe) {
  double m0 = std::min(candidate_base_window(first), candidate_base_window(second));
  auto lo_opt = smaller_of(first.source.session_start_sec, second.source.session_start_sec);
  if (!lo_opt) lo_opt = smaller_of(candidate_start_field(first), candidate_start_field(second));
  auto hi_opt = larger_of(first.source.session_end_sec, second.source.session_end_sec);
  if (!hi_opt) hi_opt = larger_of(candidate_end_field(first), candidate_end_field(second));
  return centred_window(lo_opt.value_or(0), hi_opt.value_or(0), m0, (ps + pe) / 2);
}

MergedEventSignals fused_signals(const Candidate& first, const Candidate& second, double ps, double pe) {
  MergedEventSignals s;
  s.anchor_sec = round_to((ps + pe) / 2, kTimeDecimals);
  s.peak_start_sec = round_to(ps, kTimeDecimals);
  s.peak_end_sec = round_to(pe, kTimeDecimals);
  std::vector<double> anchors = candidate_peak_anchors(first);
  for (double a : candidate_peak_anchors(second)) anchors.push_back(a);
  for (double a : distinct_anchors(anchors)) s.peak_anchors_sec.push_back(round_to(a, kTimeDecimals));
  s.merged_peak_count =
      std::max(candidate_merged_peak_count(first), 1.0) + std::max(candidate_merged_peak_count(second), 1.0);
  s.event_cluster_duration_seconds = round_to(pe - ps, kTimeDecimals);
  std::set<std::string> types = candidate_signal_types(first);
  for (const auto& t : candidate_signal_types(second)) types.insert(t);
  s.event_cluster_signal_types.assign(types.begin(), types.end());
  auto larger = [&](Measure m) {
    double v = std::max({0.0, candidate_measure(first, m), candidate_measure(second, m)});
    return round_to(v, kScoreDecimals);
  };
  s.event_cluster_rank_score = larger(Measure::EventClusterRankScore);
  s.event_cluster_visual_change_prominence = larger(Measure::EventClusterVisualChangeProminence);
  s.event_cluster_motion_salience = larger(Measure::EventClusterMotionSalience);
  s.event_cluster_visual_effect_prominence = larger(Measure::EventClusterVisualEffectProminence);
  s.event_cluster_audio_visual_prominence = larger(Measure::EventClusterAudioVisualProminence);
  return s;
}

}  // namespace

Candidate merge_event_candidates(const Candidate& first, const Candidate& second) {
  bool take_first = total_less(candidate_score(second), candidate_score(first));
  Candidate out = take_first ? first : second;
  double ps = std::min(candidate_peak_start(first), candidate_peak_start(second));
  double pe = std::max(candidate_peak_end(first), candidate_peak_end(second));

  MergedEventFields fields;
  std::tie(fields.start_sec, fields.end_sec) = fused_window(first, second, ps, pe);
  fields.reason = candidate_reason(out);
  if (fields.reason.find("merged_peak_window") == std::string::npos) fields.reason += "; merged_peak_window";
  double score = 0;
  if (auto a = candidate_score_field(first)) score = std::max(score, *a);
  if (auto b = candidate_score_field(second)) score = std::max(score, *b);
  fields.score = round_to(score, kScoreDecimals);

  MergedEventSignals s = fused_signals(first, second, ps, pe);
  s.window_seconds = round_to(fields.end_sec - fields.start_sec, kTimeDecimals);
  out.merged = Candidate::Merged{std::move(fields), std::move(s)};
  return out;
}

std::vector<Candidate> merge_compatible_event_windows(std::vector<Candidate> events) {
  bool merged = true;
  while (merged) {
    merged = false;
    for (size_t i = 0; i < events.size() && !merged; ++i) {
      for (size_t j = i + 1; j < events.size(); ++j) {
        if (!compatible(events[i], events[j])) continue;
        Candidate fused = merge_event_candidates(events[i], events[j]);
        events.erase(events.begin() + static_cast<std::ptrdiff_t>(j));
        events[i] = std::move(fused);
        merged = true;
        break;
      }
    }
  }
  return events;
}

bool duplicates_selected_event(const Candidate& candidate, const std::vector<Candidate>& selected) {
  double cs = candidate_start(candidate), ce = candidate_end(candidate);
  std::vector<double> anchors = candidate_peak_anchors(candidate);
  std::set<std::string> types = candidate_signal_types(candidate);
  for (const auto& s : selected) {
    if (!(candidate_start(s) <= cs && ce <= candidate_end(s))) continue;
    std::vector<double> theirs = candidate_peak_anchors(s);
    bool anchors_ok = std::all_of(anchors.begin(), anchors.end(), [&](double a) {
      return std::any_of(theirs.begin(), theirs.end(),
                         [&](double b) { return std::fabs(a - b) <= kDuplicateAnchorSeconds; });
    });
    if (!anchors_ok) continue;
    std::set<std::string> their_types = candidate_signal_types(s);
    bool types_ok =
        std::all_of(types.begin(), types.end(), [&](const std::string& t) { return their_types.count(t) > 0; });
    if (types_ok) return true;
  }
  return false;
}

}  // namespace smart_clip::discovery
