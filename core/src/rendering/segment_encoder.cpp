// The segment video encoder: decode, select frames at a constant rate, scale, encode.
#include "rendering/segment_encoder.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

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
#include "path_io.hpp"
#include "decoding/unused_packet_gate.hpp"
#include "rendering/scale_graph.hpp"
#include "decoding/video_decoder.hpp"

namespace kestrova {
namespace {

using namespace internal;

int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Everything one segment run owns; released in reverse order at the end.
struct SegmentRun {
  InputPtr input;
  CodecContextPtr decoder;
  HardwareDecoder hw;
  CodecContextPtr encoder;
  OutputPtr output;
  GraphPtr graph;
  AVFilterContext* source = nullptr;
  AVFilterContext* sink = nullptr;
  ~SegmentRun() {
    graph.reset();
    encoder.reset();
    decoder.reset();
    release_hardware_decoder(hw);
  }
};

}  // namespace

namespace {

enum class WindowSide { Before, Inside, After };

// Where a packet lies against the range [start, end) in seconds; a packet without a time
// counts as inside.
WindowSide window_side(const AVPacket* packet, const AVStream* stream, double start, double end) {
  int64_t ts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
  if (ts == AV_NOPTS_VALUE) return WindowSide::Inside;
  int64_t stream_start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
  double t = static_cast<double>(ts - stream_start) * av_q2d(stream->time_base);
  if (t >= end - 0.0005) return WindowSide::After;
  if (t + 0.0005 < start) return WindowSide::Before;
  return WindowSide::Inside;
}

// The output rate: the exact fraction when given, else the nearest one to fps (0/1 when neither).
AVRational segment_rate(const SegmentJob& job) {
  if (job.fps_num >= 1 && job.fps_den >= 1) return AVRational{job.fps_num, job.fps_den};
  if (std::isfinite(job.fps) && job.fps > 0) return av_d2q(job.fps, 1001000);
  return AVRational{0, 1};
}

// A segment's range in source seconds and the frame slots it fills at rate r.
struct SegmentWindow {
  double start = 0;
  double end = 0;
  int64_t slots = 0;
};
SegmentWindow segment_window(const SegmentRange& range, double r) {
  if (const auto* frames = std::get_if<FrameRange>(&range))
    return {static_cast<double>(frames->first) / r, static_cast<double>(frames->end) / r,
            std::max<int64_t>(frames->end - frames->first, 0)};
  const auto& time = std::get<TimeRange>(range);
  if (!(time.start < time.end)) return {time.start, time.end, 0};
  return {time.start, time.end,
          std::max<int64_t>(static_cast<int64_t>(std::ceil(r * (time.end - time.start) - 1e-9)), 1)};
}

// The frame bounds the segment's log lines name ([0, 0) for a range in seconds).
std::pair<long long, long long> logged_frames(const SegmentRange& range) {
  const auto* frames = std::get_if<FrameRange>(&range);
  if (!frames) return {0, 0};
  return {static_cast<long long>(frames->first), static_cast<long long>(frames->end)};
}

// Encodes one segment: opens the decoder and the encoder, then fills the output's frame
// slots from the first to the last with the latest decoded frame at or before each slot.
class SegmentEncoder {
 public:
  SegmentEncoder(const SegmentJob& job, SegmentResult& result, AVRational rate, const SegmentWindow& window)
      : job_(job),
        result_(result),
        rate_(rate),
        r_(av_q2d(rate)),
        start_(window.start),
        end_(window.end),
        window_slots_(window.slots) {}

  int run() {
    if (int rc = open_decoder(); rc < 0) return rc;
    choose_output_size();
    encoder_codec_ = job_.encoder_name ? avcodec_find_encoder_by_name(job_.encoder_name) : find_h264_encoder();
    if (!encoder_codec_) return AVERROR_ENCODER_NOT_FOUND;
    pipeline_ = job_.export_quality ? "export_highlight_video_pipeline" : "transcode_preview_pipeline";
    if (int rc = choose_frame_path(); rc < 0) return rc;
    if (int rc = open_encoder(); rc < 0) return rc;
    if (int rc = write_header(); rc < 0) return rc;
    seek_to_start();
    if (int rc = allocate_frames(); rc < 0) return rc;
    if (int rc = decode_range(); rc < 0) return rc;
    while (have_previous_ && written_ < slots_) {
      if (int rc = emit(previous_.get()); rc < 0) return rc;
    }
    if (int rc = flush_encoder(enc_, oc_); rc < 0) return rc;
    int rc = av_write_trailer(oc_);
    return rc < 0 ? rc : 0;
  }

