#pragma once
// Visual half of the activity scan: how the picture moves, changes and changes colour between
// analysis frames, summarised per scan window; and the temporal prominence of any per-window
// series within its session.
#include <optional>
#include <vector>

#include "smart_clip/evidence/frame_image.hpp"
#include "smart_clip/signal_types.hpp"

namespace smart_clip::discovery {

struct FrameChange {
  double time_sec = 0;
  double residual = 0;
  double shift_magnitude = 0;
  double luma_change = 0;
  double shift_x = 0;
  double shift_y = 0;
  double color_change = 0;
  double color_burst = 0;
  double saturation_change = 0;
};

// The change from `previous` to `current` (both 32 × 20 reduced frames).
FrameChange compare_reduced_frames(const smart_clip::evidence::ReducedImage& previous,
                                   const smart_clip::evidence::ReducedImage& current);

// One record per decodable frame, in frame order; the first is all zeros.
std::vector<FrameChange> frame_changes(const std::vector<TimedFrame>& frames);

std::vector<VisualActivity> visual_activity_scores(const std::vector<TimedFrame>& frames,
                                                   const std::vector<SignalWindow>& windows);
// Same, from frame measures already computed (used by the scan and by tests).
std::vector<VisualActivity> visual_activity_from_changes(const std::vector<FrameChange>& changes,
                                                         const std::vector<SignalWindow>& windows);

VisualActivity summarize_visual_activity(const std::vector<FrameChange>& records);
double sustained_visual_change_score(const std::vector<double>& values);
std::vector<double> temporal_prominence_scores(const std::vector<SignalWindow>& windows,
                                               const std::vector<double>& values);

}  // namespace smart_clip::discovery
