#include "video_spec.hpp"
#include "common/json/json_reader.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

namespace kestrova::render {
namespace {

using nlohmann::json;

// A time in milliseconds: a JSON number taken as max(value, 0) truncated; anything else is absent.
bool read_ms(const json& object, const char* key, int64_t* out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return false;
  double value = it->get<double>();
  if (std::isnan(value) || value < 0) value = 0;
  if (value >= 9.0e15) value = 9.0e15;
  *out = static_cast<int64_t>(value);
  return true;
}

double read_number(const json& object, const char* key, double fallback) {
  auto it = object.find(key);
  if (it == object.end()) return fallback;
  if (it->is_number()) {
    double value = it->get<double>();
    return std::isfinite(value) ? value : fallback;
  }
  if (it->is_string()) {
    const std::string& text = it->get_ref<const std::string&>();
    try {
      size_t used = 0;
      double value = std::stod(text, &used);
      if (used == text.size() && std::isfinite(value)) return value;
    } catch (...) {
    }
  }
  return fallback;
}

std::string read_string(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool read_enabled(const json& object) {
  auto it = object.find("enabled");
  return it == object.end() || !it->is_boolean() || it->get<bool>();
}

std::string trimmed(std::string text) {
  const char* space = " \t\r\n";
  size_t first = text.find_first_not_of(space);
  if (first == std::string::npos) return {};
  size_t last = text.find_last_not_of(space);
  return text.substr(first, last - first + 1);
}

double clamp01(double value) { return std::clamp(value, 0.0, 1.0); }

Box read_box(const json& value) {
  Box box;
  if (!value.is_object()) return box;
  box.x = clamp01(read_number(value, "x", 0.0));
  box.y = clamp01(read_number(value, "y", 0.0));
  box.width = std::clamp(read_number(value, "width", 1.0), 0.0, 1.0 - box.x);
  box.height = std::clamp(read_number(value, "height", 1.0), 0.0, 1.0 - box.y);
  return box;
}

bool read_layout(const json& reframe, Layout* layout) {
  if (!reframe.is_object()) return false;
  auto frames = reframe.find("frames");
  if (frames == reframe.end() || !frames->is_array()) return false;
  layout->blur_fill = read_string(reframe, "strategy") == "blur-fill";
  layout->background_brightness = std::clamp(read_number(reframe, "backgroundBrightness", 0.42), 0.0, 1.0);
  layout->background_blur_px = static_cast<int>(std::clamp(read_number(reframe, "backgroundBlurPx", 30), 0.0, 200.0));
  for (const json& entry : *frames) {
    if (!entry.is_object()) continue;
    LayoutFrame frame;
    frame.id = read_string(entry, "id");
    frame.source = read_box(entry.value("sourceRegion", json()));
    frame.output = read_box(entry.value("outputRect", json()));
    frame.z_index = static_cast<int>(std::clamp(read_number(entry, "zIndex", 1), 0.0, 255.0));
    frame.contain = read_string(entry, "fit") == "contain";
    frame.border_width = static_cast<int>(std::clamp(read_number(entry, "borderWidth", 0), 0.0, 40.0));
    // A region too small to show a pixel is left out rather than failing the render.
    if (frame.source.width < 1e-4 || frame.source.height < 1e-4) continue;
    if (frame.output.width < 1e-4 || frame.output.height < 1e-4) continue;
    layout->frames.push_back(std::move(frame));
  }
  std::stable_sort(layout->frames.begin(), layout->frames.end(),
                   [](const LayoutFrame& a, const LayoutFrame& b) { return a.z_index < b.z_index; });
  return !layout->frames.empty();
}

std::string format_ms(int64_t ms) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.3f s", static_cast<double>(ms) / 1000.0);
  return buffer;
}

// The name of the i-th segment in messages: "Segment 3", "Segment 3 (intro)" once its id is known.
std::string segment_name(size_t i, const std::string& id) {
  std::string name = "Segment " + std::to_string(i + 1);
  if (!id.empty()) name += " (" + id + ")";
  return name;
}

// One segment of the main source; `previous` is the segment ahead of it, which it may neither
// precede nor overlap.
std::expected<Segment, common::Error> read_segment(const json& entry, size_t i, const Segment* previous) {
  if (!entry.is_object())
    return std::unexpected(common::Error::invalid_input(segment_name(i, "") + " is not an object"));
  std::string media = read_string(entry, "sourceMediaId");
  if (!media.empty() && media != "main")
    return std::unexpected(common::Error::invalid_input(segment_name(i, "") + " names an unknown source: " + media));
  Segment segment;
  segment.id = read_string(entry, "id");
  const std::string name = segment_name(i, segment.id);
  if (!read_ms(entry, "sourceStartMs", &segment.start_ms) || !read_ms(entry, "sourceEndMs", &segment.end_ms))
    return std::unexpected(common::Error::invalid_input(name + " has no source start and end"));
  if (segment.end_ms <= segment.start_ms)
    return std::unexpected(common::Error::invalid_input(name + " has zero length"));
  if (previous) {
    if (segment.start_ms < previous->start_ms)
      return std::unexpected(
          common::Error::invalid_input(name + " starts before the segment ahead of it: segments are out of order"));
    if (segment.start_ms < previous->end_ms)
      return std::unexpected(common::Error::invalid_input(name + " overlaps the segment ahead of it (starts at " +
                                                          format_ms(segment.start_ms) + ", before " +
                                                          format_ms(previous->end_ms) + ")"));
  }
  segment.title = read_string(entry, "title");
  auto reframe = entry.find("reframe");
  if (reframe != entry.end()) segment.has_layout = read_layout(*reframe, &segment.layout);
  return segment;
}

// A segment whose layout follows a plan (a facecam that moves during the clip) becomes its
// stretches, one after the other: each of the plan's entries {startMs, endMs, reframe} (from the
// segment's start; a null reframe: the whole picture) with its own layout, and the segment's own
// layout between and around them. An entry that is out of order, overlaps the one before it or
// reaches outside the segment refuses the spec.
std::expected<std::vector<Segment>, common::Error> planned_stretches(const json& entry, const Segment& segment,
                                                                     size_t i) {
  std::vector<Segment> stretches;
  auto reframe = entry.find("reframe");
  const json* plan = nullptr;
  if (reframe != entry.end() && reframe->is_object()) {
    auto found = reframe->find("layoutPlan");
    if (found != reframe->end() && found->is_array() && !found->empty()) plan = &*found;
  }
  if (!plan) return std::vector<Segment>{segment};
  const std::string name = segment_name(i, segment.id);
  const int64_t length = segment.end_ms - segment.start_ms;
  int64_t at = 0;
  auto add = [&](int64_t from, int64_t to, const Segment& layout_of) {
    Segment stretch = layout_of;
    stretch.id = segment.id;
    stretch.title = segment.title;
    stretch.start_ms = segment.start_ms + from;
    stretch.end_ms = segment.start_ms + to;
    stretches.push_back(std::move(stretch));
  };
  for (const json& step : *plan) {
    int64_t from = 0, to = 0;
    if (!step.is_object() || !read_ms(step, "startMs", &from) || !read_ms(step, "endMs", &to) || from >= to)
      return std::unexpected(common::Error::invalid_input(name + " has a layout plan entry without a start before its end"));
    if (from < at || to > length)
      return std::unexpected(
          common::Error::invalid_input(name + "'s layout plan is out of order or reaches outside the segment"));
    if (at < from) add(at, from, segment);
    Segment planned;
    auto layout = step.find("reframe");
    planned.has_layout = layout != step.end() && read_layout(*layout, &planned.layout);
    add(from, to, planned);
    at = to;
  }
  if (at < length) add(at, length, segment);
  return stretches;
}

std::expected<std::vector<Segment>, common::Error> read_segments(const json& document) {
  auto entries = document.find("segments");
  if (entries == document.end() || !entries->is_array() || entries->empty())
    return std::unexpected(common::Error::invalid_input("Video spec has no segments"));
  std::vector<Segment> segments;
  for (size_t i = 0; i < entries->size(); ++i) {
    auto segment = read_segment((*entries)[i], i, segments.empty() ? nullptr : &segments.back());
    if (!segment) return std::unexpected(std::move(segment.error()));
    auto stretches = planned_stretches((*entries)[i], *segment, i);
    if (!stretches) return std::unexpected(std::move(stretches.error()));
    for (Segment& stretch : *stretches) segments.push_back(std::move(stretch));
  }
  return segments;
}

// The track's position overrides, as fractions of the frame (percentages are scaled down).
void read_caption_position(const json& overrides, CaptionTrack& track) {
  auto x = overrides.find("positionX");
  auto y = overrides.find("positionY");
  if (x != overrides.end() && x->is_number()) {
    track.has_position_x = true;
    track.position_x = x->get<double>();
  }
  if (y != overrides.end() && y->is_number()) {
    track.has_position_y = true;
    track.position_y = y->get<double>();
  }
  if (track.position_x > 1.0) track.position_x /= 100.0;
  if (track.position_y > 1.0) track.position_y /= 100.0;
  track.position_x = clamp01(std::isfinite(track.position_x) ? track.position_x : 0.5);
  track.position_y = clamp01(std::isfinite(track.position_y) ? track.position_y : 0.5);
}

// An enabled caption with text and a positive length, or nothing.
std::optional<CaptionItem> read_caption_item(const json& item) {
  if (!item.is_object() || !read_enabled(item)) return std::nullopt;
  CaptionItem caption;
  caption.text = trimmed(read_string(item, "text"));
  if (caption.text.empty()) return std::nullopt;
  if (!read_ms(item, "startMs", &caption.start_ms) || !read_ms(item, "endMs", &caption.end_ms)) return std::nullopt;
  if (caption.end_ms <= caption.start_ms) return std::nullopt;
  return caption;
}

// An enabled track with at least one caption, or nothing.
std::optional<CaptionTrack> read_caption_track(const json& entry) {
  if (!entry.is_object() || !read_enabled(entry)) return std::nullopt;
  CaptionTrack track;
  track.preset_id = read_string(entry, "presetId");
  auto overrides = entry.find("overrides");
  if (overrides != entry.end() && overrides->is_object()) read_caption_position(*overrides, track);
  auto items = entry.find("items");
  if (items == entry.end() || !items->is_array()) return std::nullopt;
  for (const json& item : *items)
    if (auto caption = read_caption_item(item)) track.items.push_back(std::move(*caption));
  if (track.items.empty()) return std::nullopt;
  return track;
}

std::vector<CaptionTrack> read_caption_tracks(const json& document) {
  std::vector<CaptionTrack> tracks;
  auto captions = document.find("captions");
  if (captions == document.end() || !captions->is_array()) return tracks;
  for (const json& entry : *captions)
    if (auto track = read_caption_track(entry)) tracks.push_back(std::move(*track));
  return tracks;
}

void read_title_style(const json& style, IntroTitle& title) {
  title.font_size = static_cast<int>(std::clamp(read_number(style, "fontSize", 76), 8.0, 400.0));
  auto upper = style.find("uppercase");
  if (upper != style.end() && upper->is_boolean()) title.uppercase = upper->get<bool>();
  if (std::string family = read_string(style, "fontFamily"); !family.empty()) title.font_family = family;
  if (std::string color = read_string(style, "color"); !color.empty()) title.color = color;
  if (std::string stroke = read_string(style, "strokeColor"); !stroke.empty()) title.stroke_color = stroke;
  title.stroke_width = static_cast<int>(std::clamp(read_number(style, "strokeWidth", 4), 0.0, 40.0));
}

// An enabled intro title element with text and a positive length (2.2 s unless it ends
// itself), or nothing.
std::optional<IntroTitle> read_intro_title(const json& entry) {
  if (!entry.is_object() || read_string(entry, "type") != "intro_title" || !read_enabled(entry)) return std::nullopt;
  IntroTitle title;
  title.text = trimmed(read_string(entry, "text"));
  if (title.text.empty()) return std::nullopt;
  read_ms(entry, "startMs", &title.start_ms);
  if (!read_ms(entry, "endMs", &title.end_ms)) title.end_ms = title.start_ms + 2200;
  if (title.end_ms <= title.start_ms) return std::nullopt;
  auto position = entry.find("position");
  if (position != entry.end() && position->is_object()) {
    title.x = clamp01(read_number(*position, "x", 0.5));
    title.y = clamp01(read_number(*position, "y", 0.18));
  }
  auto style = entry.find("style");
  if (style != entry.end() && style->is_object()) read_title_style(*style, title);
  return title;
}

std::vector<IntroTitle> read_intro_titles(const json& document) {
  std::vector<IntroTitle> titles;
  auto elements = document.find("elements");
  if (elements == document.end() || !elements->is_array()) return titles;
  for (const json& entry : *elements)
    if (auto title = read_intro_title(entry)) titles.push_back(std::move(*title));
  return titles;
}

// The windows of positive length, sorted by start, overlapping and touching ones merged.
std::vector<Window> read_censor_windows(const json& entries) {
  std::vector<Window> windows;
  for (const json& entry : entries) {
    if (!entry.is_object()) continue;
    Window window;
    if (!read_ms(entry, "startMs", &window.start_ms) || !read_ms(entry, "endMs", &window.end_ms)) continue;
    if (window.end_ms > window.start_ms) windows.push_back(window);
  }
  std::sort(windows.begin(), windows.end(), [](const Window& a, const Window& b) { return a.start_ms < b.start_ms; });
  std::vector<Window> merged;
  for (const Window& window : windows) {
    if (!merged.empty() && window.start_ms <= merged.back().end_ms)
      merged.back().end_ms = std::max(merged.back().end_ms, window.end_ms);
    else
      merged.push_back(window);
  }
  return merged;
}

// The output resolution (even, 2..8192 each way), the format and the frame rate.
std::expected<void, common::Error> read_output_format(const json& document, VideoSpec& spec) {
  auto resolution = document.find("outputResolution");
  if (resolution != document.end() && !resolution->is_null()) {
    int64_t width = 0, height = 0;
    if (!resolution->is_object() || !read_ms(*resolution, "width", &width) ||
        !read_ms(*resolution, "height", &height) || width < 2 || height < 2 || width > 8192 || height > 8192)
      return std::unexpected(common::Error::invalid_input("Video spec has an invalid output resolution"));
    spec.width = static_cast<int>(width) & ~1;
    spec.height = static_cast<int>(height) & ~1;
  }
  if (std::string format = read_string(document, "format"); !format.empty()) spec.format = format;
  if (int64_t fps = 0; read_ms(document, "fps", &fps) && fps >= 1 && fps <= 120) spec.fps = static_cast<int>(fps);
  return {};
}

// The spec's own note of the main source's length, rounded up to a millisecond.
void read_source_duration(const json& document, VideoSpec& spec) {
  auto media = document.find("sourceMedia");
  if (media == document.end() || !media->is_array()) return;
  for (const json& entry : *media) {
    if (!entry.is_object() || read_string(entry, "id") != "main") continue;
    auto duration = entry.find("durationMs");
    if (duration != entry.end() && duration->is_number()) {
      double value = duration->get<double>();
      if (std::isfinite(value) && value > 0 && value < 9.0e15)
        spec.source_duration_ms = static_cast<int64_t>(std::ceil(value));
    }
  }
}

}  // namespace

int64_t VideoSpec::duration_ms() const {
  int64_t total = 0;
  for (const Segment& segment : segments) total += segment.end_ms - segment.start_ms;
  return total;
}

std::expected<VideoSpec, common::Error> parse_video_spec(std::string_view text) {
  if (common::json::nests_too_deep(text))
    return std::unexpected(common::Error::invalid_input("Video spec nests deeper than " +
                                                        std::to_string(common::json::kMaxDepth) + " levels"));
  json document = common::json::parse_or_discarded<json>(text);
  if (document.is_discarded() || !document.is_object())
    return std::unexpected(common::Error::invalid_input("Video spec is not a JSON object"));
  VideoSpec spec;
  auto segments = read_segments(document);
  if (!segments) return std::unexpected(std::move(segments.error()));
  spec.segments = std::move(*segments);
  spec.captions = read_caption_tracks(document);
  spec.titles = read_intro_titles(document);
  if (auto windows = document.find("audioCensorWindows"); windows != document.end() && windows->is_array())
    spec.censor_windows = read_censor_windows(*windows);
  if (auto read = read_output_format(document, spec); !read) return std::unexpected(std::move(read.error()));
  read_source_duration(document, spec);
  return spec;
}

std::expected<void, common::Error> check_against_source(const VideoSpec& spec, int64_t source_duration_ms) {
  // Container durations round to the stream's time base; a frame's worth of slack is allowed.
  constexpr int64_t kSlackMs = 50;
  for (size_t i = 0; i < spec.segments.size(); ++i) {
    const Segment& segment = spec.segments[i];
    if (segment.end_ms > source_duration_ms + kSlackMs) {
      return std::unexpected(common::Error::invalid_input(segment_name(i, segment.id) + " ends at " +
                                                          format_ms(segment.end_ms) + ", past the end of the source (" +
                                                          format_ms(source_duration_ms) + ")"));
    }
  }
  return {};
}

Size output_size(const VideoSpec& spec, int source_width, int source_height) {
  if (spec.width > 0 && spec.height > 0) return {spec.width, spec.height};
  int ratio_w = 9, ratio_h = 16;
  if (spec.format == "16:9")
    ratio_w = 16, ratio_h = 9;
  else if (spec.format == "1:1")
    ratio_w = 1, ratio_h = 1;
  else if (spec.format == "4:5")
    ratio_w = 4, ratio_h = 5;
  else if (spec.format == "original" && source_width >= 2 && source_height >= 2)
    return {source_width & ~1, source_height & ~1};
  int short_side = std::min(source_width, source_height);
  if (short_side < 2) short_side = 1080;
  short_side = std::min(short_side, 1080);
  double scale = static_cast<double>(short_side) / std::min(ratio_w, ratio_h);
  return {static_cast<int>(scale * ratio_w) & ~1, static_cast<int>(scale * ratio_h) & ~1};
}

}  // namespace kestrova::render
