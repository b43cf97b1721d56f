#include "smart_clip/precision_payload.hpp"

#include <nlohmann/json.hpp>

namespace local_smart_clip {
void normalize_precision_payload(nlohmann::json&, const nlohmann::json&) {}
std::optional<nlohmann::json> normalize_share_copy(const nlohmann::json*) { return std::nullopt; }
void apply_precision_result(nlohmann::json&, const nlohmann::json&) {}
std::vector<std::string> precision_evidence_gaps(const nlohmann::json&) { return {}; }
bool has_reliable_precision_beats(const nlohmann::json&) { return false; }
}  // namespace local_smart_clip