  int64_t written() const { return written_; }

  // Frees the frames, the filter graph, the encoder, the output and then the input.
  void close() {
    ready_.clear();
    gate_.reset();
    packet_.reset();
    frame_.reset();
    previous_.reset();
    scratch_.reset();
    filtered_.reset();
    run_.graph.reset();
    run_.encoder.reset();
    run_.output.reset();
    run_.decoder.reset();
    run_.input.reset();
  }

 private:
  int open_decoder() {
    AVFormatContext* raw = nullptr;
    int rc = ffmpeg_open_input(&raw, job_.input_path.c_str());
    if (rc < 0) return rc;
    run_.input.reset(raw);
    rc = avformat_find_stream_info(run_.input.get(), nullptr);
    if (rc < 0) return rc;
    index_ = first_stream_of_type(run_.input.get(), AVMEDIA_TYPE_VIDEO);
    if (index_ < 0) return AVERROR_STREAM_NOT_FOUND;
    stream_ = run_.input->streams[index_];
    decoder_codec_ = preferred_video_decoder(stream_, nullptr, false);
    if (!decoder_codec_) return AVERROR_DECODER_NOT_FOUND;
    bool wants_vt = job_.encoder_name && std::string(job_.encoder_name) == "h264_videotoolbox";
    AVCodecContext* dec = nullptr;
    rc = open_decoder_context(&dec, decoder_codec_, stream_->codecpar, job_.decoder_threads, job_.hardware_decode,
                              &run_.hw, job_.hardware_frames ? 32 : 0,
                              wants_vt ? AV_HWDEVICE_TYPE_VIDEOTOOLBOX : AV_HWDEVICE_TYPE_NONE);
    if (rc < 0) return rc;
    run_.decoder.reset(dec);
    char event[512];
    std::snprintf(event, sizeof event, "codec=%s decoder=%s hardware_requested=%d hardware_active=%d",
                  avcodec_get_name(stream_->codecpar->codec_id), decoder_codec_ ? decoder_codec_->name : "unavailable",
                  job_.hardware_decode ? 1 : 0, run_.hw.device ? 1 : 0);
    log_native_event("transcode_segment_decoder", event);
    return 0;
  }

  // An exact size, the source's own (even) size, or the short side scaled to the job's.
  void choose_output_size() {
    dw_ = run_.decoder->width;
    dh_ = run_.decoder->height;
    if (const auto* exact = std::get_if<ExactSize>(&job_.size)) {
      out_w_ = std::max(2, exact->width & ~1);
      out_h_ = std::max(2, exact->height & ~1);
      filters_ = scale_filter_chain(out_w_, out_h_);
    } else if (std::holds_alternative<SourceSize>(job_.size)) {
      out_w_ = dw_ & ~1;
      out_h_ = dh_ & ~1;
      filters_ = keep_size_filter_chain();
    } else {
      ScaleDimensions dims = compute_scale_dimensions(dw_, dh_, std::get<ShortSide>(job_.size).pixels);
      out_w_ = dims.width;
      out_h_ = dims.height;
      filters_ = short_side_scale_filter(dims);
    }
  }

