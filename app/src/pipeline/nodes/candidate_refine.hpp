#pragma once
// Refinement of ranked candidate windows: neighbours of one session grouped under a gap,
// window and member limit, each group merged into one wider candidate with fresh evidence.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "smart_clip/recall_settings.hpp"
#include "smart_clip/signal_types.hpp"

namespace pipeline::nodes {

struct RefineLimits {
  double max_window_seconds = smart_clip::kRefineMaxWindowSeconds.fallback;
  double merge_gap_seconds = smart_clip::kRefineMergeGapSeconds.fallback;
  uint64_t max_members = smart_clip::kRefineMaxMembers.fallback;
  uint64_t vision_frame_budget = smart_clip::kVisionFrameBudget.lo;
};

// The limits as the node applies them: window, gap and members within their ranges in
// recall_settings.hpp (1..120 s, 0..60 s, 1..8), a frame budget of at least 1.
RefineLimits effective_refine_limits(double max_window_seconds, double merge_gap_seconds, uint64_t max_members,
                                     uint64_t vision_frame_budget);

// Fails for a candidate that is not an object or whose `signals` is neither an object nor null.
std::expected<std::vector<nlohmann::json>, common::Error> refine_candidates(
    std::vector<nlohmann::json> candidates, const RefineLimits& limits, const nlohmann::json& transcript,
    const std::vector<smart_clip::TimedFrame>& frames);

}  // namespace pipeline::nodes
