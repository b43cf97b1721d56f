#include "smart_clip/understanding/visual_regions.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "common/text/text.hpp"
#include "smart_clip/numeric.hpp"
#include "smart_clip/understanding/clip_understanding.hpp"

namespace smart_clip::understanding {

using nlohmann::json;

namespace {

struct Box {
  double x = 0, y = 0, width = 0, height = 0;
};

// The four numbers of a box object, as given.
std::optional<Box> box_numbers(const json& value) {
  if (!value.is_object()) return std::nullopt;
  Box b;
  for (auto [key, slot] : {std::pair{"x", &b.x}, {"y", &b.y}, {"width", &b.width}, {"height", &b.height}}) {
    auto it = value.find(key);
    if (it == value.end() || !it->is_number()) return std::nullopt;
    *slot = it->get<double>();
  }
  return b;
}

double clamp_unit(double v) { return std::isnan(v) ? 0 : std::clamp(v, 0.0, 1.0); }

json box_json(const Box& b) {
  return json{{"x", round_to(b.x, 6)},
              {"y", round_to(b.y, 6)},
              {"width", round_to(b.width, 6)},
              {"height", round_to(b.height, 6)}};
}

bool is_pixel_unit(const json& box) {
  auto it = box.find("unit");
  if (it == box.end() || !it->is_string()) return false;
  std::string unit = common::text::to_lower_ascii(it->get<std::string>());
  return unit == "px" || unit == "pixel" || unit == "pixels";
}

uint64_t ms_of(const json& item, const char* key, double fallback_sec) {
  auto seconds = json_number_at(item, key);
  return seconds_to_ms(seconds ? *seconds : fallback_sec);
}

}  // namespace

std::optional<json> normalize_bbox(const json& value) {
  auto b = box_numbers(value);
  if (!b) return std::nullopt;
  Box out;
  out.x = clamp_unit(b->x);
  out.y = clamp_unit(b->y);
  out.width = std::isnan(b->width) ? 0 : std::clamp(b->width, 0.0, 1.0 - out.x);
  out.height = std::isnan(b->height) ? 0 : std::clamp(b->height, 0.0, 1.0 - out.y);
  if (out.width <= 0 || out.height <= 0) return std::nullopt;
  return box_json(out);
}

std::optional<json> normalize_source_bbox(const json& value, std::optional<FrameSize> frame) {
  const json& box = value.is_object() && value.contains("bbox") && value["bbox"].is_object() ? value["bbox"] : value;
  auto b = box_numbers(box);
  if (!b || !(b->width > 0) || !(b->height > 0)) return std::nullopt;
  if (is_pixel_unit(box)) {
    // A frame of zero size cannot place a pixel box.
    if (!frame || frame->first == 0 || frame->second == 0) return std::nullopt;
    b->x /= frame->first;
    b->width /= frame->first;
    b->y /= frame->second;
    b->height /= frame->second;
  }
  Box out;
  out.x = clamp_unit(b->x);
  out.y = clamp_unit(b->y);
  out.width = std::min(b->width, 1.0 - out.x);
  out.height = std::min(b->height, 1.0 - out.y);
  return box_json(out);
}

std::vector<json> normalize_single_region(const json& value, uint64_t clip_start_ms, uint64_t clip_end_ms) {
  if (!value.is_object()) return {};
  auto bbox = value.contains("bbox") ? normalize_bbox(value["bbox"]) : std::nullopt;
  double confidence = json_number_at(value, "confidence").value_or(0);
  confidence = round_to(clamp_unit(confidence), 4);
  if (!bbox || !(confidence >= 0.7)) return {};
  auto evidence = value.find("evidence");
  return {json{{"bbox", *bbox},
               {"confidence", confidence},
               {"evidence", evidence != value.end() && evidence->is_string() ? *evidence : json("")},
               {"source_start_ms", clip_start_ms},
               {"source_end_ms", clip_end_ms}}};
}

double visual_region_iou(const json& a, const json& b) {
  if (!a.is_object() || !b.is_object() || !a.contains("bbox") || !b.contains("bbox")) return 0;
  auto p = box_numbers(a["bbox"]);
  auto q = box_numbers(b["bbox"]);
  if (!p || !q) return 0;
  double w = std::min(p->x + p->width, q->x + q->width) - std::max(p->x, q->x);
  double h = std::min(p->y + p->height, q->y + q->height) - std::max(p->y, q->y);
  if (!(w > 0)) w = 0;
  if (!(h > 0)) h = 0;
  double intersection = w * h;
  double uni = p->width * p->height + q->width * q->height - intersection;
  if (!(uni > 0)) return 0;
  return intersection / uni;
}

json precision_layout_value(const json& layout, const std::vector<const char*>& keys) {
  if (!layout.is_object()) return nullptr;
  for (const char* key : keys) {
    auto it = layout.find(key);
    if (it != layout.end() && !it->is_null()) return *it;
  }
  return nullptr;
}

json normalize_clip_visual_regions(const json& highlight, const std::vector<json>& events,
                                   std::optional<FrameSize> frame, double start_sec, double end_sec) {
  std::map<std::string, json> kinds;
  const json* source = nullptr;
  if (highlight.is_object()) {
    if (highlight.contains("visual_regions"))
      source = &highlight["visual_regions"];
    else if (highlight.contains("regions"))
      source = &highlight["regions"];
  }
  auto push = [&](const char* kind, json region) {
    auto& list = kinds[kind];
    if (list.is_null()) list = json::array();
    list.push_back(std::move(region));
  };
  if (source && source->is_object()) {
    for (const char* kind : {"facecam", "gameplay", "target"}) {
      auto it = source->find(kind);
      if (it == source->end()) continue;
      std::vector<json> items = it->is_array() ? std::vector<json>(it->begin(), it->end()) : std::vector<json>{*it};
      for (const json& item : items) {
        auto box = normalize_source_bbox(item, frame);
        if (!box) continue;
        auto confidence = item.is_object() ? item.find("confidence") : item.end();
        push(kind, json{{"source_start_ms", ms_of(item, "start_sec", start_sec)},
                        {"source_end_ms", ms_of(item, "end_sec", end_sec)},
                        {"bbox", *box},
                        {"confidence", item.is_object() && confidence != item.end() ? *confidence : json(nullptr)}});
      }
    }
  }
  for (const json& event : events) {
    if (!event.is_object() || !event.contains("bbox")) continue;
    auto box = normalize_source_bbox(event["bbox"], frame);
    if (!box) continue;
    auto copy = [&](const char* key) { return event.contains(key) ? event[key] : json(nullptr); };
    push("target", json{{"source_start_ms", copy("source_start_ms")},
                        {"source_end_ms", copy("source_end_ms")},
                        {"confidence", copy("confidence")},
                        {"event_id", copy("event_id")},
                        {"bbox", *box}});
  }
  json out = json::object();
  for (auto& [kind, list] : kinds) out[kind] = std::move(list);
  return out;
}

}  // namespace smart_clip::understanding
