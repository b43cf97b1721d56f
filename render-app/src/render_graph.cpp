#include "render_graph.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string_view>

#include "caption_layout.hpp"

namespace kestrova::render {
namespace {

int even(double value) {
  int rounded = static_cast<int>(std::lround(value));
  rounded &= ~1;
  return std::max(rounded, 2);
}

int even_floor(double value) { return std::max(static_cast<int>(value) & ~1, 0); }

std::string number(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.6f", value);
  return buffer;
}

// A caption preset's look, in units of the output's height.
struct Preset {
  std::string_view id;
  std::string_view font;
  double size;  // fraction of the output height
  bool bold;
  bool italic;
  std::string_view primary;  // ASS &HAABBGGRR
  std::string_view outline;
  std::string_view back;
  int border_style;   // 1 outline and shadow, 3 opaque box
  double outline_px;  // at 1920 high
  double shadow_px;
  double y;
};

constexpr Preset kPresets[] = {
    {"popular-01-hook-bubble", "DejaVu Sans", 0.036, true, false, "&H00FFFFFF", "&HB0170602", "&HB0170602", 3, 14, 0,
     0.70},
    {"popular-02-singback-green", "DejaVu Sans", 0.040, true, false, "&H005EC522", "&H00100B09", "&H80000000", 1, 5, 2,
     0.72},
    {"popular-03-singback-italic", "DejaVu Sans", 0.038, true, true, "&H00FFFFFF", "&H00100B09", "&H80000000", 1, 4, 2,
     0.72},
    {"popular-04-every-hand", "DejaVu Sans", 0.040, true, false, "&H0015CCFA", "&H00100B09", "&H80000000", 1, 5, 2,
     0.75},
    {"popular-05-every-globe", "DejaVu Sans", 0.038, true, false, "&H00F8BD38", "&H00100B09", "&H80000000", 1, 5, 2,
     0.66},
};

// Caption room, as shares of the output's height: the gap between a fitted picture and the
// captions below it, and the margins kept free at the top and the bottom of the frame (where
// the players' own controls sit).
constexpr double kCaptionGapBelowPicture = 0.015;
constexpr double kCaptionTopMargin = 0.05;
constexpr double kCaptionBottomMargin = 0.06;
// The smallest a caption's type becomes to fit its room, as a share of the preset's size.
constexpr double kSmallestCaptionType = 0.6;

const Preset& preset_for(std::string_view id) {
  for (const Preset& preset : kPresets)
    if (preset.id == id) return preset;
  return kPresets[2];
}

// "#RRGGBB" as ASS's &H00BBGGRR; anything else gives the fallback.
std::string ass_color(const std::string& css, std::string_view fallback) {
  if (css.size() != 7 || css[0] != '#') return std::string(fallback);
  for (size_t i = 1; i < 7; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(css[i]))) return std::string(fallback);
  return "&H00" + css.substr(5, 2) + css.substr(3, 2) + css.substr(1, 2);
}

std::string ass_time(int64_t ms) {
  int64_t cs = ms / 10;
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld.%02lld", static_cast<long long>(cs / 360000),
                static_cast<long long>(cs / 6000 % 60), static_cast<long long>(cs / 100 % 60),
                static_cast<long long>(cs % 100));
  return buffer;
}

// Caption text carries no override blocks of its own: braces and backslashes are drawn as
// look-alikes, line breaks become ASS line breaks.
std::string ass_text(std::string_view text, bool uppercase) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '{')
      out += '(';
    else if (c == '}')
      out += ')';
    else if (c == '\\')
      out += '/';
    else if (c == '\n')
      out += "\\N";
    else if (c == '\r')
      continue;
    else if (uppercase && c >= 'a' && c <= 'z')
      out += static_cast<char>(c - 'a' + 'A');
    else
      out += c;
  }
  return out;
}

