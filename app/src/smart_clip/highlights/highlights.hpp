#pragma once
// The highlights clip finding hands on: the model's highlights turned into clean records
// (times inside the video and at least a second long, optionally widened to the target
// clip length, a session, clamped scores, trimmed texts, a fixed set of keys), highlights
// made from candidates alone (one per moment of the video's activity), identifiers derived from
// the candidate each covers, and the order by score.
//
//   auto highlights = normalize_highlights(script, sessions, target_sec, duration_sec);
//   assign_stable_highlight_ids(highlights, candidates);   // "clip-001", "clip-001-02", ...
//   sort_highlights_by_score(highlights);
//
// Nothing fails: unusable highlights are dropped one by one, missing fields take defaults.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "smart_clip/highlights/moments.hpp"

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

// The highlight of a candidate alone, its clip [start, end] with `score` as its score,
// highlight score and confidence, without `id`: "candidate" type, "Candidate at <start>" as
// title, the candidate's reason (or a fixed one), session and signals.
nlohmann::json candidate_only_highlight(const nlohmann::json& candidate, double start, double end, double score);

// What the highlights of the analysis without a language model are made from.
struct MomentSources {
  const std::vector<nlohmann::json>& candidates;  // ranked, best first
  const std::vector<nlohmann::json>& pool;        // the signal scan's windows
  const ActivityCurve& activity;                  // the pool's scores, second by second
};

// The highlights of the analysis without a language model: one per moment of the activity, the
// strongest moments first, at most `limit`, each clip placed by place_moment_clips (moments.hpp)
// and scored by moment_score. A moment is shown as the best ranked candidate standing for it
// (its strongest peak, else one of its peak anchors, lies in the moment), else as the pool's
// strongest window inside it. Each moment and each clip is told to `log` when one is given.
std::vector<nlohmann::json> moment_highlights(const MomentSources& sources, const ClipRules& rules,
                                              std::optional<size_t> limit,
                                              const std::function<void(const std::string&)>& log = {});

// Copies of the values; objects lose their guidance keys (`highlight_strategy_json`,
// `editing_methods_json`, the two supplements and the two guidance texts).
std::vector<nlohmann::json> public_game_view(const std::vector<nlohmann::json>& values);

}  // namespace smart_clip::highlights
