// The segment video encoder: decode, select frames at a constant rate, scale, encode.
#include "segment_encoder.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include "api_support.hpp"
#include "ffmpeg_util.hpp"
#include "path_io.hpp"
#include "unused_packet_gate.hpp"
#include "scale_graph.hpp"
#include "video_decoder.hpp"

namespace kestrova {
namespace {

using namespace internal;

// The decoder calls this back with the formats it can output. The HardwareDecoder comes from
// context->opaque, which open_decoder_context sets. If the device's own format is not on offer,
// the first entry of the list is taken instead.
AVPixelFormat select_hw_format(AVCodecContext* context, const AVPixelFormat* formats) {
  auto* hw = static_cast<HardwareDecoder*>(context->opaque);
  for (const AVPixelFormat* p = formats; *p != AV_PIX_FMT_NONE; ++p) {
    if (hw && *p == hw->pixel_format) return *p;
  }
  return formats[0];
}

// A monotonic clock, so changes to the wall clock cannot upset the progress throttle that compares
// these values.
int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Builds a configured but unopened context. On failure it frees what it allocated and leaves *out
// untouched; on success the caller owns the context. It is a separate step because
// open_decoder_context needs a fresh context when the hardware attempt fails to open.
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
  // This flag lets the decoder use speedups that do not follow the codec specification exactly.
  context->flags2 |= AV_CODEC_FLAG2_FAST;
  *out = context;
  return 0;
}

}  // namespace

std::string ffmpeg_err_str(int code) { return ffmpeg_error_text(code); }

// Seconds since the stream's own start, the clock that the segment range is measured on. With a
// time base of 1/90000, a start of 3000 and a timestamp of 93000 the result is 1.0. A frame
// without a timestamp, or one before the start, counts as 0.
double frame_time_sec(const AVFrame* frame, const AVStream* stream) {
  int64_t ts = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
  if (ts == AV_NOPTS_VALUE) return 0;
  int64_t start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
  double t = static_cast<double>(ts - start) * av_q2d(stream->time_base);
  return t > 0 ? t : 0;
}

// av_buffer_unref also nulls the pointer, so a second call does nothing. That matters because a
// segment run may release the device early and its destructor releases it again.
void release_hardware_decoder(HardwareDecoder& hw) {
  av_buffer_unref(&hw.device);
  hw.pixel_format = AV_PIX_FMT_NONE;
}

// Opens a decoder, on a hardware device if one can be created and in software otherwise. The
// caller owns *out, which stays null on failure. Because the decoder keeps a pointer to hw, that
// object must stay at the same address for as long as the decoder lives. No device search takes
// place if hw already holds one.
int open_decoder_context(AVCodecContext** out, const AVCodec* decoder, const AVCodecParameters* parameters,
                         int thread_count, bool hardware, HardwareDecoder* hw, int extra_hw_frames,
                         int preferred_device_type) {
  *out = nullptr;
  if (!decoder || !parameters) return AVERROR(EINVAL);
  AVCodecContext* context = nullptr;
  int rc = alloc_context(&context, decoder, parameters, thread_count);
  if (rc < 0) return rc;
  if (hardware && hw) {
    // The preferred type is tried first, then VideoToolbox. A preference of NONE is skipped, and a
    // preference for VideoToolbox is not tried twice.
    AVHWDeviceType types[2] = {static_cast<AVHWDeviceType>(preferred_device_type), AV_HWDEVICE_TYPE_VIDEOTOOLBOX};
    for (int t = 0; t < 2 && !hw->device; ++t) {
      AVHWDeviceType type = types[t];
      if (type == AV_HWDEVICE_TYPE_NONE || (t == 1 && types[0] == type)) continue;
      for (int i = 0;; ++i) {
        const AVCodecHWConfig* config = avcodec_get_hw_config(decoder, i);
        if (!config) break;
        if (!(config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX) || config->device_type != type) continue;
        AVBufferRef* device = nullptr;
        if (av_hwdevice_ctx_create(&device, type, nullptr, nullptr, 0) < 0) continue;
        hw->device = device;
        hw->pixel_format = config->pix_fmt;
        // The context gets a reference of its own, which it drops when freed; hw keeps the first
        // one until release_hardware_decoder.
        context->hw_device_ctx = av_buffer_ref(device);
        // Extra surfaces enlarge the decoder's pool for frames that are held outside it, as
        // happens when an encoder takes them directly.
        context->extra_hw_frames = extra_hw_frames;
        context->opaque = hw;
        context->get_format = select_hw_format;
        log_native_event("transcode_hw_decode", av_hwdevice_get_type_name(type));
        break;
      }
    }
  }
  rc = avcodec_open2(context, decoder, nullptr);
  // A context that failed to open is not reused. The device is released as well, so that
  // hw->device being null tells the caller that decoding runs in software.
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

// Decodes until a frame reveals its hardware frames context, then keeps a reference to it on the
// decoder. This uses up input packets and throws the decoded frames away, so the caller has to
// seek before the real decode. If the context is already known, the input is not touched.
bool prime_hardware_decoder_frames(AVFormatContext* input, int stream_index, AVCodecContext* decoder) {
  if (decoder->hw_frames_ctx) return true;
  PacketPtr packet(av_packet_alloc());
  FramePtr frame(av_frame_alloc());
  if (!packet || !frame) return false;
  bool found = false, failed = false;
  // The limit counts packets of every stream, audio included, so a file that never yields a
  // hardware frame is not read to its end.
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
          decoder->hw_frames_ctx = av_buffer_ref(frame->hw_frames_ctx);
          found = true;
        }
        av_frame_unref(frame.get());
      }
    }
    av_packet_unref(packet.get());
  }
  // Drops the state left by the trial decode, so that no frame from it can appear after the later
  // seek.
  avcodec_flush_buffers(decoder);
  return found;
}

