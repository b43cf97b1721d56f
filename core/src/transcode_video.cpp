// The checkpointed proxy transcode: a hardware pass through the re-encoder, parallel
// segments for long sources, else a single pipeline that samples frames by seeking and
// records a checkpoint after every frame.
#include <cmath>
#include <cstdio>
#include <filesystem>

extern "C" {
#include <libavcodec/bsf.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
}

#include "api_support.hpp"
#include "ffmpeg_util.hpp"
#include "path_io.hpp"
#include "scale_graph.hpp"
#include "segment_encoder.hpp"
#include "transcode.hpp"
#include "transcode_parallel.hpp"
#include "transfer_state.hpp"
#include "video_decoder.hpp"

namespace kestrova {

namespace {

using namespace internal;
namespace fs = std::filesystem;
constexpr const char* kOp = "transcode_video";

struct Pipeline {
  AVFormatContext* input;
  int video_index;
  AVCodecContext* decoder;
  AVFilterContext* source;
  AVFilterContext* sink;
  AVCodecContext* encoder;
  AVFormatContext* output;
  double rate;
  const char* state_path;
  TranscodeState* state;
  const int32_t* cancel;
  kt_progress_fn progress;
  void* context;
};

// A checkpoint without a frame holds nothing to resume: a run that ends before its first
// frame removes it, so that it keeps no later run off the parallel way.
struct UnstartedCheckpoint {
  const char* path;
  const TranscodeState* state;
  ~UnstartedCheckpoint() {
    if (path && state->output_index == 0) remove_transcode_state(path);
  }
};

// Graph, encode and checkpoint of one selected frame.
int encode_selected(Pipeline& p, AVFrame* frame, int64_t& index, double next_time, FramePtr& filtered) {
  int rc = av_buffersrc_add_frame_flags(p.source, frame, AV_BUFFERSRC_FLAG_KEEP_REF);
  if (rc < 0) return rc;
  rc = av_buffersink_get_frame(p.sink, filtered.get());
  if (rc < 0) return rc;
  rc = encode_filtered_frame(filtered.get(), p.encoder, p.output, index);
  av_frame_unref(filtered.get());
  if (rc < 0) return rc;
  ++index;
  if (p.state_path) save_transcode_checkpoint(p.state_path, *p.state, next_time, index);
  return 0;
}

}  // namespace

int transcode_by_seek(Pipeline& p, double duration) {
  AVStream* stream = p.input->streams[p.video_index];
  PacketPtr packet(av_packet_alloc());
  FramePtr frame(av_frame_alloc()), fallback(av_frame_alloc()), scratch(av_frame_alloc()), filtered(av_frame_alloc());
  FramePtr last_taken(av_frame_alloc());
  if (!packet || !frame || !fallback || !scratch || !filtered || !last_taken) return AVERROR(ENOMEM);
  const double step = 1.0 / p.rate;
  const int64_t start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
  int64_t index = 0;
  bool have_last = false;
  int status = 0;
  for (int64_t slot = 0;; ++slot) {
    double m = slot * step;
    if (!(m < duration - 0.001)) break;
    if (cancel_requested(p.cancel)) return KT_ERR_CANCELLED;
    int64_t target = start + av_rescale_q(std::llround(m * 1000000.0), AV_TIME_BASE_Q, stream->time_base);
    bool usable = av_seek_frame(p.input, p.video_index, target, AVSEEK_FLAG_BACKWARD) >= 0;
    bool taken = false, have_fallback = false, decode_error = false, ended_empty = false;
    if (usable) {
      avcodec_flush_buffers(p.decoder);
      bool decoded_any = false;
      for (int packets = 0; packets < 8192 && !taken && !decode_error; ++packets) {
        int rc = av_read_frame(p.input, packet.get());
        bool eof = rc < 0;
        if (!eof && packet->stream_index != p.video_index) {
          av_packet_unref(packet.get());
          continue;
        }
        rc = avcodec_send_packet(p.decoder, eof ? nullptr : packet.get());
        av_packet_unref(packet.get());
        if (rc < 0 && rc != AVERROR(EAGAIN) && rc != AVERROR_EOF) {
          decode_error = true;
          break;
        }
        for (;;) {
          rc = avcodec_receive_frame(p.decoder, frame.get());
          if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
          if (rc < 0) {
            decode_error = true;
            break;
          }
          decoded_any = true;
          if ((rc = ensure_software_frame(frame.get(), scratch.get())) < 0) {
            decode_error = true;
            break;
          }
          double t = frame_time_sec(frame.get(), stream);
          if (t + 0.0005 >= m) {
            taken = true;
            break;
          }
          av_frame_unref(fallback.get());
          av_frame_move_ref(fallback.get(), frame.get());
          have_fallback = true;
        }
        if (eof) {
          if (!taken && !decoded_any) ended_empty = true;
          break;
        }
      }
      if (ended_empty && !have_last) return AVERROR_EOF;
    }
    AVFrame* chosen = nullptr;
    if (taken) {
      chosen = frame.get();
    } else if (have_fallback && !decode_error) {
      chosen = fallback.get();
    }
    if (chosen) {
      av_frame_unref(last_taken.get());
      av_frame_ref(last_taken.get(), chosen);
      have_last = true;
    } else if (have_last) {
      // A slot whose seek or decode failed repeats the previous frame, so that the
      // video keeps its length against the copied audio.
      chosen = last_taken.get();
    } else {
      continue;
    }
    status = encode_selected(p, chosen, index, m + step, filtered);
    av_frame_unref(frame.get());
    if (status < 0) return status;
    report_progress(p.progress, p.context, std::min((m + step) / duration, 0.99), "transcoding");
  }
  return status;
}

int transcode_by_pts_skip(Pipeline& p) {
  AVStream* stream = p.input->streams[p.video_index];
  PacketPtr packet(av_packet_alloc());
  FramePtr frame(av_frame_alloc()), scratch(av_frame_alloc()), filtered(av_frame_alloc());
  if (!packet || !frame || !scratch || !filtered) return AVERROR(ENOMEM);
  const double step = 1.0 / p.rate;
  double duration = estimate_duration_sec(0, stream);
  double s = 0;
  int64_t index = 0, decoded = 0;
  for (bool eof = false; !eof;) {
    if (cancel_requested(p.cancel)) return KT_ERR_CANCELLED;
    int rc = av_read_frame(p.input, packet.get());
    eof = rc < 0;
    if (!eof && packet->stream_index != p.video_index) {
      av_packet_unref(packet.get());
      continue;
    }
    rc = avcodec_send_packet(p.decoder, eof ? nullptr : packet.get());
    av_packet_unref(packet.get());
    if (rc < 0 && rc != AVERROR(EAGAIN) && rc != AVERROR_EOF) return rc;
    for (;;) {
      rc = avcodec_receive_frame(p.decoder, frame.get());
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
      if (rc < 0) return rc;
      ++decoded;
      if ((rc = ensure_software_frame(frame.get(), scratch.get())) < 0) return rc;
      double t = frame_time_sec(frame.get(), stream);
      if (t + 0.001 < s) {
        av_frame_unref(frame.get());
        continue;
      }
      s += step;
      rc = encode_selected(p, frame.get(), index, s, filtered);
      av_frame_unref(frame.get());
      if (rc < 0) return rc;
      double fraction = duration > 0 ? t / duration : static_cast<double>(index) / decoded;
      report_progress(p.progress, p.context, std::min(fraction, 0.99), "transcoding");
    }
  }
  return 0;
}

int add_audio_output_stream(AVStream* const* streams, int audio_index, AVFormatContext* output) {
  AVStream* source = streams[audio_index];
  AVStream* stream = avformat_new_stream(output, nullptr);
  if (!stream) return AVERROR(ENOMEM);
  int rc = avcodec_parameters_copy(stream->codecpar, source->codecpar);
  if (rc < 0) return rc;
  stream->codecpar->codec_tag = 0;
  stream->time_base = source->time_base;
  stream->disposition = source->disposition;
  av_dict_copy(&stream->metadata, source->metadata, 0);
  return stream->index;
}

int copy_audio_stream(AVFormatContext* input, int audio_index, AVFormatContext* output, int output_index) {
  AVStream* source = input->streams[audio_index];
  AVStream* target = output->streams[output_index];
  BsfPtr bsf;
  if (source->codecpar->codec_id == AV_CODEC_ID_AAC) {
    const AVBitStreamFilter* filter = av_bsf_get_by_name("aac_adtstoasc");
    AVBSFContext* b = nullptr;
    if (filter && av_bsf_alloc(filter, &b) >= 0) {
      bsf.reset(b);
      if (avcodec_parameters_copy(b->par_in, source->codecpar) < 0 ||
          (b->time_base_in = source->time_base, av_bsf_init(b) < 0)) {
        bsf.reset();
      }
    }
  }
  int64_t start = source->start_time != AV_NOPTS_VALUE ? source->start_time : 0;
  av_seek_frame(input, audio_index, start, AVSEEK_FLAG_BACKWARD);
  PacketPtr packet(av_packet_alloc());
  if (!packet) return AVERROR(ENOMEM);
  int64_t written = 0;
  auto write = [&](AVPacket* pkt) -> int {
    av_packet_rescale_ts(pkt, source->time_base, target->time_base);
    pkt->stream_index = output_index;
    pkt->pos = -1;
    int rc = av_interleaved_write_frame(output, pkt);
    if (rc >= 0) ++written;
    return rc;
  };
  for (bool eof = false; !eof;) {
    int rc = av_read_frame(input, packet.get());
    eof = rc < 0;
    if (!eof && packet->stream_index != audio_index) {
      av_packet_unref(packet.get());
      continue;
    }
    if (!bsf) {
      if (eof) break;
      rc = write(packet.get());
      av_packet_unref(packet.get());
      if (rc < 0) return rc;
      continue;
    }
    rc = av_bsf_send_packet(bsf.get(), eof ? nullptr : packet.get());
    av_packet_unref(packet.get());
    if (rc < 0) return rc;
    while ((rc = av_bsf_receive_packet(bsf.get(), packet.get())) == 0) {
      rc = write(packet.get());
      av_packet_unref(packet.get());
      if (rc < 0) return rc;
    }
    if (rc != AVERROR(EAGAIN) && rc != AVERROR_EOF) return rc;
  }
  return written > 0 ? 0 : AVERROR_EOF;
}

int32_t transcode_video(const char* input_path, const char* output_path, double fps, int32_t short_side,
                        const char* state_dir, bool use_hardware, const int32_t* cancel, kt_progress_fn progress,
                        void* context) {
  if (short_side < 1) short_side = 480;
  if (!(fps > 0)) fps = 1.0;
  if (!input_path || !output_path) return fail_native(KT_ERR_INVALID_ARGUMENT, kOp, "open input failed");
  if (int32_t refused = refuse_output_over_input(KT_ERR_INVALID_ARGUMENT, kOp, input_path, output_path)) return refused;
  char event[4096];
  std::snprintf(event, sizeof event, "enter fps=%.2f short=%d hw=%d in=%s out=%s", fps, short_side,
                use_hardware ? 1 : 0, input_path, output_path);
  log_native_event(kOp, event);
  const std::string in = input_path, out = output_path;
  const std::string dir = state_dir ? state_dir : "";
  std::error_code ec;

  InputPtr input;
  CodecContextPtr decoder;
  HardwareDecoder hw;
  CodecContextPtr encoder;
  OutputPtr output;
  GraphPtr graph;
  bool reported = false;
  auto fail = [&](int32_t code, const std::string& message) {
    reported = true;
    return fail_native(code, kOp, message);
  };

  int32_t code = [&]() -> int32_t {
    if (cancel_requested(cancel)) return fail(KT_ERR_CANCELLED, "cancelled");
    if (int32_t created = create_output_folder(KT_TRANSCODE_ERR_OUTPUT, kOp, output_path)) {
      reported = true;
      return created;
    }
    int64_t source_size = path_file_size_utf8(input_path);
    AVFormatContext* raw = nullptr;
    if (ffmpeg_open_input(&raw, input_path) < 0) return fail(KT_TRANSCODE_ERR_OPEN, "open input failed");
    input.reset(raw);
    int rc = avformat_find_stream_info(input.get(), nullptr);
    if (rc < 0) return fail(rc, "find_stream_info failed: " + ffmpeg_err_str(rc));
    int video_index = first_stream_of_type(input.get(), AVMEDIA_TYPE_VIDEO);
    int audio_index = first_stream_of_type(input.get(), AVMEDIA_TYPE_AUDIO);
    if (video_index < 0) return fail(KT_TRANSCODE_ERR_NO_VIDEO, "no video stream");
    AVStream* stream = input->streams[video_index];
    double D = estimate_duration_sec(input->duration, stream);
    std::snprintf(event, sizeof event, "probe duration=%.1fs audio_idx=%d size=%lld", D, audio_index,
                  static_cast<long long>(source_size));
    log_native_event(kOp, event);

    std::string state_path;
    bool parallel_allowed = true;
    if (!dir.empty() && source_size > 0) {
      create_directories_utf8(dir.c_str());
      state_path = transcode_state_path(dir, make_transcode_state_key(in, out, fps, short_side, source_size));
      TranscodeState existing;
      if (read_transcode_state(state_path, existing) &&
          transcode_state_matches(existing, in, out, fps, short_side, source_size)) {
        log_native_event(kOp, "resume checkpoint found, skip parallel");
        parallel_allowed = false;
      }
    }

    if (D > 0.1) {
      VideoTranscodeSpec spec = transcode_spec(input_path, output_path, 0, D, av_d2q(fps, 1001000), progress, context,
                                               "transcode_preview_hardware");
      spec.work_dir = dir;
      spec.scale_mode = ScaleMode::ShortSide;
      spec.short_side = short_side;
      spec.audio_mode = AudioMode::CopySource;
      spec.encoder_policy = EncoderPolicy::HardwareOnly;
      spec.tuning = EncoderTuning::Preview;
      spec.hardware_decode = use_hardware;
      spec.cancel = cancel;
      VideoTranscodeResult result;
      int32_t hw_rc = run_video_transcode(spec, &result);
      if (hw_rc == 0) {
        if (!state_path.empty()) {
          TranscodeState done{
              in,  out, source_size, fps, short_side, D, D, static_cast<int64_t>(std::ceil(fps * D)), audio_index >= 0,
              true};
          write_transcode_state_atomic(state_path, done);
        }
        report_progress(progress, context, 1.0, "done");
        return 0;
      }
      if (hw_rc == KT_ERR_PART_JOIN_FAILED || hw_rc == KT_ERR_PART_JOIN_TIMEOUT || hw_rc == KT_ERR_CANCELLED) {
        reported = true;
        if (hw_rc == KT_ERR_CANCELLED) return fail(KT_ERR_CANCELLED, "cancelled");
        return hw_rc;
      }
      fs::remove(path_from_utf8(output_path), ec);
      report_progress(progress, context, 0, "transcoding preview");
      log_native_event(kOp, "hardware preview unavailable; using software fallback");
    }

    const AVCodec* codec = preferred_video_decoder(stream, nullptr, false);
    if (!codec) return fail(KT_TRANSCODE_ERR_DECODER, "decoder not found");
    AVCodecContext* dec = nullptr;
    rc = open_decoder_context(&dec, codec, stream->codecpar, 0, use_hardware, &hw, 0, AV_HWDEVICE_TYPE_VIDEOTOOLBOX);
    if (rc < 0) return fail(rc, "open decoder failed: " + ffmpeg_err_str(rc));
    decoder.reset(dec);
    std::snprintf(event, sizeof event, "codec=%s decoder=%s hardware_requested=%d hardware_active=%d",
                  avcodec_get_name(stream->codecpar->codec_id), codec->name, use_hardware ? 1 : 0, hw.device ? 1 : 0);
    log_native_event("transcode_video_decoder", event);

    if (!dir.empty() && D > 300 && parallel_allowed) {
      AdaptiveParallelDecision decision = choose_parallelism(decoder->width, decoder->height, use_hardware, hw);
      log_parallel_decision(D, decision);
      if (decision.segments < 2) {
        log_native_event("transcode_parallel", "single pipeline selected by resource decision");
      } else {
        int32_t prc = transcode_parallel_adaptive(input_path, output_path, fps, short_side, dir.c_str(), D,
                                                  decision.segments, use_hardware, cancel, progress, context);
        if (prc == 0) {
          report_progress(progress, context, 1.0, "done");
          return 0;
        }
        if (prc <= KT_ERR_PART_JOIN_FAILED && prc >= KT_ERR_CANCELLED) {
          reported = true;
          return prc;
        }
        fs::remove(path_from_utf8(output_path), ec);
        log_native_event("transcode_parallel", "fallback to single pipeline after error " + std::to_string(prc));
        report_progress(progress, context, 0, "transcoding");
      }
    } else if (D <= 300) {
      log_native_event("transcode_parallel", "single pipeline (duration <= 300s)");
    }

    // Single pipeline.
    if (cancel_requested(cancel)) return fail(KT_ERR_CANCELLED, "cancelled");
    ScaleDimensions dims = compute_scale_dimensions(decoder->width, decoder->height, short_side);
    AVRational time_base = resolve_time_base(input->streams, video_index, decoder.get());
    const std::string filter = short_side_scale_filter(dims);
    AVFilterContext *source = nullptr, *sink = nullptr;
    AVPixelFormat in_format =
        decoder->pix_fmt != AV_PIX_FMT_NONE ? decoder->pix_fmt : static_cast<AVPixelFormat>(stream->codecpar->format);
    rc = build_scale_graph(graph, &source, &sink, decoder->width, decoder->height, in_format, time_base,
                           decoder->sample_aspect_ratio, filter);
    if (rc < 0) return fail(KT_TRANSCODE_ERR_FILTER, "filter graph failed: " + ffmpeg_err_str(rc));

    AVFormatContext* oc = nullptr;
    rc = avformat_alloc_output_context2(&oc, nullptr, "mp4", nullptr);
    if (rc < 0 || !oc) return fail(rc < 0 ? rc : AVERROR(ENOMEM), "output alloc failed");
    output.reset(oc);
    const AVCodec* h264 = find_h264_encoder();
    if (!h264) return fail(KT_TRANSCODE_ERR_OUTPUT, "encoder not found");
    AVStream* out_video = avformat_new_stream(oc, nullptr);
    if (!out_video) return fail(AVERROR(ENOMEM), "output stream failed");
    encoder.reset(avcodec_alloc_context3(h264));
    if (!encoder) return fail(AVERROR(ENOMEM), "encoder alloc failed");
    // Frame i is stamped i in the encoder's time base, so that time base must be one slot
    // (1 / fps) exactly: rounding the rate to a whole number would stretch or shrink the
    // proxy for rates such as 0.5 or 2.5.
    int n = std::max(1, static_cast<int>(std::lround(fps)));
    AVRational rate = av_d2q(fps, 1001000);
    AVCodecContext* enc = encoder.get();
    enc->width = dims.width;
    enc->height = dims.height;
    enc->time_base = AVRational{rate.den, rate.num};
    enc->framerate = rate;
    enc->pix_fmt = AV_PIX_FMT_YUV420P;
    enc->gop_size = n;
    enc->sample_aspect_ratio = AVRational{1, 1};
    if (oc->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* options = nullptr;
    apply_preview_tuning(enc, h264->name, &options);
    rc = avcodec_open2(enc, h264, &options);
    av_dict_free(&options);
    if (rc < 0) return fail(rc, "open encoder failed: " + ffmpeg_err_str(rc));
    if ((rc = avcodec_parameters_from_context(out_video->codecpar, enc)) < 0)
      return fail(rc, "encoder parameters failed");
    out_video->time_base = enc->time_base;
    int out_audio = -1;
    if (audio_index >= 0) {
      out_audio = add_audio_output_stream(input->streams, audio_index, oc);
      if (out_audio < 0) return fail(out_audio, "add audio stream failed: " + ffmpeg_err_str(out_audio));
    }

    double M = estimate_duration_sec(input->duration, stream);
    TranscodeState state;
    const char* checkpoint = nullptr;
    if (!state_path.empty()) {
      TranscodeState found;
      bool matches = read_transcode_state(state_path, found) &&
                     transcode_state_matches(found, in, out, fps, short_side, source_size);
      if (matches && found.output_index > 0) {
        fs::remove(path_from_utf8(output_path), ec);
        remove_transcode_state(state_path);
        matches = false;
      }
      if (matches) {
        state = found;
        state.duration_sec = M;
      } else {
        state = TranscodeState{in, out, source_size, fps, short_side, M, 0, 0, false, false};
        write_transcode_state_atomic(state_path, state);
      }
      checkpoint = state_path.c_str();
    }
    UnstartedCheckpoint unstarted{checkpoint, &state};

    if ((rc = ffmpeg_open_output(oc, output_path, false)) < 0) return fail(rc, "open output failed");
    AVDictionary* header = nullptr;
    av_dict_set(&header, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
    rc = avformat_write_header(oc, &header);
    av_dict_free(&header);
    if (rc < 0) return fail(rc, "write header failed: " + ffmpeg_err_str(rc));

    Pipeline p{input.get(), video_index, decoder.get(), source, sink,     enc,    oc,
               fps,         checkpoint,  &state,        cancel, progress, context};
    if (M > 0.1) {
      log_native_event(kOp, "single pipeline seek mode");
      rc = transcode_by_seek(p, M);
    } else {
      log_native_event(kOp, "single pipeline pts-skip mode");
      rc = transcode_by_pts_skip(p);
    }
    if (rc == KT_ERR_CANCELLED) return fail(KT_ERR_CANCELLED, "cancelled");
    if (rc < 0) return fail(rc, "encode loop failed: " + ffmpeg_err_str(rc));
    if ((rc = flush_encoder(enc, oc)) < 0) return fail(rc, "flush encoder failed: " + ffmpeg_err_str(rc));
    if (audio_index >= 0 && !state.audio_copied) {
      log_native_event(kOp, "copy audio stream");
      AVFormatContext* again = nullptr;
      if ((rc = ffmpeg_open_input(&again, input_path)) < 0) return fail(rc, "copy audio failed: " + ffmpeg_err_str(rc));
      InputPtr audio_input(again);
      if ((rc = avformat_find_stream_info(again, nullptr)) < 0)
        return fail(rc, "copy audio failed: " + ffmpeg_err_str(rc));
      rc = copy_audio_stream(again, audio_index, oc, out_audio);
      if (rc < 0) return fail(rc, "copy audio failed: " + ffmpeg_err_str(rc));
      state.audio_copied = true;
      if (checkpoint) write_transcode_state_atomic(state_path, state);
    }
    if ((rc = av_write_trailer(oc)) < 0) return fail(rc, "write trailer failed: " + ffmpeg_err_str(rc));
    if (checkpoint) remove_transcode_state(state_path);
    report_progress(progress, context, 1.0, "done");
    return 0;
  }();

  graph.reset();
  decoder.reset();
  release_hardware_decoder(hw);
  encoder.reset();
  output.reset();
  input.reset();
  if (code < 0 && code != KT_ERR_CANCELLED && !reported) {
    report_native_failure(kOp, "failed rc=" + std::to_string(code) + " err=" + ffmpeg_err_str(code));
  }
  log_native_exit(kOp, code);
  return code;
}

}  // namespace kestrova
