#include "smart_clip/highlight_grounding.hpp"

#include <nlohmann/json.hpp>

namespace local_smart_clip {

std::vector<std::string> quoted_phrases(std::string_view) { return {}; }
std::string normalize_grounding_text(std::string_view) { return {}; }
std::optional<nlohmann::json> ground_highlight(nlohmann::json, const std::vector<nlohmann::json>&,
                                               const nlohmann::json&, const nlohmann::json&, double, uint64_t) {
  return std::nullopt;
}

}  // namespace local_smart_clip