// The blurred, darkened full-frame copy behind a blur-fill layout, drawn small and scaled up.
std::string background_chain(const Layout& layout, Size output) {
  int small_w = even(output.width / 4.0), small_h = even(output.height / 4.0);
  int radius = std::clamp(layout.background_blur_px / 4, 1, std::min(small_w, small_h) / 2 - 1);
  return "scale=" + std::to_string(small_w) + ":" + std::to_string(small_h) +
         ":force_original_aspect_ratio=increase,crop=" + std::to_string(small_w) + ":" + std::to_string(small_h) +
         ",boxblur=luma_radius=" + std::to_string(radius) +
         ":luma_power=2:chroma_radius=" + std::to_string(std::max(radius / 2, 1)) + ",lutyuv=y='val*" +
         number(layout.background_brightness) + "',scale=" + std::to_string(output.width) + ":" +
         std::to_string(output.height);
}

bool covers_output(const LayoutFrame& frame) {
  return !frame.contain && frame.output.x < 1e-3 && frame.output.y < 1e-3 && frame.output.width > 0.999 &&
         frame.output.height > 0.999;
}

}  // namespace

std::string escape_filter_value(const std::string& value) {
  // First level: the option parser (\ ' : are special); second level: the graph parser, which
  // takes a quoted value literally apart from the quote itself.
  std::string level1;
  for (char c : value) {
    if (c == '\\' || c == '\'' || c == ':') level1 += '\\';
    level1 += c;
  }
  std::string out = "'";
  for (char c : level1) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += "'";
  return out;
}

namespace {

// Without a layout of its own a segment keeps the whole picture: the source fitted into the
// output over a blurred, darkened copy of itself.
Layout whole_picture_layout() {
  Layout layout;
  layout.blur_fill = true;
  LayoutFrame frame;
  frame.id = "gameplay";
  frame.contain = true;
  layout.frames.push_back(frame);
  return layout;
}

bool same_shape(const SourceInfo& source, Size output) {
  const double source_aspect = static_cast<double>(source.width) / source.height;
  const double output_aspect = static_cast<double>(output.width) / output.height;
  return std::fabs(source_aspect / output_aspect - 1.0) < 0.01;
}

std::string composed_chain(const Layout& layout, const SourceInfo& source, Size output, const std::string& in_label,
                           const std::string& out_label, const std::string& tag);

}  // namespace

std::string layout_chain(const Segment& segment, const SourceInfo& source, Size output, const std::string& in_label,
                         const std::string& out_label, const std::string& tag) {
  if (segment.has_layout) return composed_chain(segment.layout, source, output, in_label, out_label, tag);
  if (same_shape(source, output)) {
    std::string ow = std::to_string(output.width), oh = std::to_string(output.height);
    return "[" + in_label + "]scale=" + ow + ":" + oh + ":force_original_aspect_ratio=increase,crop=" + ow + ":" + oh +
           "[" + out_label + "];";
  }
  return composed_chain(whole_picture_layout(), source, output, in_label, out_label, tag);
}

