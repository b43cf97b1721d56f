#pragma once
// The highlights clip finding hands on: the model's highlights turned into clean records
// (times inside the video and at least a second long, optionally widened to the target
// clip length, a session, clamped scores, trimmed texts, a fixed set of keys), highlights
// made from candidates alone, identifiers derived from the candidate each covers, and the
// order by score.
//
//   auto highlights = normalize_highlights(script, sessions, target_sec, duration_sec);
//   assign_stable_highlight_ids(highlights, candidates);   // "clip-001", "clip-001-02", ...
//   sort_highlights_by_score(highlights);
//
// Nothing fails: unusable highlights are dropped one by one, missing fields take defaults.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace smart_clip::highlights {

// The `highlights` of a highlight script in their clean form, in script order; none without
// a `highlights` array. `duration_sec` is 0 or more.
std::vector<nlohmann::json> normalize_highlights(const nlohmann::json& script,
                                                 const std::vector<nlohmann::json>& sessions,
                                                 std::optional<double> target_clip_duration_sec, double duration_sec);

// Rewrites every highlight's `id` from the candidate it overlaps most, in list order.
void assign_stable_highlight_ids(std::vector<nlohmann::json>& highlights,
                                 const std::vector<nlohmann::json>& candidates);

// Stable, highest rank value first (defined with the highlight record).
void sort_highlights_by_score(std::vector<nlohmann::json>& highlights);

// A candidate window [start, end] cut to the target length around the moment the candidate
// was chosen for: the span of its peaks (`signals.peak_start_sec` .. `peak_end_sec`) when that
// fills at most half the clip, else its strongest peak (`signals.strongest_peak_sec`) alone,
// with 40 % of the remaining time as build-up before it and 60 % as pay-off after. The clip
// stays inside the window widened to the candidate's session (`signals.session_start_sec` ..
// `session_end_sec`). Unchanged without a positive finite target or when the window is not
// longer than it.
std::pair<double, double> candidate_clip_bounds(const nlohmann::json& candidate,
                                                std::optional<double> target_clip_duration_sec, double start,
                                                double end);

// Whether the clip [start, end] holds the candidate's strongest peak or one of its peak
// anchors at least 3 s before its end (anywhere inside a clip of 6 s or less).
bool clip_holds_a_peak(const nlohmann::json& candidate, double start, double end);

// The candidates, in order, whose clip (candidate_clip_bounds) holds one of their peaks.
std::vector<nlohmann::json> candidates_holding_their_peaks(const std::vector<nlohmann::json>& candidates,
                                                           std::optional<double> target_clip_duration_sec);

// One highlight per candidate, in order, without `id`, each clip cut by candidate_clip_bounds.
// Where two clips of them overlap, the two meet in the middle of the overlap as far as each
// still holds its moment inside its bounds, so distinct moments do not share footage.
std::vector<nlohmann::json> candidate_only_highlights(const std::vector<nlohmann::json>& candidates,
                                                      std::optional<double> target_clip_duration_sec);

// Copies of the values; objects lose their guidance keys (`highlight_strategy_json`,
// `editing_methods_json`, the two supplements and the two guidance texts).
std::vector<nlohmann::json> public_game_view(const std::vector<nlohmann::json>& values);

}  // namespace smart_clip::highlights
