#include "pipeline/documents/reframe_layout.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <span>

#include <nlohmann/json.hpp>

namespace pipeline::documents {
namespace {

using nlohmann::json;

// A number, or text that holds one in full (no surrounding spaces).
std::optional<double> number_or_numeric_text(const json& value) {
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  double parsed = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return parsed;
}

double box_value(const json& box, const char* key, double fallback) {
  auto it = box.find(key);
  if (it == box.end()) return fallback;
  return number_or_numeric_text(*it).value_or(fallback);
}

json rect(double x, double y, double width, double height) {
  return {{"x", x}, {"y", y}, {"width", width}, {"height", height}};
}

enum class Source { Gameplay, Facecam, Map };

// One row of the layout table.
struct FrameRow {
  const char* id;
  Source source;
  double x, y, width, height;
  uint8_t z_index;
  const char* mask;
  uint16_t border_radius;
  uint8_t border_width;
  const char* fit;
};

struct LayoutRows {
  const char* name;
  std::span<const FrameRow> rows;
};

constexpr FrameRow kFullscreen[] = {{"gameplay", Source::Gameplay, 0.0, 0.0, 1.0, 1.0, 1, "rect", 0, 0, "cover"}};
constexpr FrameRow kBlurred[] = {{"gameplay", Source::Gameplay, 0.04, 0.35, 0.92, 0.3, 1, "rect", 8, 0, "contain"}};
constexpr FrameRow kSmallFacecam[] = {
    {"gameplay", Source::Gameplay, 0.0, 0.0, 1.0, 1.0, 1, "rect", 0, 0, "cover"},
    {"facecam", Source::Facecam, 0.61, 0.05, 0.34, 0.145, 2, "rounded", 12, 3, "cover"}};
constexpr FrameRow kCircleFacecam[] = {
    {"gameplay", Source::Gameplay, 0.0, 0.0, 1.0, 1.0, 1, "rect", 0, 0, "cover"},
    {"facecam", Source::Facecam, 0.66, 0.05, 0.27, 0.152, 2, "circle", 999, 3, "cover"}};
constexpr FrameRow kDualFacecam[] = {
    {"gameplay", Source::Gameplay, 0.0, 0.0, 1.0, 1.0, 1, "rect", 0, 0, "cover"},
    {"facecam-left", Source::Facecam, 0.06, 0.05, 0.25, 0.141, 2, "circle", 999, 3, "cover"},
    {"facecam-right", Source::Facecam, 0.69, 0.05, 0.25, 0.141, 2, "circle", 999, 3, "cover"}};
constexpr FrameRow kHalf[] = {{"facecam", Source::Facecam, 0.0, 0.0, 1.0, 0.5, 2, "rect", 0, 0, "cover"},
                              {"gameplay", Source::Gameplay, 0.0, 0.5, 1.0, 0.5, 1, "rect", 0, 0, "cover"}};
constexpr FrameRow kSplit[] = {{"facecam", Source::Facecam, 0.0, 0.0, 1.0, 0.32, 2, "rect", 0, 0, "cover"},
                               {"gameplay", Source::Gameplay, 0.0, 0.32, 1.0, 0.68, 1, "rect", 0, 0, "cover"}};
constexpr FrameRow kBasecam[] = {{"gameplay", Source::Gameplay, 0.0, 0.0, 1.0, 0.68, 1, "rect", 0, 0, "cover"},
                                 {"facecam", Source::Facecam, 0.0, 0.68, 1.0, 0.32, 2, "rect", 0, 0, "cover"}};
constexpr FrameRow kDuoSplit[] = {{"facecam-left", Source::Facecam, 0.0, 0.0, 0.5, 0.29, 2, "rect", 0, 2, "cover"},
                                  {"facecam-right", Source::Facecam, 0.5, 0.0, 0.5, 0.29, 2, "rect", 0, 2, "cover"},
                                  {"gameplay", Source::Gameplay, 0.0, 0.29, 1.0, 0.71, 1, "rect", 0, 0, "cover"}};
constexpr FrameRow kMosaic[] = {{"facecam", Source::Facecam, 0.0, 0.0, 0.5, 0.31, 2, "rect", 0, 0, "cover"},
                                {"map", Source::Map, 0.5, 0.0, 0.5, 0.31, 2, "rect", 0, 0, "cover"},
                                {"gameplay", Source::Gameplay, 0.0, 0.31, 1.0, 0.69, 1, "rect", 0, 0, "cover"}};

// Every layout but "mosaic" may be asked for; the facecam ones need a facecam box.
constexpr LayoutRows kLayouts[] = {
    {"fullscreen", kFullscreen},
    {"blurred", kBlurred},
    {"small-facecam", kSmallFacecam},
    {"circle-facecam", kCircleFacecam},
    {"dual-facecam", kDualFacecam},
    {"half", kHalf},
    {"split", kSplit},
    {"game-ui", kSplit},
    {"basecam", kBasecam},
    {"duo-split", kDuoSplit},
    {"mosaic", kMosaic},
};

const LayoutRows& layout_named(std::string_view name) {
  for (const LayoutRows& layout : kLayouts)
    if (name == layout.name) return layout;
  return kLayouts[1];
}

std::string_view resolve_layout(std::string_view preference, bool has_facecam, bool has_map) {
  if (preference == "fullscreen" || preference == "blurred") return preference;
  for (const char* facecam_layout :
       {"half", "split", "game-ui", "basecam", "duo-split", "dual-facecam", "small-facecam", "circle-facecam"}) {
    if (preference == facecam_layout) return has_facecam ? preference : "blurred";
  }
  if (has_map && has_facecam) return "mosaic";
  return has_facecam ? "small-facecam" : "blurred";
}

}  // namespace

const json* best_visual_region(const json& clip, std::string_view kind) {
  if (!clip.is_object()) return nullptr;
  auto regions = clip.find("visual_regions");
  if (regions == clip.end() || !regions->is_object()) return nullptr;
  auto list = regions->find(std::string(kind));
  if (list == regions->end() || !list->is_array()) return nullptr;
  const json* best = nullptr;
  double best_confidence = 0;
  for (const json& region : *list) {
    if (!region.is_object()) continue;
    auto bbox = region.find("bbox");
    auto confidence = region.find("confidence");
    if (bbox == region.end() || !bbox->is_object() || confidence == region.end()) continue;
    std::optional<double> value = number_or_numeric_text(*confidence);
    if (!value || !(*value >= kMinRegionConfidence)) continue;
    if (best == nullptr || *value >= best_confidence) {
      best = &region;
      best_confidence = *value;
    }
  }
  return best;
}

std::optional<json> build_video_spec_reframe_with_layout(const json& clip, std::string_view layout) {
  const json* gameplay = best_visual_region(clip, "gameplay");
  const json* facecam = best_visual_region(clip, "facecam");
  const json* map = best_visual_region(clip, "map");
  if (gameplay == nullptr && facecam == nullptr) return std::nullopt;

  const json gameplay_box = gameplay != nullptr ? gameplay->at("bbox") : rect(0.0, 0.0, 1.0, 1.0);
  const json facecam_box = facecam != nullptr ? facecam->at("bbox") : json();
  const json map_box = map != nullptr ? map->at("bbox") : json();

  const double x = box_value(gameplay_box, "x", 0.0);
  const double y = box_value(gameplay_box, "y", 0.0);
  const double width = box_value(gameplay_box, "width", 1.0);
  const double height = box_value(gameplay_box, "height", 1.0);

  const LayoutRows& resolved = layout_named(resolve_layout(layout, facecam != nullptr, map != nullptr));
  json frames = json::array();
  for (const FrameRow& row : resolved.rows) {
    const json& source = row.source == Source::Gameplay  ? gameplay_box
                         : row.source == Source::Facecam ? facecam_box
                                                         : map_box;
    frames.push_back(styled_reframe_frame(row.id, row.id, source, rect(row.x, row.y, row.width, row.height),
                                          row.z_index, row.mask, row.border_radius, row.border_width, row.fit));
  }

  json reframe = {
      {"backgroundBlurPx", 30},
      {"backgroundBrightness", 0.42},
      // NaN (from text such as "nan") clamps to nothing: it becomes the frame's centre.
      {"focusX", std::isnan(x + width * 0.5) ? 0.5 : std::clamp(x + width * 0.5, 0.0, 1.0)},
      {"focusY", std::isnan(y + height * 0.5) ? 0.5 : std::clamp(y + height * 0.5, 0.0, 1.0)},
      {"frames", std::move(frames)},
      {"layoutPreset", resolved.name},
      {"primaryRegion", gameplay_box},
      {"strategy", std::string_view(resolved.name) == "blurred" ? "blur-fill" : "cover"},
      {"zoom", 1.0},
  };
  if (facecam != nullptr) reframe["secondaryRegion"] = facecam_box;
  return reframe;
}

namespace {

using Span = std::pair<uint64_t, uint64_t>;

std::optional<uint64_t> whole_ms(const json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_number() || !(it->get<double>() >= 0)) return std::nullopt;
  return static_cast<uint64_t>(std::llround(it->get<double>()));
}

// The spans of the facecam regions that show the chosen box, merged, in order; none when a
// region of that box names no span.
std::optional<std::vector<Span>> facecam_spans(const json& clip, const json& chosen_box) {
  std::vector<Span> spans;
  for (const json& region : clip.at("visual_regions").at("facecam")) {
    if (!region.is_object() || region.value("bbox", json()) != chosen_box) continue;
    auto confidence = region.contains("confidence") ? number_or_numeric_text(region["confidence"]) : std::nullopt;
    if (!confidence || !(*confidence >= kMinRegionConfidence)) continue;
    auto start = whole_ms(region, "source_start_ms"), end = whole_ms(region, "source_end_ms");
    if (!start || !end) return std::nullopt;
    if (*start < *end) spans.emplace_back(*start, *end);
  }
  std::sort(spans.begin(), spans.end());
  std::vector<Span> merged;
  for (const Span& span : spans) {
    if (!merged.empty() && span.first <= merged.back().second)
      merged.back().second = std::max(merged.back().second, span.second);
    else
      merged.push_back(span);
  }
  return merged;
}

json plan_entry(uint64_t from, uint64_t to, uint64_t segment_start, const std::optional<json>& reframe) {
  return {{"endMs", to - segment_start}, {"reframe", reframe ? *reframe : json()}, {"startMs", from - segment_start}};
}

}  // namespace

