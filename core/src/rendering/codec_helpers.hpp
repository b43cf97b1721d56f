#pragma once
// The FFmpeg helpers the transcoding operations share: opening a decoder (in hardware when
// asked), choosing and tuning an H.264 encoder, encoding and flushing frames, and the times
// and metadata of a video stream.
#include <cstdint>
#include <string>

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

// The hardware device made for a decoder and the pixel format it offers (-1: none).
struct HardwareDecoder {
  AVBufferRef* device = nullptr;
  AVPixelFormat pixel_format = AV_PIX_FMT_NONE;
};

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
