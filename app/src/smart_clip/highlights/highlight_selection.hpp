#pragma once
// What the highlight script keeps of a session's grounded highlights: the keep filter, the
// merge of overlapping highlights, the per-session cap, fallback highlights for candidates no
// highlight covers, the minimum coverage of the source and the final order.
#include <cstdint>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace smart_clip::highlights {

// 0.4 for sliding_window and auto (any letter case; blank and legacy_generic mean
// sliding_window), 0.65 for every other strategy.
double keep_threshold_for_strategy(std::string_view requested_strategy);
// highlight_score, else score, else 0 (confidence is not consulted).
double highlight_keep_value(const nlohmann::json& highlight);
// The fallback highlight of a candidate (enriched).
nlohmann::json fallback_highlight(const nlohmann::json& candidate, uint64_t session_position);
// `incoming` merged into `last`: the higher-ranked one as base, the union window, the larger scores.
nlohmann::json merge_highlights(const nlohmann::json& last, const nlohmann::json& incoming);
// 0 without candidates, else min(n, max(1, ceil(duration / 300))).
uint64_t coverage_target(size_t candidate_count, double duration_sec);

// Appends the session's coverage share (grounded highlights, then fallbacks) to `pool` and
// returns the session's selected highlights.
std::vector<nlohmann::json> select_session_highlights(const std::vector<nlohmann::json>& grounded,
                                                      const std::vector<nlohmann::json>& session_candidates,
                                                      uint64_t session_position, double keep_threshold,
                                                      std::vector<nlohmann::json>& pool);
// Tops `final_list` up from the pool (highest rank first, no window twice) to the target.
void apply_minimum_coverage(std::vector<nlohmann::json>& final_list, std::vector<nlohmann::json> pool,
                            size_t candidate_count, double duration_sec);

}  // namespace smart_clip::highlights