namespace {

// Where one frame of a layout takes its picture from in the source and where it draws it in
// the output, in pixels.
struct FramePlacement {
  int crop_x = 0, crop_y = 0, crop_w = 2, crop_h = 2;
  int draw_x = 0, draw_y = 0, draw_w = 2, draw_h = 2;
};

FramePlacement place_frame(const LayoutFrame& frame, const SourceInfo& source, Size output) {
  // The source region in pixels.
  double sx = frame.source.x * source.width, sy = frame.source.y * source.height;
  double sw = std::max(frame.source.width * source.width, 2.0), sh = std::max(frame.source.height * source.height, 2.0);
  // The output rectangle in pixels.
  int rx = even_floor(frame.output.x * output.width), ry = even_floor(frame.output.y * output.height);
  int rw = std::min(even(frame.output.width * output.width), output.width - rx);
  int rh = std::min(even(frame.output.height * output.height), output.height - ry);
  rw = std::max(rw, 2);
  rh = std::max(rh, 2);
  FramePlacement place;
  place.draw_w = rw, place.draw_h = rh, place.draw_x = rx, place.draw_y = ry;
  if (frame.contain) {
    double scale = std::min(rw / sw, rh / sh);
    place.draw_w = even(sw * scale);
    place.draw_h = even(sh * scale);
    place.draw_x = rx + even_floor((rw - place.draw_w) / 2.0);
    place.draw_y = ry + even_floor((rh - place.draw_h) / 2.0);
  } else {
    // Cover: keep the middle of the region at the rectangle's aspect.
    double aspect = static_cast<double>(rw) / rh;
    if (sw / sh > aspect) {
      double cut = sh * aspect;
      sx += (sw - cut) / 2.0;
      sw = cut;
    } else {
      double cut = sw / aspect;
      sy += (sh - cut) / 2.0;
      sh = cut;
    }
  }
  place.crop_x = std::clamp(static_cast<int>(sx), 0, source.width - 2);
  place.crop_y = std::clamp(static_cast<int>(sy), 0, source.height - 2);
  place.crop_w = std::clamp(static_cast<int>(sw), 2, source.width - place.crop_x);
  place.crop_h = std::clamp(static_cast<int>(sh), 2, source.height - place.crop_y);
  return place;
}

// A frame's border at the output's scale: its width in pixels of a 1080-wide frame, at least one.
int border_pixels(const LayoutFrame& frame, Size output) {
  return frame.border_width > 0 ? std::max(1, static_cast<int>(std::lround(frame.border_width * output.width / 1080.0)))
                                : 0;
}

// The input split into a branch per frame ("<tag>f<i>") and, unless the first frame covers the
// output, one more drawn as the base ("<tag>base"): the blurred copy or black.
std::string split_into_branches(const Layout& layout, bool first_is_base, Size output, const std::string& in_label,
                                const std::string& tag) {
  const auto& frames = layout.frames;
  size_t branches = frames.size() + (first_is_base ? 0 : 1);
  std::string graph;
  if (branches == 1) {
    graph += "[" + in_label + "]null[" + tag + "f0];";
  } else {
    graph += "[" + in_label + "]split=" + std::to_string(branches);
    if (!first_is_base) graph += "[" + tag + "bg]";
    for (size_t i = 0; i < frames.size(); ++i) graph += "[" + tag + "f" + std::to_string(i) + "]";
    graph += ";";
  }
  if (!first_is_base) {
    std::string base = tag + "base";
    if (layout.blur_fill)
      graph += "[" + tag + "bg]" + background_chain(layout, output) + "[" + base + "];";
    else
      graph += "[" + tag + "bg]scale=" + std::to_string(output.width) + ":" + std::to_string(output.height) +
               ",drawbox=t=fill:c=black[" + base + "];";
  }
  return graph;
}

std::string composed_chain(const Layout& layout, const SourceInfo& source, Size output, const std::string& in_label,
                           const std::string& out_label, const std::string& tag) {
  const auto& frames = layout.frames;
  const bool first_is_base = !layout.blur_fill && covers_output(frames.front());
  std::string graph = split_into_branches(layout, first_is_base, output, in_label, tag);
  std::string current = tag + "base";
  for (size_t i = 0; i < frames.size(); ++i) {
    const LayoutFrame& frame = frames[i];
    FramePlacement place = place_frame(frame, source, output);
    std::string picture = tag + "p" + std::to_string(i);
    graph += "[" + tag + "f" + std::to_string(i) + "]crop=" + std::to_string(place.crop_w) + ":" +
             std::to_string(place.crop_h) + ":" + std::to_string(place.crop_x) + ":" + std::to_string(place.crop_y) +
             ",scale=" + std::to_string(place.draw_w) + ":" + std::to_string(place.draw_h);
    // A border widens the picture outwards, in white, by its width at the output's scale.
    const int border = border_pixels(frame, output);
    if (border > 0 && !(i == 0 && first_is_base)) {
      graph += ",pad=" + std::to_string(place.draw_w + 2 * border) + ":" + std::to_string(place.draw_h + 2 * border) +
               ":" + std::to_string(border) + ":" + std::to_string(border) + ":color=white";
      place.draw_x -= border;
      place.draw_y -= border;
    }
    graph += "[" + picture + "];";
    if (i == 0 && first_is_base) {
      current = picture;
      continue;
    }
    std::string next = (i + 1 == frames.size()) ? out_label : tag + "o" + std::to_string(i);
    graph += "[" + current + "][" + picture + "]overlay=x=" + std::to_string(place.draw_x) +
             ":y=" + std::to_string(place.draw_y) + ":format=yuv420[" + next + "];";
    current = next;
  }
  if (current != out_label) graph += "[" + current + "]null[" + out_label + "];";
  return graph;
}

}  // namespace