// An encoder that publishes no format list counts as not supporting the format, which steers the
// caller to system memory.
bool codec_supports_pixel_format(const AVCodec* encoder, AVPixelFormat format) {
  if (!encoder || !encoder->pix_fmts) return false;
  for (const AVPixelFormat* p = encoder->pix_fmts; *p != AV_PIX_FMT_NONE; ++p) {
    if (*p == format) return true;
  }
  return false;
}

// Replaces a hardware frame with a copy in system memory, in place; a software frame passes
// through unchanged. Moving the reference at the end leaves scratch empty and ready for the next
// call.
int ensure_software_frame(AVFrame* frame, AVFrame* scratch) {
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
  if (!desc || !(desc->flags & AV_PIX_FMT_FLAG_HWACCEL)) return 0;
  av_frame_unref(scratch);
  int rc = av_hwframe_transfer_data(scratch, frame, 0);
  if (rc < 0) return rc;
  // The transfer copies only the picture data, so timestamps, colour and the other properties need
  // this separate copy.
  rc = av_frame_copy_props(scratch, frame);
  if (rc < 0) return rc;
  av_frame_unref(frame);
  av_frame_move_ref(frame, scratch);
  return 0;
}

// Must run before the encoder is opened. For libx264 the settings go into the options dictionary,
// as constant quality with a rate cap; other encoders get a target rate through the context. Both
// use a buffer of 1600 kbit, two seconds at the peak rate of 800 kbit/s.
void apply_preview_tuning(AVCodecContext* encoder, const std::string& encoder_name, AVDictionary** options) {
  if (encoder_name == "libx264") {
    av_dict_set(options, "preset", "ultrafast", 0);
    av_dict_set(options, "threads", "2", 0);
    av_dict_set(options, "crf", "28", 0);
    av_dict_set(options, "maxrate", "800k", 0);
    av_dict_set(options, "bufsize", "1600k", 0);
  } else {
    encoder->bit_rate = 800000;
    encoder->rc_max_rate = 800000;
    encoder->rc_buffer_size = 1600000;
  }
}

// Prefers libx264, then the Media Foundation encoder, then whatever H.264 encoder FFmpeg has
// registered as its default. The result is null if there is none.
const AVCodec* find_h264_encoder() {
  if (const AVCodec* x264 = avcodec_find_encoder_by_name("libx264")) return x264;
  if (const AVCodec* mf = avcodec_find_encoder_by_name("h264_mf")) return mf;
  return avcodec_find_encoder(AV_CODEC_ID_H264);
}

namespace {

// Writes out the packets that are ready. EAGAIN means the encoder wants more frames and EOF that
// it is fully flushed; both end the loop normally.
int drain_packets(AVCodecContext* encoder, AVFormatContext* output) {
  PacketPtr packet(av_packet_alloc());
  if (!packet) return AVERROR(ENOMEM);
  for (;;) {
    int rc = avcodec_receive_packet(encoder, packet.get());
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return 0;
    if (rc < 0) return rc;
    // Packets are timed in frames, while the muxer may have chosen a finer time base when writing
    // the header. From 1/30 to 1/15360, a timestamp of 3 becomes 1536.
    av_packet_rescale_ts(packet.get(), encoder->time_base, output->streams[0]->time_base);
    packet->stream_index = 0;
    rc = av_interleaved_write_frame(output, packet.get());
    if (rc < 0) return rc;
  }
}

}  // namespace

