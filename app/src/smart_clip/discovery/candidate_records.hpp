#pragma once
// The candidate pool as typed records: what the signal scan finds, one record per candidate,
// the fields that fusing, event clustering, selection and refinement add to a candidate
// document, and the candidate as selection, clustering and merging work on it.
//
// The scan builds these records; the node turns them into the pool file's JSON with the codec
// in candidate_records_codec.hpp, and a pool file reads back into them:
//
//   std::vector<PoolCandidate> pool = ...;                       // scan_candidate_signals
//   nlohmann::ordered_json doc = common::json::write_json(pool);   // "candidate-signal-pool.json"
//   auto back = common::json::read_value<std::vector<PoolCandidate>>(doc);
//
// A measure that is not finite is written as null and reads back as NaN.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json/json_value.hpp"
#include "smart_clip/signal_types.hpp"

namespace smart_clip::discovery {

// The signals of a prominence point (a scan window whose score stands out) beyond the measures.
struct ProminenceSignals {
  double visual_global_motion_consistency = 0;
  double visual_stable_global_motion = 0;
  double audio_activity_prominence = 0;
  double audio_prominence = 0;
  double audio_reliability = 0;
  double audio_visual_prominence = 0;
  double visual_activity_prominence = 0;
  double visual_motion_prominence = 0;
  double visual_acceleration_prominence = 0;
  double visual_change_prominence = 0;
  double visual_effect_prominence = 0;
  double visual_prominence = 0;
  double synchronized_prominence = 0;
  double merged_peak_count = 1;
  double peak_start_sec = 0;
  double peak_end_sec = 0;
  std::vector<double> peak_anchors_sec;
  double signal_window_seconds = 0;
  double signal_step_seconds = 0;
  double window_step_seconds = 0;
  double base_window_seconds = 0;  // the requested candidate window
  double window_seconds = 0;       // the candidate's own window
  double session_start_sec = 0;
  double session_end_sec = 0;
  double weighted_score = 0;
};

// The `signals` object of a pool candidate: the window's audio and visual measures, its
// anchor, and either the prominence signals or the score of an emotion anchor.
struct PoolSignals {
  double audio_energy = 0;
  double emotion_change = 0;
  double audio_dynamics = 0;
  double audio_burst = 0;
  double audio_dynamic_range = 0;
  double audio_delta = 0;
  double audio_attack = 0;
  double audio_activity = 0;
  double visual_change = 0;
  double visual_motion = 0;
  double visual_dynamics = 0;
  double visual_local_motion = 0;
  double visual_global_motion = 0;
  double visual_motion_range = 0;
  double visual_motion_delta = 0;
  double visual_direction_change = 0;
  double visual_color_change = 0;
  double visual_color_burst = 0;
  double visual_saturation_change = 0;
  double visual_activity = 0;
  double anchor_sec = 0;
  std::optional<ProminenceSignals> prominence;  // prominence points only
  std::optional<double> anchor_score;           // emotion anchors only
};

// The signals of a window with these activity measures: each window measure copied from its
// activity measure (emotion_change is the audio dynamics), the anchor and the rest unset.
// One table in candidate_records.cpp pairs the measures, their keys in the pool file and
// their sources.
PoolSignals pool_signals_of(const AudioActivity& audio, const VisualActivity& visual);

// One candidate of the pool. The game identity is copied as the session gave it.
struct PoolCandidate {
  double start_sec = 0;
  double end_sec = 0;
  double score = 0;
  uint64_t session_index = 0;
  std::string reason;
  PoolSignals signals;
  common::json::Value game_name;  // "generic" when the session has none
  common::json::Value genre;      // "generic" when the session has none
  common::json::Value tags;       // [] when the session has none
  std::string evidence_asr_text;
};

// ---- fields added by later stages -----------------------------------------------------------
// Selection and refinement keep every field a candidate document already holds and write
// these records over it with overlay() (candidate_records_codec.hpp). In memory a value that
// is not finite stays as it is; the files hold it as null.

// The `signals` a fused run of lane peaks writes over its strongest peak.
struct PointSignals {
  double anchor_sec = 0;  // the metric-weighted mean of the peaks' anchors
  double peak_start_sec = 0;
  double peak_end_sec = 0;
  std::vector<double> peak_anchors_sec;
  std::vector<std::string> point_signal_types;  // sorted lane names
  double point_signal_diversity = 0;            // how many lanes
};

// The fields two compatible event windows write over the better-scored one when fused.
struct MergedEventFields {
  double start_sec = 0;
  double end_sec = 0;
  double score = 0;
  std::string reason;
};
struct MergedEventSignals {
  double anchor_sec = 0;
  double peak_start_sec = 0;
  double peak_end_sec = 0;
  std::vector<double> peak_anchors_sec;
  double window_seconds = 0;
  double merged_peak_count = 0;
  double event_cluster_duration_seconds = 0;
  std::vector<std::string> event_cluster_signal_types;
  // The larger of the two windows' ranking measures.
  double event_cluster_rank_score = 0;
  double event_cluster_visual_change_prominence = 0;
  double event_cluster_motion_salience = 0;
  double event_cluster_visual_effect_prominence = 0;
  double event_cluster_audio_visual_prominence = 0;
};

// How the selection picked an event: "multi_lane" with the lane's measure, or
// "temporal_coverage" with the bucket length.
struct SelectionSignals {
  std::string candidate_selection_phase;
  std::optional<std::string> candidate_selection_lane;
  std::optional<double> candidate_selection_bucket_seconds;
};

// The `signals` an event cluster writes over its representative member.
struct EventClusterSignals {
  double anchor_sec = 0;
  double peak_start_sec = 0;
  double peak_end_sec = 0;
  std::vector<double> peak_anchors_sec;  // distinct member anchors
  // The anchor of the best-scored member: the moment a clip of this event must hold. Fusing and
  // refinement keep the better-scored record's, so it stays the strongest peak of the result.
  double strongest_peak_sec = 0;
  double window_seconds = 0;
  double merged_peak_count = 0;  // members
  double event_cluster_duration_seconds = 0;
  double event_cluster_point_density = 0;
  double event_cluster_point_count_score = 0;
  double event_cluster_top_three_mean = 0;
  double event_cluster_active_duration_seconds = 0;
  double event_cluster_signal_diversity = 0;
  double event_cluster_audio_visual_sync = 0;
  double event_cluster_motion_noise = 0;
  double event_cluster_rank_score = 0;
  double event_cluster_visual_motion_prominence = 0;
  double event_cluster_visual_acceleration_prominence = 0;
  double event_cluster_motion_salience = 0;
  double event_cluster_visual_change_prominence = 0;
  double event_cluster_visual_effect_prominence = 0;
  double event_cluster_audio_visual_prominence = 0;
  std::vector<std::string> event_cluster_signal_types;  // sorted lane names of the members
};

// One coarse window that refinement merged, as the refined candidate lists it.
struct RefineSourceWindow {
  double start_sec = 0;
  double end_sec = 0;
  double score = 0;
  common::json::Value selection_phase;  // the member's candidate_selection_phase, null without one
};

// The top-level fields an event cluster writes over its representative member.
struct EventClusterFields {
  double start_sec = 0;
  double end_sec = 0;
  std::string reason;
};

// The evidence the rank-and-select stage adds to a selected candidate: the transcript of its
// window and the times of the frames chosen for it.
struct CandidateEvidence {
  std::string evidence_asr_text;
  std::vector<double> evidence_frame_timestamps_sec;  // a time that is not finite is written as null
};

// The top-level fields a refined candidate writes over its best member.
struct RefinedFields {
  double start_sec = 0;
  double end_sec = 0;
  double score = 0;
  double refined_score = 0;
  double coarse_score = 0;
  std::vector<RefineSourceWindow> refine_source_windows;
  std::string reason;
};

// The `signals` a refined candidate writes over its best member's.
struct RefineSignals {
  std::vector<double> peak_anchors_sec;
  double peak_start_sec = 0;
  double peak_end_sec = 0;
  double window_seconds = 0;
  std::string refine_policy_version = "candidate-refine-v1";
  uint64_t refine_member_count = 0;
  double refine_score_max = 0;
  double refine_score_mean = 0;
};

// ---- the candidate that selection, clustering and merging work on ------------------------

// What those stages read from a candidate document as it came. Documents after the scan carry
// the fields of every earlier stage, and a stored pool may hold anything, so the reading is
// tolerant: a field is absent (or empty) where the document does not hold a value of its type.
// Numbers are any JSON number; `session_index` only a whole number of at least 0.
struct CandidateSource {
  std::optional<double> start_sec;
  std::optional<double> end_sec;
  std::optional<double> score;
  std::optional<uint64_t> session_index;
  std::optional<std::string> reason;
  // In `signals`:
  std::optional<double> anchor_sec;
  std::optional<double> peak_start_sec;
  std::optional<double> peak_end_sec;
  std::vector<double> peak_anchors_sec;  // the numbers of the array
  std::optional<double> strongest_peak_sec;
  std::optional<double> base_window_seconds;
  std::optional<double> session_start_sec;
  std::optional<double> session_end_sec;
  std::optional<double> merged_peak_count;
  std::optional<double> audio_reliability;
  std::optional<double> visual_stable_global_motion;
  std::optional<double> visual_motion_prominence;
  std::optional<double> visual_acceleration_prominence;
  std::optional<double> audio_visual_prominence;
  std::optional<double> visual_change_prominence;
  std::optional<double> visual_effect_prominence;
  std::optional<double> event_cluster_rank_score;
  std::optional<double> event_cluster_visual_change_prominence;
  std::optional<double> event_cluster_motion_salience;
  std::optional<double> event_cluster_visual_effect_prominence;
  std::optional<double> event_cluster_audio_visual_prominence;
  // The strings of the array; present (empty) when the key holds something else.
  std::optional<std::vector<std::string>> event_cluster_signal_types;
  std::optional<std::vector<std::string>> point_signal_types;
};

// A candidate: its document as it came, what the stages read from it, and the records the
// stages wrote over it, in the order they run (fusing, clustering, merging, selection, the
// evidence). A later stage's field replaces an earlier one's; writing the candidate puts the
// records over the document in that order (candidate_records_codec.hpp), so every field of
// the document none of them names is written back as it came.
//
//   std::vector<Candidate> pool = read_candidates(documents);   // at the node
//   auto selected = select_distinct_candidates(std::move(pool), sessions, 30);
//   nlohmann::json file = write_candidates(selected);           // "candidates-30.json"
struct Candidate {
  common::json::Value document;
  CandidateSource source;
  std::optional<PointSignals> point;  // lane-peak fusion
  struct Cluster {
    EventClusterFields fields;
    EventClusterSignals signals;
  };
  std::optional<Cluster> cluster;  // event clustering
  struct Merged {
    MergedEventFields fields;
    MergedEventSignals signals;
  };
  std::optional<Merged> merged;  // the fusing of compatible event windows, the last one
  std::optional<SelectionSignals> selection;
  std::optional<CandidateEvidence> evidence;
};

}  // namespace smart_clip::discovery
