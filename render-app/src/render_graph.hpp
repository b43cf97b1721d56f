#pragma once
// The pure half of a render: the filter graph text that cuts, lays out, joins, captions and
// censors the video, and the subtitle document that carries the captions and the intro title.
// Nothing here opens a file, so both are tested as text.
#include <cstdint>
#include <optional>
#include <string>

#include "video_spec.hpp"

namespace kestrova::render {

struct SourceInfo {
  // The picture as it is shown: a rotation flag of 90 or 270 degrees swaps the stored sides.
  int width = 0;
  int height = 0;
  double start_sec = 0.0;  // the container's start time; segment times count from it
  int64_t duration_ms = 0;
  bool has_audio = false;
  int audio_stream = -1;  // the container's index of the track the sound is taken from
  bool seekable = true;  // false for containers read from the start (transport streams)
  // The file ends before the data its index names (a copy or download cut short): the render
  // stops at the last frame that is there.
  bool truncated = false;
  int rotation = 0;  // clockwise degrees the decoded picture is turned before anything else
  // The demuxer the source was read with (FFmpeg's first name for it): the movie sources read
  // the file with it alone.
  std::string format_name;
};

struct GraphPlan {
  Size output;
  // Where a segment's audio comes from. The override file starts at audio_origin_ms of the source.
  enum class Audio { source, override_file, silence } audio = Audio::source;
  int64_t audio_origin_ms = 0;
  std::string subtitles_path;  // empty: no captions and no title
  std::string fonts_dir;       // empty: the system's fonts
};

// The graph's open inputs are "s<i>v" (and "s<i>a" unless the audio is silence) for segment i,
// fed by one source each; its open outputs are "vout" and "aout".
std::string build_filter_graph(const VideoSpec& spec, const SourceInfo& source, const GraphPlan& plan);

// The filter chain of one segment's layout, from a yuv420p picture of the source size to the
// output size. Labels are prefixed with the given tag.
std::string layout_chain(const Segment& segment, const SourceInfo& source, Size output, const std::string& in_label,
                         const std::string& out_label, const std::string& tag);

// The subtitle document (captions with their preset's style, the intro titles), sized to the
// output. Empty when the spec has neither. A caption's lines fit the frame's width and the room
// of its place (smaller type, then pages one after another, when they would not). Knowing the
// source, a caption shown over a segment that fits the whole picture over its blurred fill
// hangs in the band under the picture and grows downwards, never over it; without the source,
// and for the other layouts, it sits where its preset (or the track's own position) puts it.
std::string build_subtitle_document(const VideoSpec& spec, Size output);
std::string build_subtitle_document(const VideoSpec& spec, const SourceInfo& source, Size output);

// Rows of the output, from the top.
struct CaptionBand {
  int top = 0;
  int bottom = 0;
};
// The band under the picture of a segment whose layout fits the picture over a blurred fill
// (the whole picture without a layout of its own, or a "contain" layout); none for the others.
std::optional<CaptionBand> caption_band_below_picture(const Segment& segment, const SourceInfo& source, Size output);

// Where a caption preset puts the middle of its text, as fractions of the output.
struct CaptionPlacement {
  double x = 0.5;
  double y = 0.72;
};
CaptionPlacement caption_placement(const CaptionTrack& track);

// Escapes a value for a filter option inside a graph description.
std::string escape_filter_value(const std::string& value);

}  // namespace kestrova::render