// Stamps the frame with its output position, sends it and writes any finished packets. The index
// counts in units of the encoder's time base, one per frame, so output timing does not depend on
// source timestamps. It has to rise with each call.
int encode_filtered_frame(AVFrame* frame, AVCodecContext* encoder, AVFormatContext* output, int64_t frame_index) {
  frame->pts = frame_index;
  // Clears the picture type left by the source decoder, which the encoder could otherwise take as
  // a request for that type.
  frame->pict_type = AV_PICTURE_TYPE_NONE;
  int rc = avcodec_send_frame(encoder, frame);
  if (rc < 0 && rc != AVERROR(EAGAIN)) return rc;
  return drain_packets(encoder, output);
}

// A null frame puts the encoder into draining mode, which releases the packets it still holds. EOF
// here means it was already flushed. No frame can be sent afterwards, and the trailer has to wait
// for this call.
int flush_encoder(AVCodecContext* encoder, AVFormatContext* output) {
  int rc = avcodec_send_frame(encoder, nullptr);
  if (rc < 0 && rc != AVERROR_EOF) return rc;
  return drain_packets(encoder, output);
}

// Takes the first usable value, starting with the stream's time base. Frame rates are inverted to
// give one tick per frame, so 30000/1001 yields 1001/30000. The decoder may be null, and 1/25 is
// the last resort, so the result is always positive.
AVRational resolve_time_base(AVStream* const* streams, int stream_index, const AVCodecContext* decoder) {
  const AVStream* stream = streams[stream_index];
  auto valid = [](AVRational q) { return q.num > 0 && q.den > 0; };
  if (valid(stream->time_base)) return stream->time_base;
  if (valid(stream->avg_frame_rate)) return av_inv_q(stream->avg_frame_rate);
  if (valid(stream->r_frame_rate)) return av_inv_q(stream->r_frame_rate);
  if (decoder && valid(decoder->framerate)) return av_inv_q(decoder->framerate);
  if (decoder && valid(decoder->time_base)) return decoder->time_base;
  return AVRational{1, 25};
}

// Carries over what re-encoding the pixels would lose, such as the display matrix, which tells
// players how to rotate the picture, and the HDR light levels.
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
    uint8_t* copy = av_stream_new_side_data(output, type, size);  // replaces an existing entry
    // The output stream owns the new block. If it cannot be allocated, that entry is left out and
    // the copy goes on.
    if (copy) std::memcpy(copy, data, size);
  }
}

// Tries the container's duration in microseconds (12500000 gives 12.5), then the stream's own,
// then frame count over average rate (300 frames at 30 fps give 10). 0 means the duration is
// unknown. The stream may be null.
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

namespace {

// Everything one segment run owns; released in reverse order at the end.
struct SegmentRun {
  InputPtr input;
  CodecContextPtr decoder;
  // The decoder's opaque field points here, so a run must not be moved while its decoder is open.
  HardwareDecoder hw;
  CodecContextPtr encoder;
  OutputPtr output;
  GraphPtr graph;
  AVFilterContext* source = nullptr;
  AVFilterContext* sink = nullptr;
  // The body runs before the members are destroyed, so the graph and both codecs are gone before
  // the device reference is dropped. The output and then the input follow through their own
  // destructors.
  ~SegmentRun() {
    graph.reset();
    encoder.reset();
    decoder.reset();
    release_hardware_decoder(hw);
  }
};

}  // namespace

namespace {

// Decides whether a decode error is fatal: send_ready returns one only for a packet that is
// Inside.
enum class WindowSide { Before, Inside, After };

// Where a packet lies against the range [start, end) in seconds; a packet without a time
// counts as inside.
WindowSide window_side(const AVPacket* packet, const AVStream* stream, double start, double end) {
  int64_t ts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
  if (ts == AV_NOPTS_VALUE) return WindowSide::Inside;
  int64_t stream_start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
  double t = static_cast<double>(ts - stream_start) * av_q2d(stream->time_base);
  // Both bounds sit half a millisecond early to absorb rounding. For the range 10 to 12, a packet
  // at 9.9996 is Inside and one at 11.9996 is After. The end test matches the one in select.
  if (t >= end - 0.0005) return WindowSide::After;
  if (t + 0.0005 < start) return WindowSide::Before;
  return WindowSide::Inside;
}

}  // namespace

