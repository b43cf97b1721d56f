#include "smart_clip/discovery/event_cluster.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <set>
#include <string>

#include "smart_clip/discovery/candidate_fields.hpp"
#include "smart_clip/discovery/window_merge.hpp"
#include "smart_clip/numeric.hpp"
#include "smart_clip/tuning.hpp"

namespace smart_clip::discovery {

namespace {

// The measures whose presence in any member counts toward the cluster's signal diversity.
constexpr Measure kActivityMeasures[] = {Measure::VisualMotionProminence, Measure::VisualAccelerationProminence,
                                         Measure::VisualChangeProminence, Measure::VisualEffectProminence,
                                         Measure::AudioVisualProminence};

// The span of the members' peaks and the narrowest window among them.
struct PeakSpan {
  double start = 0;
  double end = 0;
  double limit = 0;
};

PeakSpan peak_span(const std::vector<Candidate>& members) {
  PeakSpan span{candidate_peak_start(members[0]), candidate_peak_end(members[0]), candidate_base_window(members[0])};
  for (const auto& m : members) {
    span.start = std::min(span.start, candidate_peak_start(m));
    span.end = std::max(span.end, candidate_peak_end(m));
    span.limit = std::min(span.limit, candidate_base_window(m));
  }
  return span;
}

// The cluster's window: centred on the peak span, as wide as its limit, inside the session of
// the representative (or its own window when it does not name the session).
std::pair<double, double> cluster_window(const Candidate& representative, const PeakSpan& span) {
  double lo = representative.source.session_start_sec.value_or(candidate_start_field(representative).value_or(0));
  double hi = representative.source.session_end_sec.value_or(candidate_end_field(representative).value_or(lo));
  return centred_window(lo, hi, span.limit, (span.start + span.end) / 2);
}

// The mean of the best kTopScoreCount member scores, and the best one.
std::pair<double, double> top_scores(const std::vector<Candidate>& members) {
  std::vector<double> scores;
  for (const auto& member : members) scores.push_back(candidate_score(member));
  double best_score = 0;
  for (double s : scores) best_score = std::max(best_score, s);
  std::stable_sort(scores.begin(), scores.end(), [](double a, double b) { return total_less(b, a); });
  size_t top = std::min<size_t>(kTopScoreCount, scores.size());
  double top_three = 0;
  for (size_t i = 0; i < top; ++i) top_three += scores[i];
  return {best_score, top_three / static_cast<double>(top)};
}

double maximum(const std::vector<Candidate>& members, Measure measure) {
  double v = 0;
  for (const auto& c : members) v = std::max(v, candidate_measure(c, measure));
  return v;
}

// The share of the activity measures that reach kActiveMeasureLevel in some member.
double signal_diversity(const std::vector<Candidate>& members) {
  int active_measures = 0;
  for (Measure measure : kActivityMeasures) {
    bool any = std::any_of(members.begin(), members.end(),
                           [&](const Candidate& c) { return candidate_measure(c, measure) >= kActiveMeasureLevel; });
    if (any) ++active_measures;
  }
  return active_measures / static_cast<double>(std::size(kActivityMeasures));
}

std::vector<std::string> point_types(const std::vector<Candidate>& members) {
  std::set<std::string> types;
  for (const auto& c : members) {
    const std::vector<std::string>* t = c.point                       ? &c.point->point_signal_types
                                        : c.source.point_signal_types ? &*c.source.point_signal_types
                                                                      : nullptr;
    if (t) types.insert(t->begin(), t->end());
  }
  return {types.begin(), types.end()};
}

// The measures that rank the cluster, from its members and the span of their peaks.
EventClusterSignals rank_measures(const std::vector<Candidate>& members, const PeakSpan& span, double n) {
  EventClusterSignals s;
  auto [best_score, top_three] = top_scores(members);
  double count_score = clamp01(std::log(n + 1) / kClusterCountLogScale);
  // The active duration lies between 3 s and the window limit; a window limit below 3 s
  // lowers the floor to the limit so that the range stays defined.
  double active = clamp_range(span.end - span.start + kMinimumActiveSeconds,
                              std::min(kMinimumActiveSeconds, span.limit), span.limit);
  double duration_score = std::min(active / kFullActiveSeconds, 1.0);
  double density = std::min(n / std::max(active / kPointSpacingSeconds, 1.0), 1.0);
  double diversity = signal_diversity(members);
  double av = maximum(members, Measure::AudioVisualProminence), vm = maximum(members, Measure::VisualMotionProminence),
         va = maximum(members, Measure::VisualAccelerationProminence),
         vc = maximum(members, Measure::VisualChangeProminence), ve = maximum(members, Measure::VisualEffectProminence);
  double noise = 0;
  for (const auto& c : members) noise += c.source.visual_stable_global_motion.value_or(0);
  noise /= static_cast<double>(members.size());
  double rank = clamp01(kRankBestWeight * best_score + kRankTopThreeWeight * top_three +
                        kRankCountWeight * count_score + kRankDurationWeight * duration_score +
                        kRankDiversityWeight * diversity + kRankSyncWeight * av - kRankNoiseWeight * noise);
  s.event_cluster_point_density = round_to(density, kScoreDecimals);
  s.event_cluster_point_count_score = round_to(count_score, kScoreDecimals);
  s.event_cluster_top_three_mean = round_to(top_three, kScoreDecimals);
  s.event_cluster_active_duration_seconds = round_to(active, kTimeDecimals);
  s.event_cluster_signal_diversity = round_to(diversity, kScoreDecimals);
  s.event_cluster_audio_visual_sync = round_to(av, kScoreDecimals);
  s.event_cluster_motion_noise = round_to(noise, kScoreDecimals);
  s.event_cluster_rank_score = round_to(rank, kScoreDecimals);
  s.event_cluster_visual_motion_prominence = round_to(vm, kScoreDecimals);
  s.event_cluster_visual_acceleration_prominence = round_to(va, kScoreDecimals);
  s.event_cluster_motion_salience = round_to(std::max(vm, va), kScoreDecimals);
  s.event_cluster_visual_change_prominence = round_to(vc, kScoreDecimals);
  s.event_cluster_visual_effect_prominence = round_to(ve, kScoreDecimals);
  s.event_cluster_audio_visual_prominence = round_to(av, kScoreDecimals);
  return s;
}

}  // namespace

std::optional<Candidate> build_event_cluster(const std::vector<Candidate>& members) {
  if (members.empty()) return std::nullopt;
  size_t best = 0;
  for (size_t i = 1; i < members.size(); ++i)
    if (!total_less(candidate_score(members[i]), candidate_score(members[best]))) best = i;
  const Candidate& representative = members[best];

  PeakSpan span = peak_span(members);
  auto [start, end] = cluster_window(representative, span);
  std::vector<double> anchors;
  for (const auto& member : members) anchors.push_back(candidate_anchor(member));
  std::vector<double> distinct = distinct_anchors(anchors);

  EventClusterSignals s = rank_measures(members, span, static_cast<double>(distinct.size()));
  s.anchor_sec = round_to((span.start + span.end) / 2, kTimeDecimals);
  s.peak_start_sec = round_to(span.start, kTimeDecimals);
  s.peak_end_sec = round_to(span.end, kTimeDecimals);
  for (double a : distinct) s.peak_anchors_sec.push_back(round_to(a, kTimeDecimals));
  s.strongest_peak_sec = round_to(candidate_anchor(representative), kTimeDecimals);
  s.window_seconds = round_to(end - start, kTimeDecimals);
  s.merged_peak_count = static_cast<double>(members.size());
  s.event_cluster_duration_seconds = round_to(span.end - span.start, kTimeDecimals);
  s.event_cluster_signal_types = point_types(members);

  EventClusterFields fields{start, end, candidate_reason(representative)};
  if (fields.reason.find("event_cluster") == std::string::npos) fields.reason += "; event_cluster";
  Candidate out = representative;
  out.cluster = Candidate::Cluster{std::move(fields), std::move(s)};
  return out;
}

}  // namespace smart_clip::discovery
