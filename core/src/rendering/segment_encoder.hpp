#pragma once
// The segment video encoder: turns a stretch of a source video into a silent H.264 MP4
// at a constant frame rate, with the FFmpeg helpers the transcoding operations share.
#include <cstdint>
#include <string>
#include <variant>

#include "kestrova_core.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libavutil/rational.h>
}

struct AVBufferRef;
struct AVDictionary;
struct AVCodec;
struct AVCodecContext;
struct AVCodecParameters;
struct AVFormatContext;
struct AVFrame;
struct AVStream;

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

// The hardware device made for a decoder and the pixel format it offers (-1: none).
struct HardwareDecoder {
  AVBufferRef* device = nullptr;
  AVPixelFormat pixel_format = AV_PIX_FMT_NONE;
};

int32_t transcode_segment_video_only(const SegmentJob& job, SegmentResult* result);

// Opens a decoder context (thread_count 0 = automatic). With hardware asked for, the
// preferred device type and then VideoToolbox are tried; a hardware open that fails is
// redone in software.
int open_decoder_context(AVCodecContext** out, const AVCodec* decoder, const AVCodecParameters* parameters,
                         int thread_count, bool hardware, HardwareDecoder* hw, int extra_hw_frames,
                         int preferred_device_type);
void release_hardware_decoder(HardwareDecoder& hw);
bool prime_hardware_decoder_frames(AVFormatContext* input, int stream_index, AVCodecContext* decoder);
bool codec_supports_pixel_format(const AVCodec* encoder, AVPixelFormat format);
int ensure_software_frame(AVFrame* frame, AVFrame* scratch);
const AVCodec* find_h264_encoder();
// Preview tuning of an H.264 encoder: for libx264 the options "ultrafast", 2 threads, crf 28
// and an 800k maximum rate with a 1600k buffer; any other encoder gets 800,000 bits per
// second with the same maximum rate and buffer.
void apply_preview_tuning(AVCodecContext* encoder, const std::string& encoder_name, AVDictionary** options);
int encode_filtered_frame(AVFrame* frame, AVCodecContext* encoder, AVFormatContext* output, int64_t frame_index);
int flush_encoder(AVCodecContext* encoder, AVFormatContext* output);
AVRational resolve_time_base(AVStream* const* streams, int stream_index, const AVCodecContext* decoder);
void copy_video_stream_metadata(const AVStream* source, AVStream* output);
double estimate_duration_sec(int64_t container_duration, const AVStream* stream);
std::string ffmpeg_err_str(int code);
// The decoded frame's source time in seconds (best-effort, else presentation timestamp,
// minus the stream start), at least 0; 0 without a timestamp.
double frame_time_sec(const AVFrame* frame, const AVStream* stream);

}  // namespace kestrova
