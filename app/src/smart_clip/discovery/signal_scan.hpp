#pragma once
// The candidate signal scan: overlapping windows over every gameplay session, scored by how
// far their audio and visual activity stand out, and the emotion-anchor alternative. Both
// give the pool as typed records (candidate_records.hpp); the node writes them as JSON.
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "smart_clip/discovery/candidate_records.hpp"
#include "smart_clip/signal_types.hpp"

namespace smart_clip::discovery {

// How a session's candidates are found: overlapping scan windows whose activity stands out,
// or one candidate around each emotion anchor (a run of active seconds).
enum class CandidateStrategy { SlidingWindow, EmotionAnchor };
// "sliding_window", "emotion_anchor": the names in reason texts and node parameters.
std::string_view strategy_name(CandidateStrategy strategy);
// "emotion_anchor" is the anchor strategy; every other name the sliding window.
CandidateStrategy strategy_from_name(std::string_view name);

// Reports one stage of the node's work (fraction of the node, 0..1); an error ends the work.
using ProgressFn = std::function<std::expected<void, common::Error>(const std::string& message, double fraction)>;

std::expected<std::vector<PoolCandidate>, common::Error> scan_candidate_signals(
    const nlohmann::json& transcript, const std::string& audio_path, const std::vector<TimedFrame>& frames,
    const nlohmann::json& sessions, const std::vector<CandidateStrategy>& strategies, double window_seconds,
    const ProgressFn& progress);

std::expected<std::vector<PoolCandidate>, common::Error> generate_emotion_anchor_candidates(
    const nlohmann::json& transcript, const std::string& audio_path, const std::vector<TimedFrame>& frames,
    const nlohmann::json& sessions, const std::vector<CandidateStrategy>& strategies, double window_seconds);

std::string candidate_reason(const AudioActivity& audio, const VisualActivity& visual, CandidateStrategy strategy,
                             const nlohmann::json* clip_template);

}  // namespace smart_clip::discovery
