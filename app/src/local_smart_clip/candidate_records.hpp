#pragma once
// The candidate pool as typed records: what the signal scan finds, one record per candidate,
// before selection and refinement add their own fields to the documents.
//
// The scan builds these records; the node turns them into the pool file's JSON with the codec
// in candidate_records_codec.hpp, and a pool file reads back into them:
//
//   std::vector<PoolCandidate> pool = ...;                       // scan_candidate_signals
//   nlohmann::ordered_json doc = json_record::write_json(pool);   // "candidate-signal-pool.json"
//   auto back = json_record::read_value<std::vector<PoolCandidate>>(doc);
//
// A measure that is not finite is written as null and reads back as NaN.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json_value.hpp"

namespace local_smart_clip {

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

// One candidate of the pool. The game identity is copied as the session gave it.
struct PoolCandidate {
  double start_sec = 0;
  double end_sec = 0;
  double score = 0;
  uint64_t session_index = 0;
  std::string reason;
  PoolSignals signals;
  json_value::Value game_name;  // "generic" when the session has none
  json_value::Value genre;      // "generic" when the session has none
  json_value::Value tags;       // [] when the session has none
  std::string evidence_asr_text;
};

}  // namespace local_smart_clip
