#pragma once
// Fusing repeats of one moment: lane peaks close together, compatible event windows, and the
// test whether a candidate adds nothing to an event already selected.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "smart_clip/discovery/candidate_fields.hpp"
#include "smart_clip/discovery/candidate_records.hpp"

namespace smart_clip::discovery {

// A pool candidate and the peak lane that picked it, named by the lane's measure.
using LaneEntry = std::pair<Candidate, Measure>;

std::optional<Candidate> merge_lane_peak_cluster(const std::vector<LaneEntry>& cluster);
std::vector<Candidate> merge_compatible_event_windows(std::vector<Candidate> events);
Candidate merge_event_candidates(const Candidate& first, const Candidate& second);
bool duplicates_selected_event(const Candidate& candidate, const std::vector<Candidate>& selected);

// Whether two candidates are one moment: their peaks together span no more than one clip (the
// narrower base window) holds together with build-up and pay-off around them. Peaks further
// apart are two moments, each worth a clip of its own, however much their windows overlap.
bool same_moment(const Candidate& a, const Candidate& b);
// The longest peak span one clip of `clip_seconds` holds as one moment.
double held_moment_span(double clip_seconds);

// A window inside lo..hi as wide as `limit` (at least 1 s) around `centre`, its ends rounded to
// milliseconds; the whole of lo..hi when that is not longer.
std::pair<double, double> centred_window(double lo, double hi, double limit, double centre);

// Ascending anchors with every one closer than 0.001 s to the last kept one dropped.
std::vector<double> distinct_anchors(std::vector<double> anchors);

}  // namespace smart_clip::discovery
