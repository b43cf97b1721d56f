#pragma once
// The video spec as the renderer reads it: the source segments in output order, the layout of
// each segment (a segment whose reframe carries a layout plan is read as its stretches, each with
// its layout), the caption track, the intro title, the censor windows and the output size.
// Reading never touches the source; the checks against the source's length run once its
// duration is known (check_against_source).
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace kestrova::render {

// A rectangle in fractions 0..1 of a picture, origin at the top left.
struct Box {
  double x = 0.0;
  double y = 0.0;
  double width = 1.0;
  double height = 1.0;
};

// One picture of a layout: a part of the source drawn into a rectangle of the output.
struct LayoutFrame {
  std::string id;
  Box source;
  Box output;
  int z_index = 1;
  bool contain = false;  // "contain" fits the whole region; "cover" fills the rectangle
  int border_width = 0;  // pixels of a 1080-wide frame, drawn around the picture
};

struct Layout {
  bool blur_fill = false;  // draw a blurred, darkened copy of the source behind the frames
  double background_brightness = 0.42;
  int background_blur_px = 30;
  std::vector<LayoutFrame> frames;  // in drawing order (lowest z first, stable)
};

struct Segment {
  std::string id;
  int64_t start_ms = 0;  // source position
  int64_t end_ms = 0;
  std::string title;
  bool has_layout = false;
  Layout layout;
};

struct CaptionItem {
  std::string text;
  int64_t start_ms = 0;  // output timeline
  int64_t end_ms = 0;
};

struct CaptionTrack {
  std::string preset_id;
  bool has_position_x = false;
  bool has_position_y = false;
  double position_x = 0.5;
  double position_y = 0.5;
  std::vector<CaptionItem> items;
};

struct IntroTitle {
  std::string text;
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  double x = 0.5;
  double y = 0.18;
  int font_size = 76;
  bool uppercase = true;
  std::string font_family = "Impact";
  std::string color = "#FFFFFF";
  std::string stroke_color = "#090B10";
  int stroke_width = 4;
};

struct Window {
  int64_t start_ms = 0;
  int64_t end_ms = 0;
};

struct VideoSpec {
  std::vector<Segment> segments;
  std::vector<CaptionTrack> captions;  // enabled tracks with at least one item
  std::vector<IntroTitle> titles;
  std::vector<Window> censor_windows;  // output timeline, sorted, merged
  int width = 0;                       // 0: derived from the format and the source
  int height = 0;
  std::string format = "9:16";
  int fps = 30;
  int64_t source_duration_ms = -1;  // the spec's own note of the main source's length, -1 if none

  // The output length: the segments one after another.
  int64_t duration_ms() const;
};

// Reads a spec document. Fails with a message naming the first fault: not JSON, no segments,
// a segment of zero length, segments out of order or overlapping, a bad output size.
std::expected<VideoSpec, common::Error> parse_video_spec(std::string_view text);

// Checks the segments against the source's length in milliseconds.
std::expected<void, common::Error> check_against_source(const VideoSpec& spec, int64_t source_duration_ms);

// The output size: the spec's own when it names one, else the format's ratio fitted to the
// source's shorter side (at most 1080), both even.
struct Size {
  int width = 0;
  int height = 0;
};
Size output_size(const VideoSpec& spec, int source_width, int source_height);

}  // namespace kestrova::render
