#pragma once
// Grounding of one highlight the scoring model returned: its window widened to its own beats,
// the localized events near it and the speech its texts quote; fitted to the candidate; the
// events inside added to its timeline and source events; quoted speech checked (a warning or
// a downgrade when it is not spoken inside the window); enriched; dropped unless it overlaps
// its candidate by half of the shorter window.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace smart_clip::highlights {

inline constexpr const char* kAsrWarning = "warning: quoted ASR not found in output highlight window";
inline constexpr const char* kAsrDowngraded = "downgraded: quoted ASR not found in output highlight window";

// The phrases between "..." (first, in text order), then between '...'; trimmed, non-empty.
std::vector<std::string> quoted_phrases(std::string_view text);
// ASCII letters lower-cased and digits kept, every run of anything else one space, trimmed.
std::string normalize_grounding_text(std::string_view text);

// The grounded highlight, or none when it is dropped.
std::optional<nlohmann::json> ground_highlight(nlohmann::json highlight, const std::vector<nlohmann::json>& batch,
                                               const nlohmann::json& event_timeline, const nlohmann::json& transcript,
                                               double keep_threshold, uint64_t session_position);

}  // namespace smart_clip::highlights
