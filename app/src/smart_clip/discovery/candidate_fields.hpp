#pragma once
// The values of a candidate that selection, merging and clustering read again and again: each
// the field of the latest stage that wrote it (candidate_records.hpp), else the document's,
// else the default named below.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "smart_clip/discovery/candidate_records.hpp"

namespace smart_clip::discovery {

std::optional<double> candidate_start_field(const Candidate& candidate);  // start_sec
std::optional<double> candidate_end_field(const Candidate& candidate);    // end_sec
std::optional<double> candidate_score_field(const Candidate& candidate);  // score
double candidate_start(const Candidate& candidate);                       // start_sec, default 0
double candidate_end(const Candidate& candidate);                         // end_sec, default the start
double candidate_score(const Candidate& candidate);                       // score, default 0
std::string candidate_reason(const Candidate& candidate);                 // reason, default ""

double candidate_anchor(const Candidate& candidate);             // signals.anchor_sec, default the window's middle
double candidate_peak_start(const Candidate& candidate);         // default the anchor
double candidate_peak_end(const Candidate& candidate);           // default the anchor
double candidate_base_window(const Candidate& candidate);        // max(base_window_seconds, 1), 30
double candidate_merged_peak_count(const Candidate& candidate);  // default 0
std::vector<double> candidate_peak_anchors(const Candidate& candidate);  // default the anchor alone
// signals.strongest_peak_sec when it is finite; else the peak anchor nearest the anchor.
double candidate_strongest_peak(const Candidate& candidate);
// event_cluster_signal_types when the candidate has them, else point_signal_types.
std::set<std::string> candidate_signal_types(const Candidate& candidate);

// The measures that selection's lanes peak on, its picks rank by and clustering ranks with,
// each named by its key in the candidate's `signals` ("score" is the candidate's own score).
enum class Measure {
  Score,
  VisualMotionProminence,
  VisualAccelerationProminence,
  AudioVisualProminence,
  VisualChangeProminence,
  VisualEffectProminence,
  EventClusterRankScore,
  EventClusterVisualChangeProminence,
  EventClusterMotionSalience,
  EventClusterVisualEffectProminence,
  EventClusterAudioVisualProminence,
};
std::string_view measure_key(Measure measure);
double candidate_measure(const Candidate& candidate, Measure measure);  // default 0

// The same values of a candidate document (read as a candidate), for the stages after
// selection that still hold documents, such as the clip bounds of highlights.
double candidate_peak_start(const nlohmann::json& candidate);
double candidate_peak_end(const nlohmann::json& candidate);
double candidate_base_window(const nlohmann::json& candidate);
std::vector<double> candidate_peak_anchors(const nlohmann::json& candidate);
double candidate_strongest_peak(const nlohmann::json& candidate);

}  // namespace smart_clip::discovery