  // Hardware frames go to the encoder as they are when it takes them unscaled; every other
  // frame passes the scale graph in system memory.
  int choose_frame_path() {
    hw_frames_ = run_.hw.device && codec_supports_pixel_format(encoder_codec_, run_.hw.pixel_format) && out_w_ == dw_ &&
                 out_h_ == dh_ && job_.hardware_frames;
    if (hw_frames_ && !prime_hardware_decoder_frames(run_.input.get(), index_, run_.decoder.get())) {
      log_native_event(pipeline_, "hardware frame context unavailable; using system memory");
      hw_frames_ = false;
    }
    if (job_.require_hardware_frames && !hw_frames_) return KT_ERR_REENCODE_UNSUPPORTED;
    result_.used_hardware_frames = hw_frames_;
    result_.used_hardware_scale = false;
    AVRational time_base = resolve_time_base(run_.input->streams, index_, run_.decoder.get());
    if (hw_frames_) return 0;
    AVPixelFormat in_format = run_.decoder->pix_fmt;
    if (run_.hw.device) {
      if (int rc = software_input_format(&in_format); rc < 0) return rc;
    }
    if (in_format == AV_PIX_FMT_NONE) in_format = static_cast<AVPixelFormat>(stream_->codecpar->format);
    if (in_format < 0) return AVERROR(EINVAL);
    return build_scale_graph(run_.graph, &run_.source, &run_.sink, dw_, dh_, in_format, time_base,
                             run_.decoder->sample_aspect_ratio, filters_);
  }

  // The format hardware frames download to; without one the decoder is reopened in software.
  int software_input_format(AVPixelFormat* in_format) {
    *in_format = AV_PIX_FMT_NONE;
    if (prime_hardware_decoder_frames(run_.input.get(), index_, run_.decoder.get()) && run_.decoder->hw_frames_ctx) {
      *in_format = reinterpret_cast<AVHWFramesContext*>(run_.decoder->hw_frames_ctx->data)->sw_format;
    }
    if (*in_format != AV_PIX_FMT_NONE && *in_format != run_.hw.pixel_format) return 0;
    log_native_event(pipeline_, "hardware download format unavailable; reopening software decoder");
    run_.decoder.reset();
    release_hardware_decoder(run_.hw);
    AVCodecContext* soft = nullptr;
    int rc = open_decoder_context(&soft, decoder_codec_, stream_->codecpar, job_.decoder_threads, false, &run_.hw, 0,
                                  AV_HWDEVICE_TYPE_NONE);
    if (rc < 0) return rc;
    run_.decoder.reset(soft);
    *in_format = run_.decoder->pix_fmt;
    return 0;
  }

  int open_encoder() {
    int rc = avformat_alloc_output_context2(&oc_, nullptr, "mp4", nullptr);
    if (rc < 0 || !oc_) return rc < 0 ? rc : AVERROR(ENOMEM);
    run_.output.reset(oc_);
    out_stream_ = avformat_new_stream(oc_, nullptr);
    if (!out_stream_) return AVERROR(ENOMEM);
    run_.encoder.reset(avcodec_alloc_context3(encoder_codec_));
    if (!run_.encoder) return AVERROR(ENOMEM);
    enc_ = run_.encoder.get();
    configure_encoder();
    AVDictionary* options = nullptr;
    std::string name = encoder_codec_->name;
    if (name == "h264_videotoolbox" && job_.export_quality) {
      av_dict_set(&options, "q", "65", 0);
      av_dict_set(&options, "realtime", "false", 0);
    } else if (name == "libx264" && job_.export_quality) {
      av_dict_set(&options, "preset", "veryfast", 0);
      av_dict_set(&options, "threads", "4", 0);
      av_dict_set(&options, "crf", "16", 0);
    } else {
      apply_preview_tuning(enc_, name, &options);
    }
    rc = avcodec_open2(enc_, encoder_codec_, &options);
    av_dict_free(&options);
    if (rc < 0) return rc;
    const char* pix_name = av_get_pix_fmt_name(enc_->pix_fmt);
    char event[512];
    std::snprintf(event, sizeof event,
                  "encoder=%s hardware_frames=%d hardware_scale=%d memory_path=%s scaler=%s pixel_format=%s",
                  encoder_codec_->name ? encoder_codec_->name : "unknown", hw_frames_ ? 1 : 0, 0,
                  hw_frames_ ? "gpu" : "system", "none", pix_name ? pix_name : "unknown");
    log_native_event(pipeline_, event);
    rc = avcodec_parameters_from_context(out_stream_->codecpar, enc_);
    if (rc < 0) return rc;
    out_stream_->time_base = enc_->time_base;
    copy_video_stream_metadata(stream_, out_stream_);
    return 0;
  }

