#pragma once
// Where things are in the picture: the normalized box ({x, y, width, height} in fractions of
// the full frame, 6 decimals), its conversion from pixel or loose boxes, the precision region
// of a refined clip, intersection over union, the lookup of layout values under their
// alternative keys, and a clip's `visual_regions` object built from its highlight and events.
// Nothing here fails: an unusable box or region is dropped. Pure functions.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace smart_clip::understanding {

using FrameSize = std::pair<uint32_t, uint32_t>;  // width, height in pixels

std::optional<nlohmann::json> normalize_bbox(const nlohmann::json& value);
std::optional<nlohmann::json> normalize_source_bbox(const nlohmann::json& value, std::optional<FrameSize> frame);
// 0 or 1 regions {bbox, confidence >= 0.7, evidence, source_start_ms, source_end_ms}.
std::vector<nlohmann::json> normalize_single_region(const nlohmann::json& value, uint64_t clip_start_ms,
                                                    uint64_t clip_end_ms);
double visual_region_iou(const nlohmann::json& a, const nlohmann::json& b);
// A copy of the value under the first of `keys` that is present and not null; null otherwise.
nlohmann::json precision_layout_value(const nlohmann::json& layout, const std::vector<const char*>& keys);

inline const std::vector<const char*> kFacecamLayoutKeys = {"facecam", "face_cam", "webcam"};
inline const std::vector<const char*> kGameplayLayoutKeys = {"gameplay", "gameplay_region", "game_viewport"};
inline const std::vector<const char*> kTargetLayoutKeys = {"targets", "target", "target_roi"};

nlohmann::json normalize_clip_visual_regions(const nlohmann::json& highlight, const std::vector<nlohmann::json>& events,
                                             std::optional<FrameSize> frame, double start_sec, double end_sec);

}  // namespace smart_clip::understanding
