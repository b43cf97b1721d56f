/*
 * Wraps FFmpeg calls for both ends of a transcode, keeping its state in the caller's contexts
 * rather than in globals. A decoder is opened first, on a hardware device if one can be made, and
 * may then be primed so that its hardware frame pool is known before the real decoding. Decoded
 * frames can be brought into system memory, then go to the encoder one by one, and the packets
 * that come out are written to output stream 0. After the last frame the encoder must be flushed,
 * or the packets it still holds are lost. The remaining functions derive times and copy stream
 * properties.
 */
#include "rendering/codec_helpers.hpp"

#include <chrono>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include "api_support.hpp"
#include "ffmpeg_util.hpp"

namespace kestrova {
namespace {

using namespace internal;

// FFmpeg calls this back to settle the output format, with a list ended by AV_PIX_FMT_NONE. The
// HardwareDecoder comes through the context's opaque pointer, so it must outlive the context. If
// its format is not offered, the decoder's first choice is taken.
AVPixelFormat select_hw_format(AVCodecContext* context, const AVPixelFormat* formats) {
  auto* hw = static_cast<HardwareDecoder*>(context->opaque);
  for (const AVPixelFormat* p = formats; *p != AV_PIX_FMT_NONE; ++p) {
    if (hw && *p == hw->pixel_format) return *p;
  }
  return formats[0];
}

int alloc_context(AVCodecContext** out, const AVCodec* decoder, const AVCodecParameters* parameters, int thread_count) {
  AVCodecContext* context = avcodec_alloc_context3(decoder);
  if (!context) return AVERROR(ENOMEM);
  int rc = avcodec_parameters_to_context(context, parameters);
  if (rc < 0) {
    avcodec_free_context(&context);
    return rc;
  }
  context->thread_count = thread_count;
  context->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
  // Allows decoding shortcuts that do not strictly follow the codec's specification, trading
  // exactness for speed.
  context->flags2 |= AV_CODEC_FLAG2_FAST;
  *out = context;
  return 0;
}

}  // namespace

std::string ffmpeg_err_str(int code) { return ffmpeg_error_text(code); }

double frame_time_sec(const AVFrame* frame, const AVStream* stream) {
  int64_t ts = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
  if (ts == AV_NOPTS_VALUE) return 0;
  int64_t start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
  double t = static_cast<double>(ts - start) * av_q2d(stream->time_base);
  return t > 0 ? t : 0;
}

void release_hardware_decoder(HardwareDecoder& hw) {
  av_buffer_unref(&hw.device);
  hw.pixel_format = AV_PIX_FMT_NONE;
}

int open_decoder_context(AVCodecContext** out, const AVCodec* decoder, const AVCodecParameters* parameters,
                         int thread_count, bool hardware, HardwareDecoder* hw, int extra_hw_frames,
                         int preferred_device_type) {
  *out = nullptr;
  if (!decoder || !parameters) return AVERROR(EINVAL);
  AVCodecContext* context = nullptr;
  int rc = alloc_context(&context, decoder, parameters, thread_count);
  if (rc < 0) return rc;
  if (hardware && hw) {
    AVHWDeviceType types[2] = {static_cast<AVHWDeviceType>(preferred_device_type), AV_HWDEVICE_TYPE_VIDEOTOOLBOX};
    // The preferred type goes first, and the loop stops once a device exists. VideoToolbox is
    // skipped on the second pass if it was already the preferred type.
    for (int t = 0; t < 2 && !hw->device; ++t) {
      AVHWDeviceType type = types[t];
      if (type == AV_HWDEVICE_TYPE_NONE || (t == 1 && types[0] == type)) continue;
      for (int i = 0;; ++i) {
        const AVCodecHWConfig* config = avcodec_get_hw_config(decoder, i);
        if (!config) break;
        // Only configurations that work from a device context alone fit, since no frames context
        // is supplied here.
        if (!(config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX) || config->device_type != type) continue;
        AVBufferRef* device = nullptr;
        if (av_hwdevice_ctx_create(&device, type, nullptr, nullptr, 0) < 0) continue;
        hw->device = device;
        hw->pixel_format = config->pix_fmt;
        // The context gets its own reference, so releasing the HardwareDecoder later does not pull
        // the device from under an open decoder.
        context->hw_device_ctx = av_buffer_ref(device);
        context->extra_hw_frames = extra_hw_frames;
        context->opaque = hw;
        context->get_format = select_hw_format;
        log_native_event("transcode_hw_decode", av_hwdevice_get_type_name(type));
        break;
      }
    }
  }
  rc = avcodec_open2(context, decoder, nullptr);
  // The retry builds a new context because the failed one carries the device and the format
  // callback; the new one has neither, so it decodes in software.
  if (rc < 0 && hw && hw->device) {
    avcodec_free_context(&context);
    release_hardware_decoder(*hw);
    log_native_event("transcode_hw_decode", "fallback to software");
    rc = alloc_context(&context, decoder, parameters, thread_count);
    if (rc < 0) return rc;
    rc = avcodec_open2(context, decoder, nullptr);
  }
  if (rc < 0) {
    avcodec_free_context(&context);
    return rc;
  }
  *out = context;
  return 0;
}

// Decodes packets until a frame reveals its hardware frames context, and stores that on the
// decoder. The input is left past the packets read here, so a caller that needs them must seek
// back.
bool prime_hardware_decoder_frames(AVFormatContext* input, int stream_index, AVCodecContext* decoder) {
  if (decoder->hw_frames_ctx) return true;
  PacketPtr packet(av_packet_alloc());
  FramePtr frame(av_frame_alloc());
  if (!packet || !frame) return false;
  bool found = false, failed = false;
  // The limit counts packets of every stream, not just the chosen one.
  for (int read = 0; read < 2048 && !found && !failed; ++read) {
    if (av_read_frame(input, packet.get()) < 0) break;
    if (packet->stream_index == stream_index) {
      int rc = avcodec_send_packet(decoder, packet.get());
      if (rc < 0 && rc != AVERROR(EAGAIN) && rc != AVERROR_EOF) failed = true;
      while (!failed && !found) {
        rc = avcodec_receive_frame(decoder, frame.get());
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
        if (rc < 0) {
          failed = true;
          break;
        }
        if (frame->hw_frames_ctx) {
          // A separate reference is needed because the frame is unreferenced just below.
          decoder->hw_frames_ctx = av_buffer_ref(frame->hw_frames_ctx);
          found = true;
        }
        av_frame_unref(frame.get());
      }
    }
    av_packet_unref(packet.get());
  }
  // Drops pictures and references left from priming, so later decoding does not mix with them.
  avcodec_flush_buffers(decoder);
  return found;
}

bool codec_supports_pixel_format(const AVCodec* encoder, AVPixelFormat format) {
  if (!encoder || !encoder->pix_fmts) return false;
  for (const AVPixelFormat* p = encoder->pix_fmts; *p != AV_PIX_FMT_NONE; ++p) {
    if (*p == format) return true;
  }
  return false;
}

// On success the frame itself holds the software picture and scratch is empty again. A frame that
// is not in a hardware format is left untouched.
int ensure_software_frame(AVFrame* frame, AVFrame* scratch) {
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
  if (!desc || !(desc->flags & AV_PIX_FMT_FLAG_HWACCEL)) return 0;
  av_frame_unref(scratch);
  int rc = av_hwframe_transfer_data(scratch, frame, 0);
  if (rc < 0) return rc;
  // The transfer moves only picture data; timestamps and other properties have to be copied
  // separately.
  rc = av_frame_copy_props(scratch, frame);
  if (rc < 0) return rc;
  av_frame_unref(frame);
  av_frame_move_ref(frame, scratch);
  return 0;
}

void apply_preview_tuning(AVCodecContext* encoder, const std::string& encoder_name, AVDictionary** options) {
  if (encoder_name == "libx264") {
    av_dict_set(options, "preset", "ultrafast", 0);
    av_dict_set(options, "threads", "2", 0);
    av_dict_set(options, "crf", "28", 0);
    av_dict_set(options, "maxrate", "800k", 0);
    // The buffer holds two seconds at the maximum rate: 1600k / 800k = 2.
    av_dict_set(options, "bufsize", "1600k", 0);
  } else {
    encoder->bit_rate = 800000;
    encoder->rc_max_rate = 800000;
    encoder->rc_buffer_size = 1600000;
  }
}

const AVCodec* find_h264_encoder() {
  if (const AVCodec* x264 = avcodec_find_encoder_by_name("libx264")) return x264;
  if (const AVCodec* mf = avcodec_find_encoder_by_name("h264_mf")) return mf;
  return avcodec_find_encoder(AV_CODEC_ID_H264);
}

namespace {

int drain_packets(AVCodecContext* encoder, AVFormatContext* output) {
  PacketPtr packet(av_packet_alloc());
  if (!packet) return AVERROR(ENOMEM);
  for (;;) {
    int rc = avcodec_receive_packet(encoder, packet.get());
    // Neither code is a failure: the encoder either wants another frame or has been fully drained.
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return 0;
    if (rc < 0) return rc;
    // With an encoder time base of 1/30 and a stream time base of 1/15360, a pts of 30 becomes
    // 15360, still one second.
    av_packet_rescale_ts(packet.get(), encoder->time_base, output->streams[0]->time_base);
    packet->stream_index = 0;
    // This call takes over the packet's reference and leaves it blank, so the loop can reuse it
    // without unreferencing.
    rc = av_interleaved_write_frame(output, packet.get());
    if (rc < 0) return rc;
  }
}

}  // namespace

int encode_filtered_frame(AVFrame* frame, AVCodecContext* encoder, AVFormatContext* output, int64_t frame_index) {
  // The index counts in units of the encoder's time base: at 1/25, index 50 is shown at 2 s.
  frame->pts = frame_index;
  // Clears the type inherited from the source picture, so the encoder picks its own frame types.
  frame->pict_type = AV_PICTURE_TYPE_NONE;
  int rc = avcodec_send_frame(encoder, frame);
  if (rc < 0 && rc != AVERROR(EAGAIN)) return rc;
  return drain_packets(encoder, output);
}

int flush_encoder(AVCodecContext* encoder, AVFormatContext* output) {
  // A null frame starts draining. AVERROR_EOF means draining had already begun, so a repeated
  // flush is accepted.
  int rc = avcodec_send_frame(encoder, nullptr);
  if (rc < 0 && rc != AVERROR_EOF) return rc;
  return drain_packets(encoder, output);
}

AVRational resolve_time_base(AVStream* const* streams, int stream_index, const AVCodecContext* decoder) {
  const AVStream* stream = streams[stream_index];
  auto valid = [](AVRational q) { return q.num > 0 && q.den > 0; };
  if (valid(stream->time_base)) return stream->time_base;
  // Without a usable time base, one frame's duration serves instead: 30000/1001 frames per second
  // gives 1001/30000.
  if (valid(stream->avg_frame_rate)) return av_inv_q(stream->avg_frame_rate);
  if (valid(stream->r_frame_rate)) return av_inv_q(stream->r_frame_rate);
  if (decoder && valid(decoder->framerate)) return av_inv_q(decoder->framerate);
  if (decoder && valid(decoder->time_base)) return decoder->time_base;
  return AVRational{1, 25};
}

void copy_video_stream_metadata(const AVStream* source, AVStream* output) {
  output->sample_aspect_ratio = source->sample_aspect_ratio;
  output->avg_frame_rate = source->avg_frame_rate;
  output->r_frame_rate = source->r_frame_rate;
  output->disposition = source->disposition;
  av_dict_copy(&output->metadata, source->metadata, 0);
  for (AVPacketSideDataType type :
       {AV_PKT_DATA_DISPLAYMATRIX, AV_PKT_DATA_MASTERING_DISPLAY_METADATA, AV_PKT_DATA_CONTENT_LIGHT_LEVEL}) {
    size_t size = 0;
    const uint8_t* data = av_stream_get_side_data(source, type, &size);
    if (!data || size == 0) continue;
    // The output stream owns this new buffer, so the data does not depend on the source staying
    // open.
    uint8_t* copy = av_stream_new_side_data(output, type, size);  // replaces an existing entry
    if (copy) std::memcpy(copy, data, size);
  }
}

// Takes the first known source: container duration in microseconds (12500000 gives 12.5 s), stream
// duration in its time base (900000 at 1/90000 gives 10 s), then frame count over average rate
// (300 at 30 gives 10 s). A result of 0 means unknown.
double estimate_duration_sec(int64_t container_duration, const AVStream* stream) {
  if (container_duration > 0 && container_duration != AV_NOPTS_VALUE) {
    return static_cast<double>(container_duration) / AV_TIME_BASE;
  }
  if (stream && stream->duration > 0 && stream->duration != AV_NOPTS_VALUE && stream->time_base.num > 0 &&
      stream->time_base.den > 0) {
    return static_cast<double>(stream->duration) * av_q2d(stream->time_base);
  }
  if (stream && stream->nb_frames > 0 && stream->avg_frame_rate.num > 0 && stream->avg_frame_rate.den > 0) {
    return static_cast<double>(stream->nb_frames) / av_q2d(stream->avg_frame_rate);
  }
  return 0;
}

}  // namespace kestrova
