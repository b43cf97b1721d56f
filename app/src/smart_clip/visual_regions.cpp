#include "smart_clip/visual_regions.hpp"

#include <nlohmann/json.hpp>

namespace local_smart_clip {
std::optional<nlohmann::json> normalize_bbox(const nlohmann::json&) { return std::nullopt; }
std::optional<nlohmann::json> normalize_source_bbox(const nlohmann::json&, std::optional<FrameSize>) {
  return std::nullopt;
}
std::vector<nlohmann::json> normalize_single_region(const nlohmann::json&, uint64_t, uint64_t) { return {}; }
double visual_region_iou(const nlohmann::json&, const nlohmann::json&) { return 0; }
nlohmann::json precision_layout_value(const nlohmann::json&, const std::vector<const char*>&) { return nullptr; }
nlohmann::json normalize_clip_visual_regions(const nlohmann::json&, const std::vector<nlohmann::json>&,
                                             std::optional<FrameSize>, double, double) {
  return nlohmann::json::object();
}
}  // namespace local_smart_clip
