#pragma once
// Reframe layouts: how the renderer composes an output frame (of the specification's format,
// by default 9:16) from parts of the source picture. The gameplay, facecam and minimap regions
// that clip understanding recorded for a clip, and the project's layout preference, give the
// segment's "reframe" object: the frames to draw, each a source region drawn into a rectangle
// of the output with its mask, border and stacking order. Pure functions over JSON values.
//
//   if (auto reframe = pipeline_documents::build_video_spec_reframe_with_layout(clip, prefs.reframeLayout))
//     segment["reframe"] = *reframe;
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace pipeline::documents {

// Regions below this confidence are not trusted.
inline constexpr double kMinRegionConfidence = 0.7;

// The most trusted region of `kind` ("gameplay", "facecam", "map") of the clip record: the
// qualifying record (an object "bbox", a confidence of at least 0.7 given as a number or as
// text holding one) with the highest confidence, the last of equals; none without one.
const nlohmann::json* best_visual_region(const nlohmann::json& clip, std::string_view kind);

// The reframe object of a clip under the layout preference (compared exactly; unknown names
// resolve like "auto"); none when the clip has neither a gameplay nor a facecam region.
std::optional<nlohmann::json> build_video_spec_reframe_with_layout(const nlohmann::json& clip, std::string_view layout);

// Where a facecam moves during a clip (its regions carry the spans of the clip, in source
// milliseconds, in which the samples show it), the segment [start_ms, end_ms) follows it: the
// plan lists the segment's stretches in order, each {"startMs", "endMs"} in milliseconds from
// the segment's start with the "reframe" of that stretch, the clip's own where the facecam is
// seen and the one of the clip without its facecam elsewhere (null, the whole picture, when
// that has none). None when the facecam is seen over the whole segment, or its regions name
// no spans.
std::optional<nlohmann::json> build_video_spec_layout_plan(const nlohmann::json& clip, std::string_view layout,
                                                           uint64_t start_ms, uint64_t end_ms);

// One frame object with its nine keys.
nlohmann::json styled_reframe_frame(std::string_view id, std::string_view role, nlohmann::json source_region,
                                    nlohmann::json output_rect, uint8_t z_index, std::string_view mask,
                                    uint16_t border_radius, uint8_t border_width, std::string_view fit);

}  // namespace pipeline::documents