std::string build_filter_graph(const VideoSpec& spec, const SourceInfo& source, const GraphPlan& plan) {
  std::string graph;
  std::string concat_inputs;
  std::string fps = std::to_string(spec.fps);
  for (size_t i = 0; i < spec.segments.size(); ++i) {
    const Segment& segment = spec.segments[i];
    std::string n = std::to_string(i);
    double start = segment.start_ms / 1000.0, end = segment.end_ms / 1000.0;
    double duration = end - start;
    graph += "[s" + n + "v]trim=start=" + number(start + source.start_sec) + ":end=" + number(end + source.start_sec) +
             ",setpts=PTS-STARTPTS,fps=" + fps + ",format=yuv420p[s" + n + "t];";
    graph += layout_chain(segment, source, plan.output, "s" + n + "t", "s" + n + "l", "g" + n);
    graph += "[s" + n + "l]setsar=1,trim=duration=" + number(duration) + "[v" + n + "];";
    std::string audio_chain =
        "aresample=48000,aformat=sample_fmts=fltp:channel_layouts=stereo,apad,atrim=duration=" + number(duration) +
        ",asetpts=PTS-STARTPTS[a" + n + "];";
    switch (plan.audio) {
      case GraphPlan::Audio::source:
        graph += "[s" + n + "a]atrim=start=" + number(start + source.start_sec) +
                 ":end=" + number(end + source.start_sec) + ",asetpts=PTS-STARTPTS," + audio_chain;
        break;
      case GraphPlan::Audio::override_file: {
        double origin = plan.audio_origin_ms / 1000.0;
        graph += "[s" + n + "a]atrim=start=" + number(std::max(start - origin, 0.0)) +
                 ":end=" + number(std::max(end - origin, 0.0)) + ",asetpts=PTS-STARTPTS," + audio_chain;
        break;
      }
      case GraphPlan::Audio::silence: graph += "anullsrc=r=48000:cl=stereo," + audio_chain; break;
    }
    concat_inputs += "[v" + n + "][a" + n + "]";
  }
  bool overlays = !plan.subtitles_path.empty();
  bool censor = !spec.censor_windows.empty();
  graph += concat_inputs + "concat=n=" + std::to_string(spec.segments.size()) + ":v=1:a=1[vc][ac];";
  graph += "[vc]";
  if (overlays) {
    graph += "ass=filename=" + escape_filter_value(plan.subtitles_path);
    if (!plan.fonts_dir.empty()) graph += ":fontsdir=" + escape_filter_value(plan.fonts_dir);
    graph += ",";
  }
  graph += "format=yuv420p[vout];[ac]";
  if (censor) {
    // Inside a window both channels carry the tone, sample-exact; outside they carry the source.
    std::string inside;
    for (const Window& window : spec.censor_windows) {
      if (!inside.empty()) inside += "+";
      inside += "between(t\\," + number(window.start_ms / 1000.0) + "\\," + number(window.end_ms / 1000.0) + ")";
    }
    std::string tone = "0.3*sin(2*PI*960*t)";
    graph += "aeval=exprs='if(" + inside + "\\," + tone + "\\,val(0))|if(" + inside + "\\," + tone +
             "\\,val(1))':channel_layout=stereo,";
  }
  graph += "aformat=sample_fmts=fltp:sample_rates=48000:channel_layouts=stereo[aout]";
  return graph;
}

CaptionPlacement caption_placement(const CaptionTrack& track) {
  const Preset& preset = preset_for(track.preset_id);
  CaptionPlacement placement{0.5, preset.y};
  if (track.has_position_x) placement.x = track.position_x;
  if (track.has_position_y) placement.y = track.position_y;
  return placement;
}

