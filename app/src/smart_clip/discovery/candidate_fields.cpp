#include "smart_clip/discovery/candidate_fields.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "smart_clip/discovery/candidate_records_codec.hpp"
#include "smart_clip/tuning.hpp"

namespace smart_clip::discovery {

std::optional<double> candidate_start_field(const Candidate& c) {
  if (c.merged) return c.merged->fields.start_sec;
  if (c.cluster) return c.cluster->fields.start_sec;
  return c.source.start_sec;
}
std::optional<double> candidate_end_field(const Candidate& c) {
  if (c.merged) return c.merged->fields.end_sec;
  if (c.cluster) return c.cluster->fields.end_sec;
  return c.source.end_sec;
}
std::optional<double> candidate_score_field(const Candidate& c) {
  if (c.merged) return c.merged->fields.score;
  return c.source.score;
}
double candidate_start(const Candidate& c) { return candidate_start_field(c).value_or(0); }
double candidate_end(const Candidate& c) { return candidate_end_field(c).value_or(candidate_start(c)); }
double candidate_score(const Candidate& c) { return candidate_score_field(c).value_or(0); }

std::string candidate_reason(const Candidate& c) {
  if (c.merged) return c.merged->fields.reason;
  if (c.cluster) return c.cluster->fields.reason;
  return c.source.reason.value_or("");
}

double candidate_anchor(const Candidate& c) {
  if (c.merged) return c.merged->signals.anchor_sec;
  if (c.cluster) return c.cluster->signals.anchor_sec;
  if (c.point) return c.point->anchor_sec;
  if (c.source.anchor_sec) return *c.source.anchor_sec;
  return (candidate_start(c) + candidate_end(c)) / 2;
}

double candidate_peak_start(const Candidate& c) {
  if (c.merged) return c.merged->signals.peak_start_sec;
  if (c.cluster) return c.cluster->signals.peak_start_sec;
  if (c.point) return c.point->peak_start_sec;
  return c.source.peak_start_sec.value_or(candidate_anchor(c));
}
double candidate_peak_end(const Candidate& c) {
  if (c.merged) return c.merged->signals.peak_end_sec;
  if (c.cluster) return c.cluster->signals.peak_end_sec;
  if (c.point) return c.point->peak_end_sec;
  return c.source.peak_end_sec.value_or(candidate_anchor(c));
}

double candidate_base_window(const Candidate& c) {
  if (!c.source.base_window_seconds) return kDefaultBaseWindowSeconds;
  return std::max(*c.source.base_window_seconds, kMinimumWindowSeconds);
}

double candidate_merged_peak_count(const Candidate& c) {
  if (c.merged) return c.merged->signals.merged_peak_count;
  if (c.cluster) return c.cluster->signals.merged_peak_count;
  return c.source.merged_peak_count.value_or(0);
}

std::vector<double> candidate_peak_anchors(const Candidate& c) {
  std::vector<double> out;
  const std::vector<double>* written = c.merged    ? &c.merged->signals.peak_anchors_sec
                                       : c.cluster ? &c.cluster->signals.peak_anchors_sec
                                       : c.point   ? &c.point->peak_anchors_sec
                                                   : nullptr;
  if (written) {
    // A stage writes an anchor that is not finite as null, which is no anchor.
    for (double a : *written)
      if (std::isfinite(a)) out.push_back(a);
  } else {
    out = c.source.peak_anchors_sec;
  }
  if (out.empty()) out.push_back(candidate_anchor(c));
  return out;
}

double candidate_strongest_peak(const Candidate& c) {
  std::optional<double> p =
      c.cluster ? std::optional(c.cluster->signals.strongest_peak_sec) : c.source.strongest_peak_sec;
  if (p && std::isfinite(*p)) return *p;
  const double anchor = candidate_anchor(c);
  double nearest = anchor;
  double distance = INFINITY;
  for (double a : candidate_peak_anchors(c)) {
    if (std::fabs(a - anchor) < distance) {
      distance = std::fabs(a - anchor);
      nearest = a;
    }
  }
  return nearest;
}

std::set<std::string> candidate_signal_types(const Candidate& c) {
  const std::vector<std::string>* types = nullptr;
  if (c.merged)
    types = &c.merged->signals.event_cluster_signal_types;
  else if (c.cluster)
    types = &c.cluster->signals.event_cluster_signal_types;
  else if (c.source.event_cluster_signal_types)
    types = &*c.source.event_cluster_signal_types;
  else if (c.point)
    types = &c.point->point_signal_types;
  else if (c.source.point_signal_types)
    types = &*c.source.point_signal_types;
  if (!types) return {};
  return {types->begin(), types->end()};
}

namespace {

// Each measure's key, and where the stages that write it keep it.
struct MeasureField {
  Measure measure;
  std::string_view key;
  std::optional<double> CandidateSource::*source;
  double MergedEventSignals::*merged = nullptr;
  double EventClusterSignals::*cluster = nullptr;
};
using S = CandidateSource;
using M = MergedEventSignals;
using E = EventClusterSignals;
constexpr MeasureField kMeasures[] = {
    {Measure::Score, "score", &S::score},
    {Measure::VisualMotionProminence, "visual_motion_prominence", &S::visual_motion_prominence},
    {Measure::VisualAccelerationProminence, "visual_acceleration_prominence", &S::visual_acceleration_prominence},
    {Measure::AudioVisualProminence, "audio_visual_prominence", &S::audio_visual_prominence},
    {Measure::VisualChangeProminence, "visual_change_prominence", &S::visual_change_prominence},
    {Measure::VisualEffectProminence, "visual_effect_prominence", &S::visual_effect_prominence},
    {Measure::EventClusterRankScore, "event_cluster_rank_score", &S::event_cluster_rank_score,
     &M::event_cluster_rank_score, &E::event_cluster_rank_score},
    {Measure::EventClusterVisualChangeProminence, "event_cluster_visual_change_prominence",
     &S::event_cluster_visual_change_prominence, &M::event_cluster_visual_change_prominence,
     &E::event_cluster_visual_change_prominence},
    {Measure::EventClusterMotionSalience, "event_cluster_motion_salience", &S::event_cluster_motion_salience,
     &M::event_cluster_motion_salience, &E::event_cluster_motion_salience},
    {Measure::EventClusterVisualEffectProminence, "event_cluster_visual_effect_prominence",
     &S::event_cluster_visual_effect_prominence, &M::event_cluster_visual_effect_prominence,
     &E::event_cluster_visual_effect_prominence},
    {Measure::EventClusterAudioVisualProminence, "event_cluster_audio_visual_prominence",
     &S::event_cluster_audio_visual_prominence, &M::event_cluster_audio_visual_prominence,
     &E::event_cluster_audio_visual_prominence},
};

const MeasureField& measure_field(Measure measure) {
  for (const MeasureField& f : kMeasures)
    if (f.measure == measure) return f;
  return kMeasures[0];
}

}  // namespace

std::string_view measure_key(Measure measure) { return measure_field(measure).key; }

double candidate_measure(const Candidate& c, Measure measure) {
  if (measure == Measure::Score) return candidate_score(c);
  const MeasureField& f = measure_field(measure);
  if (c.merged && f.merged) return c.merged->signals.*f.merged;
  if (c.cluster && f.cluster) return c.cluster->signals.*f.cluster;
  return (c.source.*f.source).value_or(0);
}

double candidate_peak_start(const nlohmann::json& c) { return candidate_peak_start(read_candidate(c)); }
double candidate_peak_end(const nlohmann::json& c) { return candidate_peak_end(read_candidate(c)); }
std::vector<double> candidate_peak_anchors(const nlohmann::json& c) {
  return candidate_peak_anchors(read_candidate(c));
}
double candidate_strongest_peak(const nlohmann::json& c) { return candidate_strongest_peak(read_candidate(c)); }
double candidate_base_window(const nlohmann::json& c) { return candidate_base_window(read_candidate(c)); }

}  // namespace smart_clip::discovery
