#pragma once
// A highlight: one scored moment of the source (a JSON object with snake_case keys), as the
// scoring request, grounding, enrichment and selection pass it along. Its rank value, the
// same-window test, the time labels, and the enrichment that gives it a time range, cleaned
// timeline and source events, key moments and a human title.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace smart_clip::highlights {

// The first of highlight_score, score, confidence that is a JSON number; 0 otherwise. Not clamped.
double highlight_score(const nlohmann::json& highlight);
// Stable, highest rank first, doubles compared by their total order.
void sort_highlights_by_score(std::vector<nlohmann::json>& highlights);
// Overlap of the two windows / max(1e-9, the shorter duration) >= 0.5.
bool highlights_represent_same_window(const nlohmann::json& a, const nlohmann::json& b);

// "M:SS" below one hour, "H:MM:SS" from it (whole seconds, half away from zero, negatives 0).
std::string time_label(double seconds);
// "<start label>-<end label>".
std::string time_range_label(double start, double end);

// Letters, blanks, "-" and "_" only (after trimming and ASCII lower-casing), or empty.
bool looks_like_internal_highlight_identifier(std::string_view text);
// The highlight enriched; returned unchanged when its end is not after its start.
nlohmann::json enrich_highlight_detail(nlohmann::json highlight);

}  // namespace smart_clip::highlights