std::optional<CaptionBand> caption_band_below_picture(const Segment& segment, const SourceInfo& source, Size output) {
  if (source.width <= 0 || source.height <= 0 || output.width <= 0 || output.height <= 0) return std::nullopt;
  Layout layout;
  if (segment.has_layout) {
    layout = segment.layout;
  } else if (!same_shape(source, output)) {
    layout = whole_picture_layout();
  } else {
    return std::nullopt;
  }
  if (!layout.blur_fill || layout.frames.empty()) return std::nullopt;
  int picture_bottom = 0;
  for (const LayoutFrame& frame : layout.frames) {
    if (!frame.contain) return std::nullopt;
    FramePlacement place = place_frame(frame, source, output);
    picture_bottom = std::max(picture_bottom, place.draw_y + place.draw_h + border_pixels(frame, output));
  }
  CaptionBand band;
  band.top = picture_bottom + static_cast<int>(std::lround(kCaptionGapBelowPicture * output.height));
  band.bottom = output.height - static_cast<int>(std::lround(kCaptionBottomMargin * output.height));
  return band;
}

namespace {

// Where the captions of a segment go and how much room they have.
struct CaptionArea {
  bool below_picture = false;  // anchored at the band's top, growing downwards
  int x = 0;
  int y = 0;  // the band's top, or the middle of the lines
  int bottom = 0;       // below the picture: the band's bottom
  int preferred_y = 0;  // below the picture: the preset's middle of the first line
  CaptionRoom room;
};

// The row the lines of a caption below the picture hang from: the first line at its preset's
// place when the lines fit there, else as high as they need, never above the band's top.
int hanging_row(const CaptionArea& area, const FittedCaption& fitted, double outline) {
  int block = 0;
  for (const CaptionPage& page : fitted.pages) {
    const int lines = static_cast<int>(std::count(page.text.begin(), page.text.end(), '\n')) + 1;
    block = std::max(block, lines_height(lines, fitted.size, outline));
  }
  const int margin = static_cast<int>(std::ceil(outline));
  const int highest = area.y + margin;
  const int lowest = std::max(highest, area.bottom - block + margin);
  return std::clamp(area.preferred_y - fitted.size / 2, highest, lowest);
}

CaptionArea caption_area(const CaptionTrack& track, const Segment* segment, const SourceInfo* source, Size output,
                         int margin, double outline) {
  CaptionArea area;
  const int width = std::max(output.width - 2 * margin - static_cast<int>(std::ceil(2 * outline)), 1);
  const bool placed_by_hand = track.has_position_x || track.has_position_y;
  std::optional<CaptionBand> band;
  if (segment && source && !placed_by_hand) band = caption_band_below_picture(*segment, *source, output);
  CaptionPlacement placement = caption_placement(track);
  if (band && band->bottom > band->top) {
    area.below_picture = true;
    area.x = output.width / 2;
    area.y = band->top;
    area.bottom = band->bottom;
    area.preferred_y = static_cast<int>(placement.y * output.height);
    area.room = {width, band->bottom - band->top};
    return area;
  }
  area.x = static_cast<int>(placement.x * output.width);
  area.y = static_cast<int>(placement.y * output.height);
  // The lines are centred on the place: the room reaches as far up as down, inside the margins.
  const int top = static_cast<int>(std::lround(kCaptionTopMargin * output.height));
  const int bottom = output.height - static_cast<int>(std::lround(kCaptionBottomMargin * output.height));
  area.room = {width, std::max(2 * std::min(area.y - top, bottom - area.y), 1)};
  return area;
}

// The segment shown at a time of the output (segments one after another), or the last.
const Segment* segment_at(const VideoSpec& spec, int64_t output_ms) {
  int64_t start = 0;
  for (const Segment& segment : spec.segments) {
    start += segment.end_ms - segment.start_ms;
    if (output_ms < start) return &segment;
  }
  return spec.segments.empty() ? nullptr : &spec.segments.back();
}

std::string subtitle_document(const VideoSpec& spec, const SourceInfo* source, Size output) {
  if (spec.captions.empty() && spec.titles.empty()) return {};
  double unit = output.height / 1920.0;  // styles are drawn for a 1920-high frame
  double width_unit = std::min(output.width, output.height) / 1080.0;
  std::string document =
      "[Script Info]\nScriptType: v4.00+\nPlayResX: " + std::to_string(output.width) +
      "\nPlayResY: " + std::to_string(output.height) +
      "\nWrapStyle: 0\nScaledBorderAndShadow: yes\nYCbCr Matrix: None\n\n[V4+ Styles]\n"
      "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
      "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, "
      "MarginR, MarginV, Encoding\n";
  int margin = static_cast<int>(output.width * 0.06);
  for (size_t t = 0; t < spec.captions.size(); ++t) {
    const Preset& preset = preset_for(spec.captions[t].preset_id);
    int size = std::max(8, static_cast<int>(std::lround(preset.size * output.height)));
    document += "Style: Caption" + std::to_string(t) + "," + std::string(preset.font) + "," + std::to_string(size) +
                "," + std::string(preset.primary) + ",&H000000FF," + std::string(preset.outline) + "," +
                std::string(preset.back) + "," + (preset.bold ? "-1" : "0") + "," + (preset.italic ? "-1" : "0") +
                ",0,0,100,100,0,0," + std::to_string(preset.border_style) + "," + number(preset.outline_px * unit) +
                "," + number(preset.shadow_px * unit) + ",5," + std::to_string(margin) + "," + std::to_string(margin) +
                ",0,1\n";
  }
  for (size_t t = 0; t < spec.titles.size(); ++t) {
    const IntroTitle& title = spec.titles[t];
    int size = std::max(8, static_cast<int>(std::lround(title.font_size * width_unit)));
    document += "Style: Title" + std::to_string(t) + "," + title.font_family + "," + std::to_string(size) + "," +
                ass_color(title.color, "&H00FFFFFF") + ",&H000000FF," + ass_color(title.stroke_color, "&H00100B09") +
                ",&H80170602,-1,0,0,0,100,100,0,0,1," + number(title.stroke_width * width_unit) + "," +
                number(4 * width_unit) + ",5," + std::to_string(margin) + "," + std::to_string(margin) + ",0,1\n";
  }
  document += "\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";
  for (size_t t = 0; t < spec.captions.size(); ++t) {
    const CaptionTrack& track = spec.captions[t];
    const Preset& preset = preset_for(track.preset_id);
    CaptionType type;
    type.size = std::max(8, static_cast<int>(std::lround(preset.size * output.height)));
    type.min_size = std::max(8, static_cast<int>(std::lround(type.size * kSmallestCaptionType)));
    type.outline = (preset.outline_px + preset.shadow_px) * unit;
    for (const CaptionItem& item : track.items) {
      const CaptionArea area = caption_area(track, segment_at(spec, item.start_ms), source, output, margin, type.outline);
      const FittedCaption fitted = fit_caption(item.text, item.start_ms, item.end_ms, type, area.room);
      // Below the picture the lines hang from a row of the band, their box or outline inside it.
      const int y = area.below_picture ? hanging_row(area, fitted, type.outline) : area.y;
      std::string override = std::string("{\\an") + (area.below_picture ? "8" : "5") + "\\pos(" +
                             std::to_string(area.x) + "," + std::to_string(y) + ")";
      if (fitted.size != type.size) override += "\\fs" + std::to_string(fitted.size);
      override += "}";
      for (const CaptionPage& page : fitted.pages) {
        document += "Dialogue: 0," + ass_time(page.start_ms) + "," + ass_time(page.end_ms) + ",Caption" +
                    std::to_string(t) + ",,0,0,0,," + override + ass_text(page.text, false) + "\n";
      }
    }
  }
  for (size_t t = 0; t < spec.titles.size(); ++t) {
    const IntroTitle& title = spec.titles[t];
    std::string pos = "{\\an5\\pos(" + std::to_string(static_cast<int>(title.x * output.width)) + "," +
                      std::to_string(static_cast<int>(title.y * output.height)) + ")}";
    document += "Dialogue: 1," + ass_time(title.start_ms) + "," + ass_time(title.end_ms) + ",Title" +
                std::to_string(t) + ",,0,0,0,," + pos + ass_text(title.text, title.uppercase) + "\n";
  }
  return document;
}

}  // namespace

std::string build_subtitle_document(const VideoSpec& spec, Size output) {
  return subtitle_document(spec, nullptr, output);
}

std::string build_subtitle_document(const VideoSpec& spec, const SourceInfo& source, Size output) {
  return subtitle_document(spec, &source, output);
}

}  // namespace kestrova::render
