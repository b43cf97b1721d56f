#pragma once
// Records shared by the activity scan, the candidate selection and the evidence helpers of
// clip finding.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace smart_clip {

using Json = nlohmann::json;

// One analysis frame: its time in the source and the path of its image file.
struct TimedFrame {
  double time_sec = 0;
  std::string path;
};

// One scan window of a gameplay session.
struct SignalWindow {
  uint64_t session_index = 0;
  double start_sec = 0;
  double end_sec = 0;
};

struct AudioActivity {
  double audio_energy = 0;
  double audio_dynamic_range = 0;
  double audio_delta = 0;
  double audio_attack = 0;
  double audio_dynamics = 0;
  double audio_burst = 0;
  double audio_activity = 0;
};

struct VisualActivity {
  double visual_change = 0;
  double visual_motion = 0;
  double visual_global_motion = 0;
  double visual_global_motion_consistency = 0;
  double visual_stable_global_motion = 0;
  double visual_dynamics = 0;
  double visual_motion_range = 0;
  double visual_motion_delta = 0;
  double visual_direction_change = 0;
  double visual_local_motion = 0;
  double visual_color_change = 0;
  double visual_color_burst = 0;
  double visual_saturation_change = 0;
  double visual_activity = 0;
};

}  // namespace smart_clip
