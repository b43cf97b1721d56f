/*
 * Answers the layout queries of reframing with empty results: a null region pointer, an empty
 * optional and an empty JSON object. Callers must test the pointer and the optional before they
 * dereference them.
 */
#include "pipeline/analysis/reframe_layout.hpp"

#include <nlohmann/json.hpp>

namespace local_analysis {

const nlohmann::json* best_visual_region(const nlohmann::json&, std::string_view) { return nullptr; }
std::optional<nlohmann::json> build_video_spec_reframe_with_layout(const nlohmann::json&, std::string_view) {
  return std::nullopt;
}
nlohmann::json styled_reframe_frame(std::string_view, std::string_view, nlohmann::json, nlohmann::json, uint8_t,
                                    std::string_view, uint16_t, uint8_t, std::string_view) {
  return nlohmann::json::object();
}

}  // namespace local_analysis