// Writes exactly as many frames as the range holds at the output rate, repeating or dropping
// source frames as needed. It opens the input, picks a hardware or system memory path, opens
// encoder and muxer, seeks, then feeds packets through gate, decoder, select and emit. It returns
// 0 or an error code, which is also stored in the result; result_out may be null.
int32_t transcode_segment_video_only(const SegmentJob& job, SegmentResult* result_out) {
  SegmentResult local;
  SegmentResult& result = result_out ? *result_out : local;
  result = SegmentResult{};

  AVRational rate{0, 1};
  if (job.fps_num >= 1 && job.fps_den >= 1) {
    rate = AVRational{job.fps_num, job.fps_den};
  } else if (std::isfinite(job.fps) && job.fps > 0) {
    // Finds a close fraction with bounded terms, so 29.97 becomes 2997/100. An exact num/den pair
    // from the job takes precedence.
    rate = av_d2q(job.fps, 1001000);
  }
  if (rate.num < 1 || rate.den < 1) {
    result.status = AVERROR(EINVAL);
    return AVERROR(EINVAL);
  }
  const double r = av_q2d(rate);
  // R and S are the range in seconds. A negative start_sec means the range is given in frames: at
  // 30 fps, frames 300 to 360 give R = 10 and, with no later end_sec, S = 12.
  const double R = job.start_sec >= 0 ? job.start_sec : static_cast<double>(job.first_frame) / r;
  const double S = job.end_sec > R ? job.end_sec : static_cast<double>(job.end_frame) / r;
  const bool time_mode = job.start_sec >= 0 && job.start_sec < job.end_sec;

  char event[2048];
  std::snprintf(event, sizeof event, "enter frames=[%lld,%lld) t=[%.2f,%.2f) out=%s",
                static_cast<long long>(job.first_frame), static_cast<long long>(job.end_frame), R, S,
                job.output_path.c_str());
  log_native_event("transcode_segment", event);
  if (cancel_requested(job.cancel)) {
    result.status = KT_ERR_CANCELLED;
    return KT_ERR_CANCELLED;
  }

  SegmentRun run;
  int64_t written = 0;
  // The work sits in a lambda so that each early return still reaches the result fields, the
  // cleanup and the exit log below.
  int rc = [&]() -> int {
    AVFormatContext* raw = nullptr;
    int rc = ffmpeg_open_input(&raw, job.input_path.c_str());
    if (rc < 0) return rc;
    run.input.reset(raw);
    rc = avformat_find_stream_info(run.input.get(), nullptr);
    if (rc < 0) return rc;
    int index = first_stream_of_type(run.input.get(), AVMEDIA_TYPE_VIDEO);
    if (index < 0) return AVERROR_STREAM_NOT_FOUND;
    AVStream* stream = run.input->streams[index];
    const AVCodec* decoder = preferred_video_decoder(stream, nullptr, false);
    if (!decoder) return AVERROR_DECODER_NOT_FOUND;
    bool wants_vt = job.encoder_name && std::string(job.encoder_name) == "h264_videotoolbox";
    AVCodecContext* dec = nullptr;
    rc = open_decoder_context(&dec, decoder, stream->codecpar, job.decoder_threads, job.hardware_decode, &run.hw,
                              job.hardware_frames ? 32 : 0,
                              wants_vt ? AV_HWDEVICE_TYPE_VIDEOTOOLBOX : AV_HWDEVICE_TYPE_NONE);
    if (rc < 0) return rc;
    run.decoder.reset(dec);
    std::snprintf(event, sizeof event, "codec=%s decoder=%s hardware_requested=%d hardware_active=%d",
                  avcodec_get_name(stream->codecpar->codec_id), decoder ? decoder->name : "unavailable",
                  job.hardware_decode ? 1 : 0, run.hw.device ? 1 : 0);
    log_native_event("transcode_segment_decoder", event);

    const int dw = run.decoder->width, dh = run.decoder->height;
    int out_w, out_h;
    std::string filters;
    if (job.width > 0 && job.height > 0) {
      // Clearing the lowest bit makes the size even, as 4:2:0 chroma needs: 1081 becomes 1080. The
      // lower bound of 2 catches a requested size of 1, which would become 0.
      out_w = std::max(2, job.width & ~1);
      out_h = std::max(2, job.height & ~1);
      filters = scale_filter_chain(out_w, out_h);
    } else if (job.keep_source_size) {
      out_w = dw & ~1;
      out_h = dh & ~1;
      filters = keep_size_filter_chain();
    } else {
      ScaleDimensions dims = compute_scale_dimensions(dw, dh, job.short_side);
      out_w = dims.width;
      out_h = dims.height;
      filters = short_side_scale_filter(dims);
    }

    const AVCodec* encoder = job.encoder_name ? avcodec_find_encoder_by_name(job.encoder_name) : find_h264_encoder();
    if (!encoder) return AVERROR_ENCODER_NOT_FOUND;
    const char* pipeline = job.export_quality ? "export_highlight_video_pipeline" : "transcode_preview_pipeline";

    // Hardware frames go straight from decoder to encoder without passing the filter graph, so
    // nothing can resize them. The output must match the source exactly; a width of 1919, trimmed
    // to 1918, already forces system memory.
    bool hw_frames = run.hw.device && codec_supports_pixel_format(encoder, run.hw.pixel_format) && out_w == dw &&
                     out_h == dh && job.hardware_frames;
    if (hw_frames && !prime_hardware_decoder_frames(run.input.get(), index, run.decoder.get())) {
      log_native_event(pipeline, "hardware frame context unavailable; using system memory");
      hw_frames = false;
    }
    if (job.require_hardware_frames && !hw_frames) return KT_ERR_REENCODE_UNSUPPORTED;
    result.used_hardware_frames = hw_frames;
    result.used_hardware_scale = false;

    AVRational time_base = resolve_time_base(run.input->streams, index, run.decoder.get());
    if (!hw_frames) {
      AVPixelFormat in_format = run.decoder->pix_fmt;
      // With a hardware decoder, pix_fmt does not describe the frames after download. The graph
      // needs their system memory layout, which is known only from the frames context, hence the
      // priming.
      if (run.hw.device) {
        in_format = AV_PIX_FMT_NONE;
        if (prime_hardware_decoder_frames(run.input.get(), index, run.decoder.get()) && run.decoder->hw_frames_ctx) {
          in_format = reinterpret_cast<AVHWFramesContext*>(run.decoder->hw_frames_ctx->data)->sw_format;
        }
        if (in_format == AV_PIX_FMT_NONE || in_format == run.hw.pixel_format) {
          log_native_event(pipeline, "hardware download format unavailable; reopening software decoder");
          // The decoder goes first, then its device, and the same stream is reopened in software.
          // The packets used up by priming are recovered by the seek further down.
          run.decoder.reset();
          release_hardware_decoder(run.hw);
          AVCodecContext* soft = nullptr;
          rc = open_decoder_context(&soft, decoder, stream->codecpar, job.decoder_threads, false, &run.hw, 0,
                                    AV_HWDEVICE_TYPE_NONE);
          if (rc < 0) return rc;
          run.decoder.reset(soft);
          in_format = run.decoder->pix_fmt;
        }
      }
      if (in_format == AV_PIX_FMT_NONE) in_format = static_cast<AVPixelFormat>(stream->codecpar->format);
      if (in_format < 0) return AVERROR(EINVAL);
      rc = build_scale_graph(run.graph, &run.source, &run.sink, dw, dh, in_format, time_base,
                             run.decoder->sample_aspect_ratio, filters);
      if (rc < 0) return rc;
    }

    AVFormatContext* oc = nullptr;
    rc = avformat_alloc_output_context2(&oc, nullptr, "mp4", nullptr);
    if (rc < 0 || !oc) return rc < 0 ? rc : AVERROR(ENOMEM);
    run.output.reset(oc);
    AVStream* out_stream = avformat_new_stream(oc, nullptr);
    if (!out_stream) return AVERROR(ENOMEM);
    run.encoder.reset(avcodec_alloc_context3(encoder));
    if (!run.encoder) return AVERROR(ENOMEM);
    AVCodecContext* enc = run.encoder.get();
    enc->width = out_w;
    enc->height = out_h;
    // One tick is one output frame, which is what lets emit use the plain frame count as the
    // timestamp.
    enc->time_base = AVRational{rate.den, rate.num};
    enc->framerate = rate;
    AVRational aspect = run.decoder->sample_aspect_ratio;
    // An unset aspect ratio, such as 0/1, is written as square pixels.
    enc->sample_aspect_ratio = aspect.num > 0 && aspect.den > 0 ? aspect : AVRational{1, 1};
    enc->color_primaries = run.decoder->color_primaries;
    enc->color_trc = run.decoder->color_trc;
    enc->colorspace = run.decoder->colorspace;
    enc->color_range = run.decoder->color_range;
    enc->chroma_sample_location = run.decoder->chroma_sample_location;
    if (hw_frames) {
      // The encoder must share the decoder's frames context to accept its surfaces, and it has to
      // be set before the encoder is opened.
      enc->hw_frames_ctx = av_buffer_ref(run.decoder->hw_frames_ctx);
      enc->hw_device_ctx = av_buffer_ref(run.hw.device);
      enc->pix_fmt = run.hw.pixel_format;
    } else {
      enc->pix_fmt = AV_PIX_FMT_YUV420P;
    }
    // Sets the key frame interval to about one second: 29.97 fps gives 30. Rates below 0.5 round
    // to 0 and are raised to 1.
    enc->gop_size = std::max(1, static_cast<int>(std::lround(r)));
    if (job.export_quality) enc->max_b_frames = 0;
    // MP4 keeps the codec parameters in its header rather than in the packets, and the encoder has
    // to know this before it is opened.
    if (oc->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* options = nullptr;
    std::string name = encoder->name;
    if (name == "h264_videotoolbox" && job.export_quality) {
      av_dict_set(&options, "q", "65", 0);
      av_dict_set(&options, "realtime", "false", 0);
    } else if (name == "libx264" && job.export_quality) {
      av_dict_set(&options, "preset", "veryfast", 0);
      av_dict_set(&options, "threads", "4", 0);
      av_dict_set(&options, "crf", "16", 0);
    } else {
      apply_preview_tuning(enc, name, &options);
    }
    rc = avcodec_open2(enc, encoder, &options);
    // avcodec_open2 leaves the options it did not use in the dictionary, so it is freed before the
    // error check, on both outcomes.
    av_dict_free(&options);
    if (rc < 0) return rc;
    const char* pix_name = av_get_pix_fmt_name(enc->pix_fmt);
    std::snprintf(event, sizeof event,
                  "encoder=%s hardware_frames=%d hardware_scale=%d memory_path=%s scaler=%s pixel_format=%s",
                  encoder->name ? encoder->name : "unknown", hw_frames ? 1 : 0, 0, hw_frames ? "gpu" : "system", "none",
                  pix_name ? pix_name : "unknown");
    log_native_event(pipeline, event);
    rc = avcodec_parameters_from_context(out_stream->codecpar, enc);
    if (rc < 0) return rc;
    out_stream->time_base = enc->time_base;
    copy_video_stream_metadata(stream, out_stream);

    result.output_started = true;
    if (!(oc->oformat->flags & AVFMT_NOFILE)) {
      rc = ffmpeg_open_output(oc, job.output_path.c_str(), false);
      if (rc < 0) return rc;
      // With faststart the muxer opens the finished file again to move the index to the front.
      if (job.export_quality && job.faststart) ffmpeg_allow_output_reopen(oc, job.output_path.c_str());
    }
    AVDictionary* header = nullptr;
    if (!job.export_quality) {
      // Previews are written in fragments that start at key frames, with an empty index up front,
      // so the file can be read while it is still growing. Exports get one ordinary index.
      av_dict_set(&header, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
    } else if (job.faststart) {
      av_dict_set(&header, "movflags", "+faststart", 0);
    }
    rc = avformat_write_header(oc, &header);
    av_dict_free(&header);
    if (rc < 0) return rc;
    result.output_started = false;

    int64_t stream_start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
    // Moves R onto the stream's own clock. With R = 10, a time base of 1/90000 and a stream start
    // of 3000, the target is 903000.
    int64_t target = stream_start + av_rescale_q(std::llround(R * 1000000.0), AV_TIME_BASE_Q, stream->time_base);
    // Seeking backward lands on a key frame at or before R, so the frames between it and R can be
    // decoded as references. The flush drops whatever the decoder still held from the old
    // position.
    if (av_seek_frame(run.input.get(), index, target, AVSEEK_FLAG_BACKWARD) >= 0) {
      avcodec_flush_buffers(run.decoder.get());
    }

    int64_t N = 0;
    if (time_mode) {
      // Rounds a partial frame up, with a minimum of one. The small subtraction keeps floating
      // point noise from adding a frame: 2 seconds at 30 fps that compute as 60.0000000001 still
      // give 60.
      N = std::max<int64_t>(static_cast<int64_t>(std::ceil(r * (S - R) - 1e-9)), 1);
    } else {
      N = job.end_frame - job.first_frame > 0 ? job.end_frame - job.first_frame : 0;
    }

    PacketPtr packet(av_packet_alloc());
    FramePtr frame(av_frame_alloc());
    FramePtr previous(av_frame_alloc());
    FramePtr scratch(av_frame_alloc());
    FramePtr filtered(av_frame_alloc());
    if (!packet || !frame || !previous || !scratch || !filtered) return AVERROR(ENOMEM);
    bool have_previous = false;
    int64_t last_report = 0;
    bool reported = false;

    // The time of the next output frame, derived from the count instead of summed up, so rounding
    // errors do not build up over a long segment.
    auto next_slot = [&] { return R + static_cast<double>(written) / r; };
    auto emit = [&](AVFrame* source) -> int {
      // The same source frame may be emitted several times, while the steps below change the
      // timestamp and may swap the data. Working on a new reference keeps the source intact.
      FramePtr clone(av_frame_clone(source));
      if (!clone) return AVERROR(ENOMEM);
      int rc;
      if (hw_frames) {
        rc = encode_filtered_frame(clone.get(), enc, oc, written);
      } else {
        rc = ensure_software_frame(clone.get(), scratch.get());
        if (rc < 0) return rc;
        rc = av_buffersrc_add_frame_flags(run.source, clone.get(), AV_BUFFERSRC_FLAG_KEEP_REF);
        if (rc < 0) return rc;
        // Expects one frame out for each frame in. A graph that held a frame back would return
        // EAGAIN here and end the segment with that error.
        rc = av_buffersink_get_frame(run.sink, filtered.get());
        if (rc < 0) return rc;
        rc = encode_filtered_frame(filtered.get(), enc, oc, written);
        av_frame_unref(filtered.get());
      }
      if (rc < 0) return rc;
      // Counted only after a successful encode. This moves next_slot on, which ends the loops in
      // select.
      ++written;
      if (job.progress && N > 0) {
        int64_t now = steady_ns();
        // Reports the first and last frame, and in between at most once every 100 ms.
        if (written == N || !reported || now - last_report >= 100000000) {
          reported = true;
          last_report = now;
          report_progress(job.progress, job.progress_context,
                          job.progress_base + job.progress_span * std::min(static_cast<double>(written) / N, 0.99),
                          "exporting video");
        }
      }
      return 0;
    };
    // Applies the selection rule to one decoded frame; sets done at the end of the range.
    auto select = [&](AVFrame* decoded, bool& done) -> int {
      double t = frame_time_sec(decoded, stream);
      if (t >= S - 0.0005) {
        done = true;
        return 0;
      }
      // The frame comes too early for the next slot and is dropped. With a 60 fps source and 30
      // fps output this discards every second frame. The 1 ms margin accepts timestamps rounded
      // slightly below the slot.
      if (next_slot() > t + 0.001) return 0;
      // Fills slots that passed before this frame with the last selected one. From 15 to 30 fps,
      // the frame at 0.0667 first causes the frame at 0 to be repeated for slot 0.0333. Without an
      // earlier frame, the next loop fills those slots with the current one.
      while (written < N && have_previous && next_slot() + 0.001 < t) {
        int rc = emit(previous.get());
        if (rc < 0) return rc;
      }
      while (written < N && t + 0.001 >= next_slot()) {
        int rc = emit(decoded);
        if (rc < 0) return rc;
      }
      av_frame_unref(previous.get());
      // The move leaves decoded empty, so the caller's unref afterwards does not affect the stored
      // frame.
      av_frame_move_ref(previous.get(), decoded);
      have_previous = true;
      if (written >= N) done = true;
      return 0;
    };
    bool decode_failed = false;  // the last failure came from the decoder, not the encoder
    auto receive_all = [&](bool& done) -> int {
      for (;;) {
        int rc = avcodec_receive_frame(run.decoder.get(), frame.get());
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return 0;
        decode_failed = rc < 0;
        if (rc < 0) return rc;
        rc = select(frame.get(), done);
        av_frame_unref(frame.get());
        if (rc < 0 || done) return rc;
      }
    };

    // Packets whose frames lie before the next slot are held back or discarded; the frames
    // selected are those of a full decode.
    UnusedPacketGate gate(stream, job.skip_unused);
    std::vector<UnusedPacketGate::Ready> ready;
    auto send_ready = [&](bool& done) -> int {
      for (auto& item : ready) {
        if (done) break;
        // For a frame that will not be shown, the decoder may skip the work if no other frame
        // refers to it. Reference frames are still decoded, since later frames are built from
        // them.
        run.decoder->skip_frame = item.unused ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
        const WindowSide side = window_side(item.packet.get(), stream, R, S);
        int rc = avcodec_send_packet(run.decoder.get(), item.packet.get());
        decode_failed = rc < 0 && rc != AVERROR(EAGAIN);
        if (!decode_failed) rc = receive_all(done);
        // Encoder, filter and muxer errors always end the segment. A decoder error does so only
        // for a packet inside the range; otherwise the loop carries on with the next packet.
        if (rc < 0 && (!decode_failed || side == WindowSide::Inside)) return rc;
      }
      ready.clear();
      return 0;
    };

    // An empty range reads nothing. The file still gets its header and trailer, but the result is
    // not marked completed.
    bool done = N == 0;
    bool input_ended = false;
    // Damage outside the range never fails the segment: a packet that does not decode is
    // skipped when it lies before the start (between the key frame and the start) or after
    // the end (the broken tail of a crashed recording, read ahead for the decoder's delay).
    // Inside the range it fails as any decode error does. A packet that cannot be read at
    // all ends the input; it fails the segment only when the frames decoded up to it do not
    // reach the end of the range.
    int read_error = 0;
    while (!done) {
      if (cancel_requested(job.cancel)) return KT_ERR_CANCELLED;
      rc = av_read_frame(run.input.get(), packet.get());
      // A read error at the physical end of the file counts as a normal end, so a truncated
      // recording can still deliver the frames it has.
      if (rc == AVERROR_EOF || (rc < 0 && avio_feof(run.input->pb))) {
        input_ended = true;
        break;
      }
      if (rc < 0) {
        read_error = rc;
        input_ended = true;
        break;
      }
      if (packet->stream_index == index) {
        ready.clear();
        // The next slot's time goes in with each packet, so the gate judges packets against the
        // current output position.
        gate.push(packet.get(), next_slot(), ready);
        rc = send_ready(done);
        if (rc < 0) return rc;
      } else {
        av_packet_unref(packet.get());
      }
    }
    // The gate may still hold packets back; these have to reach the decoder before it is drained.
    if (input_ended && !done) {
      ready.clear();
      gate.finish(ready);
      rc = send_ready(done);
      if (rc < 0) return rc;
    }
    std::snprintf(event, sizeof event, "threads=%d skipped_packets=%lld", run.decoder->thread_count,
                  static_cast<long long>(gate.dropped()));
    log_native_event("transcode_segment_decode", event);
    if (input_ended && !done) {
      // A null packet starts draining, which returns the frames the decoder kept back for
      // reordering or threading.
      avcodec_send_packet(run.decoder.get(), nullptr);
      rc = receive_all(done);
      if (rc < 0) return rc;
      if (read_error < 0 && !done) return read_error;
    }
    // Repeats the last selected frame when the source ends early. For 10 to 12 seconds at 30 fps
    // with the last frame at 11.9, 58 slots are filled and two repeats make up the 60.
    while (have_previous && written < N) {
      rc = emit(previous.get());
      if (rc < 0) return rc;
    }
    rc = flush_encoder(enc, oc);
    if (rc < 0) return rc;
    rc = av_write_trailer(oc);
    return rc < 0 ? rc : 0;
  }();

  result.status = rc;
  result.frames_written = written;
  // Success also needs at least one frame, so a run can return 0 and still not be completed.
  result.completed = rc >= 0 && written > 0;
  result.output_started = result.completed;
  // Releases everything before the exit event is logged and control returns. The encoder and graph
  // go before the decoder whose frames they may still reference.
  run.graph.reset();
  run.encoder.reset();
  run.output.reset();
  run.decoder.reset();
  run.input.reset();
  if (rc >= 0) {
    std::snprintf(event, sizeof event, "exit ok frames=[%lld,%lld) wrote=%lld", static_cast<long long>(job.first_frame),
                  static_cast<long long>(job.end_frame), static_cast<long long>(written));
  } else {
    std::snprintf(event, sizeof event, "fail frames=[%lld,%lld) rc=%d err=%s out=%s",
                  static_cast<long long>(job.first_frame), static_cast<long long>(job.end_frame), rc,
                  ffmpeg_err_str(rc).c_str(), job.output_path.c_str());
  }
  log_native_event("transcode_segment", event);
  return rc;
}

}  // namespace kestrova
