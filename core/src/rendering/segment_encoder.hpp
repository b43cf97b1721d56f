#pragma once
// The segment video encoder: turns a stretch of a source video into a silent H.264 MP4
// at a constant frame rate. The FFmpeg helpers the transcoding operations share are in
// codec_helpers.hpp, which this header includes for them.
#include <cstdint>
#include <string>
#include <variant>

#include "kestrova_core.h"
#include "rendering/codec_helpers.hpp"

namespace kestrova {

// The stretch a segment covers: output frames [first, end) at the job's rate, counted from
// the source's start, or source seconds [start, end), which fill ceil(rate * (end - start))
// frames (at least one; none when end is not above start).
struct FrameRange {
  int64_t first = 0;
  int64_t end = 0;
};
struct TimeRange {
  double start = 0;
  double end = 0;
};
using SegmentRange = std::variant<FrameRange, TimeRange>;

// The output size: the short side scaled to `pixels` (the other side keeping the aspect
// ratio), the source's own size made even, or exactly width x height made even (at least 2).
struct ShortSide {
  int32_t pixels = 480;
};
struct SourceSize {};
struct ExactSize {
  int32_t width = 0;
  int32_t height = 0;
};
using SegmentSize = std::variant<ShortSide, SourceSize, ExactSize>;

struct SegmentJob {
  std::string input_path;
  std::string output_path;
  double fps = 0;
  SegmentRange range = FrameRange{};
  SegmentSize size = ShortSide{};
  bool hardware_decode = false;
  const int32_t* cancel = nullptr;
  const char* encoder_name = nullptr;  // null: find_h264_encoder
  bool export_quality = false;
  bool hardware_frames = false;
  bool require_hardware_frames = false;
  kt_progress_fn progress = nullptr;
  void* progress_context = nullptr;
  double progress_base = 0;
  double progress_span = 1;
  int32_t fps_num = 0;
  int32_t fps_den = 0;
  // Lets the decoder skip frames that lie before the next slot (never selected), so that a
  // low output rate or a start after the key frame decodes less; the output is the same.
  bool skip_unused = true;
  // FFmpeg decoding threads (0 = automatic).
  int32_t decoder_threads = 1;
  // With export tuning: the index at the front of the file. Off for a scratch file that
  // is muxed again.
  bool faststart = true;
};

struct SegmentResult {
  int32_t status = 0;
  int64_t frames_written = 0;
  bool completed = false;
  bool output_started = false;
  bool used_hardware_frames = false;
  bool used_hardware_scale = false;
};

int32_t transcode_segment_video_only(const SegmentJob& job, SegmentResult* result);

}  // namespace kestrova