std::optional<json> build_video_spec_layout_plan(const json& clip, std::string_view layout, uint64_t start_ms,
                                                 uint64_t end_ms) {
  const json* facecam = best_visual_region(clip, "facecam");
  if (facecam == nullptr || !(start_ms < end_ms)) return std::nullopt;
  auto spans = facecam_spans(clip, facecam->at("bbox"));
  if (!spans || spans->empty()) return std::nullopt;
  const auto with_facecam = build_video_spec_reframe_with_layout(clip, layout);
  json without = clip;
  without["visual_regions"]["facecam"] = json::array();
  const auto without_facecam = build_video_spec_reframe_with_layout(without, layout);
  json plan = json::array();
  uint64_t at = start_ms;
  for (const auto& [from, to] : *spans) {
    const uint64_t a = std::clamp(from, start_ms, end_ms), b = std::clamp(to, start_ms, end_ms);
    if (!(a < b)) continue;
    if (at < a) plan.push_back(plan_entry(at, a, start_ms, without_facecam));
    plan.push_back(plan_entry(a, b, start_ms, with_facecam));
    at = b;
  }
  if (at < end_ms) plan.push_back(plan_entry(at, end_ms, start_ms, without_facecam));
  if (plan.size() == 1 && plan[0]["reframe"] == (with_facecam ? *with_facecam : json())) return std::nullopt;
  return plan;
}

json styled_reframe_frame(std::string_view id, std::string_view role, json source_region, json output_rect,
                          uint8_t z_index, std::string_view mask, uint16_t border_radius, uint8_t border_width,
                          std::string_view fit) {
  return {
      {"borderRadius", border_radius},
      {"borderWidth", border_width},
      {"fit", fit},
      {"id", id},
      {"mask", mask},
      {"outputRect", std::move(output_rect)},
      {"role", role},
      {"sourceRegion", std::move(source_region)},
      {"zIndex", z_index},
  };
}

}  // namespace pipeline::documents
