#pragma once
// Fusing repeats of one moment: lane peaks close together, compatible event windows, and the
// test whether a candidate adds nothing to an event already selected.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace smart_clip {

// A pool candidate and the peak lane that picked it.
using LaneEntry = std::pair<nlohmann::json, std::string>;

std::optional<nlohmann::json> merge_lane_peak_cluster(const std::vector<LaneEntry>& cluster);
std::vector<nlohmann::json> merge_compatible_event_windows(std::vector<nlohmann::json> events);
nlohmann::json merge_event_candidates(const nlohmann::json& first, const nlohmann::json& second);
bool duplicates_selected_event(const nlohmann::json& candidate, const std::vector<nlohmann::json>& selected);

// A window inside lo..hi as wide as `limit` (at least 1 s) around `centre`, its ends rounded to
// milliseconds; the whole of lo..hi when that is not longer.
std::pair<double, double> centred_window(double lo, double hi, double limit, double centre);

// Ascending anchors with every one closer than 0.001 s to the last kept one dropped.
std::vector<double> distinct_anchors(std::vector<double> anchors);

}  // namespace smart_clip