  // Size, rate, aspect and colour of the encoder, and its frames' memory.
  void configure_encoder() {
    const AVCodecContext* dec = run_.decoder.get();
    enc_->width = out_w_;
    enc_->height = out_h_;
    enc_->time_base = AVRational{rate_.den, rate_.num};
    enc_->framerate = rate_;
    AVRational aspect = dec->sample_aspect_ratio;
    enc_->sample_aspect_ratio = aspect.num > 0 && aspect.den > 0 ? aspect : AVRational{1, 1};
    enc_->color_primaries = dec->color_primaries;
    enc_->color_trc = dec->color_trc;
    enc_->colorspace = dec->colorspace;
    enc_->color_range = dec->color_range;
    enc_->chroma_sample_location = dec->chroma_sample_location;
    if (hw_frames_) {
      enc_->hw_frames_ctx = av_buffer_ref(dec->hw_frames_ctx);
      enc_->hw_device_ctx = av_buffer_ref(run_.hw.device);
      enc_->pix_fmt = run_.hw.pixel_format;
    } else {
      enc_->pix_fmt = AV_PIX_FMT_YUV420P;
    }
    enc_->gop_size = std::max(1, static_cast<int>(std::lround(r_)));
    if (job_.export_quality) enc_->max_b_frames = 0;
    if (oc_->oformat->flags & AVFMT_GLOBALHEADER) enc_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  }

