#pragma once
// The vocabulary of a clip record: how much an event type weighs, the clip's intent, the role
// of a beat, and the clip's beats from the highlight's timeline (or, without one, from the
// clip's events). Matching is by substring on ASCII-lower-cased text; the first rule wins.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace smart_clip::understanding {

// 100 "final", 95 "clutch", 90 "kill"/"elimination", 85 "payoff", 75 "reaction", 70 "quote",
// 65 "explosion", 55 "loot", else 0.
uint8_t event_priority(std::string_view text);
// "clutch_moment", "reaction_quote", "item_discovery", "funny_moment", "combat_payoff" or
// "generic_highlight".
std::string infer_clip_intent(const nlohmann::json& highlight, const std::vector<nlohmann::json>& events);
// "payoff", "reaction", "quote", "discovery", "setup" or "context".
std::string clip_beat_role(std::string_view text);
// The clip's `beats` array; start and end are the clip bounds in seconds.
nlohmann::json normalize_clip_beats(const nlohmann::json& highlight, const std::vector<nlohmann::json>& events,
                                    double start, double end);

}  // namespace smart_clip::understanding
