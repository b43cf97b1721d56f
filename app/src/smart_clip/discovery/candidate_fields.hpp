#pragma once
// Derived values of a candidate document that selection, merging and clustering read again
// and again. Documents after the scan carry the fields of every earlier stage, so these reads
// are tolerant: a missing or mistyped field takes the default named below. What a stage adds
// is written back as a typed record (candidate_records.hpp).
#include <nlohmann/json_fwd.hpp>

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace smart_clip {

double candidate_anchor(const nlohmann::json& candidate);
double candidate_metric(const nlohmann::json& candidate, std::string_view key);

double candidate_start(const nlohmann::json& candidate);  // start_sec, default 0
double candidate_end(const nlohmann::json& candidate);    // end_sec, default the start
double candidate_score(const nlohmann::json& candidate);  // score, default 0
double candidate_peak_start(const nlohmann::json& candidate);
double candidate_peak_end(const nlohmann::json& candidate);
double candidate_base_window(const nlohmann::json& candidate);  // max(base_window_seconds, 1), 30

std::vector<double> candidate_peak_anchors(const nlohmann::json& candidate);
// signals.strongest_peak_sec when it is finite; else the peak anchor nearest the anchor.
double candidate_strongest_peak(const nlohmann::json& candidate);
std::set<std::string> candidate_signal_types(const nlohmann::json& candidate);

// The candidate's `signals` object, created when missing (the candidate must be an object).
nlohmann::json& signals_of(nlohmann::json& candidate);

}  // namespace smart_clip
