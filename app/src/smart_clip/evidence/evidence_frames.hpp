#pragma once
// Choice of the analysis frames that accompany a time window as evidence.
#include <cstdint>
#include <vector>

#include "smart_clip/signal_types.hpp"

namespace smart_clip::evidence {

std::vector<TimedFrame> select_window_frames(const std::vector<TimedFrame>& frames, uint64_t limit, double start,
                                             double end);
std::vector<TimedFrame> select_frames_by_visual_evidence(const std::vector<TimedFrame>& frames, uint64_t limit);
std::vector<uint64_t> evenly_spaced_indexes(uint64_t count, uint64_t target);

}  // namespace smart_clip::evidence
