#pragma once
// Gameplay sessions from per-frame decisions: short runs in the frame sequence are smoothed,
// the frames of fixed 15-second windows vote, consecutive gameplay windows become sessions,
// which are fitted into the recording, merged across short gaps, and kept when long enough.
#include <vector>

#include "perception/game_scene/game_scene_records.hpp"

namespace perception::game_scene {

// Tuning of the grouping.
inline constexpr size_t kLongestSmoothedRun = 4;
inline constexpr double kWindowSec = 15.0;
inline constexpr size_t kLeastGameplayFrames = 3;
inline constexpr double kSmallestIntervalSec = 1.0;
inline constexpr double kLargestMergedGapSec = 90.0;
inline constexpr double kShortestSessionSec = 60.0;

struct Grouping {
  std::vector<Json> classifications;  // the records, "is_game_scene" smoothed
  std::vector<Json> sessions;         // {"end_sec", "reason", "start_sec"}
};

// Groups the records of one recording of `duration` seconds (not negative).
Grouping group_sessions(std::vector<Json> records, double duration);

}  // namespace perception::game_scene