  // Preview files are fragmented; export files get the index in front when asked.
  int write_header() {
    result_.output_started = true;
    if (!(oc_->oformat->flags & AVFMT_NOFILE)) {
      int rc = ffmpeg_open_output(oc_, job_.output_path.c_str(), false);
      if (rc < 0) return rc;
      if (job_.export_quality && job_.faststart) ffmpeg_allow_output_reopen(oc_, job_.output_path.c_str());
    }
    AVDictionary* header = nullptr;
    if (!job_.export_quality) {
      av_dict_set(&header, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
    } else if (job_.faststart) {
      av_dict_set(&header, "movflags", "+faststart", 0);
    }
    int rc = avformat_write_header(oc_, &header);
    av_dict_free(&header);
    if (rc < 0) return rc;
    result_.output_started = false;
    return 0;
  }

  // Seeks to the key frame before the start and counts the slots to fill.
  void seek_to_start() {
    int64_t stream_start = stream_->start_time != AV_NOPTS_VALUE ? stream_->start_time : 0;
    int64_t target = stream_start + av_rescale_q(std::llround(start_ * 1000000.0), AV_TIME_BASE_Q, stream_->time_base);
    if (seek_to_key_frame(run_.input.get(), index_, target)) avcodec_flush_buffers(run_.decoder.get());
    slots_ = window_slots_;
  }

  int allocate_frames() {
    packet_.reset(av_packet_alloc());
    frame_.reset(av_frame_alloc());
    previous_.reset(av_frame_alloc());
    scratch_.reset(av_frame_alloc());
    filtered_.reset(av_frame_alloc());
    if (!packet_ || !frame_ || !previous_ || !scratch_ || !filtered_) return AVERROR(ENOMEM);
    return 0;
  }

  double next_slot() const { return start_ + static_cast<double>(written_) / r_; }

  // Encodes a copy of source into the next slot.
  int emit(AVFrame* source) {
    FramePtr clone(av_frame_clone(source));
    if (!clone) return AVERROR(ENOMEM);
    int rc;
    if (hw_frames_) {
      rc = encode_filtered_frame(clone.get(), enc_, oc_, written_);
    } else {
      rc = ensure_software_frame(clone.get(), scratch_.get());
      if (rc < 0) return rc;
      rc = loaded_filter_library().buffersrc_add_frame_flags(run_.source, clone.get(), AV_BUFFERSRC_FLAG_KEEP_REF);
      if (rc < 0) return rc;
      rc = loaded_filter_library().buffersink_get_frame(run_.sink, filtered_.get());
      if (rc < 0) return rc;
      rc = encode_filtered_frame(filtered_.get(), enc_, oc_, written_);
      av_frame_unref(filtered_.get());
    }
    if (rc < 0) return rc;
    ++written_;
    report_slot_progress();
    return 0;
  }

  // At most one report per 100 ms, and always the last slot's.
  void report_slot_progress() {
    if (!job_.progress || slots_ <= 0) return;
    int64_t now = steady_ns();
    if (written_ == slots_ || !reported_ || now - last_report_ >= 100000000) {
      reported_ = true;
      last_report_ = now;
      report_progress(job_.progress, job_.progress_context,
                      job_.progress_base + job_.progress_span * std::min(static_cast<double>(written_) / slots_, 0.99),
                      "exporting video");
    }
  }

  // Applies the selection rule to one decoded frame; sets done at the end of the range.
  int select(AVFrame* decoded, bool& done) {
    double t = frame_time_sec(decoded, stream_);
    if (t >= end_ - 0.0005) {
      done = true;
      return 0;
    }
    if (next_slot() > t + 0.001) return 0;
    while (written_ < slots_ && have_previous_ && next_slot() + 0.001 < t) {
      if (int rc = emit(previous_.get()); rc < 0) return rc;
    }
    while (written_ < slots_ && t + 0.001 >= next_slot()) {
      if (int rc = emit(decoded); rc < 0) return rc;
    }
    av_frame_unref(previous_.get());
    av_frame_move_ref(previous_.get(), decoded);
    have_previous_ = true;
    if (written_ >= slots_) done = true;
    return 0;
  }

  int receive_all(bool& done) {
    for (;;) {
      int rc = avcodec_receive_frame(run_.decoder.get(), frame_.get());
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return 0;
      decode_failed_ = rc < 0;
      if (rc < 0) return rc;
      rc = select(frame_.get(), done);
      av_frame_unref(frame_.get());
      if (rc < 0 || done) return rc;
    }
  }

  int send_ready(bool& done) {
    for (auto& item : ready_) {
      if (done) break;
      run_.decoder->skip_frame = item.unused ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
      const WindowSide side = window_side(item.packet.get(), stream_, start_, end_);
      packets_since_before_ = side == WindowSide::Before ? 0 : packets_since_before_ + 1;
      int rc = avcodec_send_packet(run_.decoder.get(), item.packet.get());
      decode_failed_ = rc < 0 && rc != AVERROR(EAGAIN);
      if (!decode_failed_) rc = receive_all(done);
      if (rc < 0 && (!decode_failed_ || (side == WindowSide::Inside && !may_be_before_start()))) return rc;
    }
    ready_.clear();
    return 0;
  }

  // Frame threads report a picture's decode error with a later packet, at most one per thread
  // later: an error that may still be that of a packet before the start is taken as its.
  bool may_be_before_start() const {
    const AVCodecContext* decoder = run_.decoder.get();
    const int64_t depth = (decoder->active_thread_type & FF_THREAD_FRAME) ? std::max(decoder->thread_count, 1) : 1;
    return packets_since_before_ <= depth;
  }

  // Damage outside the range never fails the segment: a packet that does not decode is
  // skipped when it lies before the start (between the key frame and the start) or after
  // the end (the broken tail of a crashed recording, read ahead for the decoder's delay).
  // Inside the range it fails as any decode error does. A packet that cannot be read at
  // all ends the input; it fails the segment only when the frames decoded up to it do not
  // reach the end of the range.
  int decode_range() {
    // Packets whose frames lie before the next slot are held back or discarded; the frames
    // selected are those of a full decode.
    gate_.emplace(stream_, job_.skip_unused);
    bool done = slots_ == 0;
    bool input_ended = false;
    int read_error = 0;
    while (!done) {
      if (cancel_requested(job_.cancel)) return KT_ERR_CANCELLED;
      int rc = av_read_frame(run_.input.get(), packet_.get());
      if (rc == AVERROR_EOF || (rc < 0 && avio_feof(run_.input->pb))) {
        input_ended = true;
        break;
      }
      if (rc < 0) {
        read_error = rc;
        input_ended = true;
        break;
      }
      if (packet_->stream_index != index_) {
        av_packet_unref(packet_.get());
        continue;
      }
      ready_.clear();
      gate_->push(packet_.get(), next_slot(), ready_);
      if (rc = send_ready(done); rc < 0) return rc;
    }
    if (input_ended && !done) {
      ready_.clear();
      gate_->finish(ready_);
      if (int rc = send_ready(done); rc < 0) return rc;
    }
    char event[128];
    std::snprintf(event, sizeof event, "threads=%d skipped_packets=%lld", run_.decoder->thread_count,
                  static_cast<long long>(gate_->dropped()));
    log_native_event("transcode_segment_decode", event);
    if (!input_ended || done) return 0;
    avcodec_send_packet(run_.decoder.get(), nullptr);
    if (int rc = receive_all(done); rc < 0) return rc;
    return read_error < 0 && !done ? read_error : 0;
  }

  const SegmentJob& job_;
  SegmentResult& result_;
  const AVRational rate_;
  const double r_;      // frames per second
  const double start_;  // seconds
  const double end_;
  const int64_t window_slots_;
  SegmentRun run_;
  AVStream* stream_ = nullptr;
  int index_ = -1;
  const AVCodec* decoder_codec_ = nullptr;
  const AVCodec* encoder_codec_ = nullptr;
  const char* pipeline_ = nullptr;  // the log tag
  int dw_ = 0, dh_ = 0;             // decoded size
  int out_w_ = 0, out_h_ = 0;
  std::string filters_;
  bool hw_frames_ = false;
  AVFormatContext* oc_ = nullptr;  // owned by run_.output
  AVStream* out_stream_ = nullptr;
  AVCodecContext* enc_ = nullptr;  // owned by run_.encoder
  int64_t slots_ = 0;              // frames the segment holds

  // --- Decoding state.
  PacketPtr packet_;
  FramePtr frame_;
  FramePtr previous_;
  FramePtr scratch_;
  FramePtr filtered_;
  std::optional<UnusedPacketGate> gate_;
  std::vector<UnusedPacketGate::Ready> ready_;
  bool have_previous_ = false;
  bool decode_failed_ = false;  // the last failure came from the decoder, not the encoder
  // Packets sent since the last one before the start (counted from the seek's key frame).
  int64_t packets_since_before_ = std::numeric_limits<int64_t>::max() / 2;
  int64_t written_ = 0;
  int64_t last_report_ = 0;
  bool reported_ = false;
};

}  // namespace

int32_t transcode_segment_video_only(const SegmentJob& job, SegmentResult* result_out) {
  SegmentResult local;
  SegmentResult& result = result_out ? *result_out : local;
  result = SegmentResult{};

  const AVRational rate = segment_rate(job);
  if (rate.num < 1 || rate.den < 1) {
    result.status = AVERROR(EINVAL);
    return AVERROR(EINVAL);
  }
  const SegmentWindow window = segment_window(job.range, av_q2d(rate));
  const auto [first_frame, end_frame] = logged_frames(job.range);

  char event[2048];
  std::snprintf(event, sizeof event, "enter frames=[%lld,%lld) t=[%.2f,%.2f) out=%s", first_frame, end_frame,
                window.start, window.end, job.output_path.c_str());
  log_native_event("transcode_segment", event);
  if (cancel_requested(job.cancel)) {
    result.status = KT_ERR_CANCELLED;
    return KT_ERR_CANCELLED;
  }

  SegmentEncoder encoder(job, result, rate, window);
  const int rc = encoder.run();
  const int64_t written = encoder.written();
  result.status = rc;
  result.frames_written = written;
  result.completed = rc >= 0 && written > 0;
  result.output_started = result.completed;
  encoder.close();
  if (rc >= 0) {
    std::snprintf(event, sizeof event, "exit ok frames=[%lld,%lld) wrote=%lld", first_frame, end_frame,
                  static_cast<long long>(written));
  } else {
    std::snprintf(event, sizeof event, "fail frames=[%lld,%lld) rc=%d err=%s out=%s", first_frame, end_frame, rc,
                  ffmpeg_err_str(rc).c_str(), job.output_path.c_str());
  }
  log_native_event("transcode_segment", event);
  return rc;
}

}  // namespace kestrova
