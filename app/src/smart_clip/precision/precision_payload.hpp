#pragma once
// A validated precision answer becomes the clip's precision payload (in place): windows clamped
// into the clip with clip-local times, beats made non-overlapping and numbered, motion and
// reaction windows ordered, key moment and regions kept only when confident, one consensus
// facecam region from the local samples, a `checks` summary and clean share copy. Then the
// payload is applied to the clip record, and the evidence still missing is listed.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace smart_clip::precision {

void normalize_precision_payload(nlohmann::json& payload, const nlohmann::json& clip);
// {title (100 chars), description (1000 chars), hashtags (5, "#"-prefixed)} or none.
std::optional<nlohmann::json> normalize_share_copy(const nlohmann::json* value);

void apply_precision_result(nlohmann::json& clip, const nlohmann::json& result);
// In the order share_copy, key_moment, beats, facecam, gameplay_region, target_roi,
// motion_profile, reaction_windows.
std::vector<std::string> precision_evidence_gaps(const nlohmann::json& clip);
bool has_reliable_precision_beats(const nlohmann::json& clip);

// Sorts an array of diagnostics by the bytes of its texts (other entries as ""), stable, and
// collapses equal neighbours.
void sort_unique_diagnostics(nlohmann::json& diagnostics);

}  // namespace smart_clip::precision
