// The checkpointed proxy transcode: a hardware pass through the re-encoder, parallel
// segments when the source is long enough for the machine's processors, else a single
// pipeline that samples frames in one forward pass and records a checkpoint after every frame.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>

extern "C" {
#include <libavcodec/bsf.h>
}

#include "api_support.hpp"
#include "ffmpeg_util.hpp"
#include "path_io.hpp"
#include "rendering/scale_graph.hpp"
#include "rendering/segment_encoder.hpp"
#include "rendering/transcode.hpp"
#include "proxy/proxy_pipeline.hpp"
#include "proxy/transcode_parallel.hpp"
#include "transfers/transfer_state.hpp"
#include "decoding/video_decoder.hpp"
#include "decoding/audio_choice.hpp"

namespace kestrova {

namespace {

using namespace internal;
namespace fs = std::filesystem;

// A checkpoint without a frame holds nothing to resume: a run that ends before its first
// frame removes it, so that it keeps no later run off the parallel way.
struct UnstartedCheckpoint {
  const char* path;
  const TranscodeState* state;
  ~UnstartedCheckpoint() {
    if (path && state->output_index == 0) remove_transcode_state(path);
  }
};

// One proxy transcode: the hardware pass through the re-encoder, then parallel segments
// for a long source, then the single pipeline, each tried when the one before gave way.
class ProxyTranscoder {
 public:
  ProxyTranscoder(const char* input_path, const char* output_path, double fps, int32_t short_side,
                  const char* state_dir, bool use_hardware, const int32_t* cancel, kt_progress_fn progress,
                  void* context)
      : input_path_(input_path),
        output_path_(output_path),
        in_(input_path),
        out_(output_path),
        dir_(state_dir ? state_dir : ""),
        fps_(fps),
        short_side_(short_side),
        use_hardware_(use_hardware),
        cancel_(cancel),
        progress_(progress),
        context_(context) {}

  int32_t run() {
    if (cancel_requested(cancel_)) return fail(KT_ERR_CANCELLED, "cancelled");
    if (int32_t created = create_output_folder(KT_TRANSCODE_ERR_OUTPUT, kTranscodeVideoOp, output_path_)) {
      reported_ = true;
      return created;
    }
    if (int32_t rc = probe(); rc != 0) return rc;
    if (int32_t rc = look_for_checkpoint(); rc != 0) return rc;
    bool finished = false;
    if (duration_ > 0.1) {
      int32_t rc = hardware_pass(finished);
      if (finished) return rc;
    }
    if (int32_t rc = open_decoder(); rc != 0) return rc;
    int32_t rc = parallel_pass(finished);
    if (finished) return rc;
    return single_pipeline();
  }

  // Frees the graph, the decoder and its device, the encoder, the output and the input.
  void close() {
    graph_.reset();
    decoder_.reset();
    release_hardware_decoder(hw_);
    encoder_.reset();
    output_.reset();
    input_.reset();
  }

  // Whether the failure's message was already stored.
  bool reported() const { return reported_; }

  // Removes the output this run wrote, and the checkpoint of its frames.
  void discard_output(const FileStamp& before) {
    if (file_stamp_utf8(output_path_) == before) return;
    remove_partial_output(output_path_, before);
    if (!state_path_.empty()) remove_transcode_state(state_path_);
  }

 private:
  int32_t fail(int32_t code, const std::string& message) {
    reported_ = true;
    return fail_native(code, kTranscodeVideoOp, message);
  }

  int32_t probe() {
    source_size_ = path_file_size_utf8(input_path_);
    AVFormatContext* raw = nullptr;
    if (ffmpeg_open_input(&raw, input_path_) < 0) return fail(KT_TRANSCODE_ERR_OPEN, "open input failed");
    input_.reset(raw);
    int rc = avformat_find_stream_info(input_.get(), nullptr);
    if (rc < 0) return fail(rc, "find_stream_info failed: " + ffmpeg_err_str(rc));
    video_index_ = first_stream_of_type(input_.get(), AVMEDIA_TYPE_VIDEO);
    audio_index_ = choose_source_audio(input_path_).stream;
    if (video_index_ < 0) return fail(KT_TRANSCODE_ERR_NO_VIDEO, "no video stream");
    stream_ = input_->streams[video_index_];
    duration_ = estimate_duration_sec(input_->duration, stream_);
    char event[256];
    std::snprintf(event, sizeof event, "probe duration=%.1fs audio_idx=%d size=%lld", duration_, audio_index_,
                  static_cast<long long>(source_size_));
    log_native_event(kTranscodeVideoOp, event);
    end_at_the_data();
    return 0;
  }

  // A capture cut short by a crash states a longer duration than its data holds: every way
  // makes the proxy of the data there is, ending at its last frame. The video's stated length
  // is its stream's own, else the container's. The look at the end of the data reads a copy of
  // the input, so that the single pipeline still reads from the start.
  void end_at_the_data() {
    const double stream_sec = stream_->duration > 0 && stream_->duration != AV_NOPTS_VALUE
                                  ? static_cast<double>(stream_->duration) * av_q2d(stream_->time_base)
                                  : 0;
    const double stated = stream_sec > 0 ? stream_sec : duration_;
    if (!(stated > kCutShortSec)) return;
    AVFormatContext* raw = nullptr;
    if (ffmpeg_open_input(&raw, input_path_) < 0) return;
    InputPtr copy(raw);
    if (avformat_find_stream_info(copy.get(), nullptr) < 0 || video_index_ >= static_cast<int>(copy->nb_streams))
      return;
    const std::optional<double> data_end = data_ends_before(copy.get(), video_index_, stated);
    if (!data_end || *data_end <= 0 || *data_end >= stated - kCutShortSec) return;
    char event[256];
    std::snprintf(event, sizeof event,
                  "the source's data ends at %.2f s of its stated %.2f s (the recording was cut short): the proxy "
                  "ends at its last frame",
                  *data_end, stated);
    log_native_event(kTranscodeVideoOp, event);
    duration_ = std::min(duration_, *data_end);
  }

  // A checkpoint of an earlier run keeps this one on the single pipeline, which resumes it.
  // The state file and its temporary are refused when they would be the source.
  int32_t look_for_checkpoint() {
    if (dir_.empty() || source_size_ <= 0) return 0;
    state_path_ = transcode_state_path(dir_, make_transcode_state_key(in_, out_, fps_, short_side_, source_size_));
    constexpr WriterPaths kPaths{.operation = kTranscodeVideoOp,
                                 .same_file_code = KT_ERR_INVALID_ARGUMENT,
                                 .folder_code = KT_TRANSCODE_ERR_OUTPUT};
    if (int32_t refused = check_writer_paths(kPaths, input_path_, output_path_, {state_path_, state_path_ + ".tmp"})) {
      reported_ = true;
      return refused;
    }
    create_directories_utf8(dir_.c_str());
    TranscodeState existing;
    if (read_transcode_state(state_path_, existing) &&
        transcode_state_matches(existing, in_, out_, fps_, short_side_, source_size_)) {
      log_native_event(kTranscodeVideoOp, "resume checkpoint found, skip parallel");
      parallel_allowed_ = false;
    }
    return 0;
  }

  // The re-encoder with hardware encoders only; finished unless it fell short of them.
  int32_t hardware_pass(bool& finished) {
    VideoTranscodeSpec spec = transcode_spec(input_path_, output_path_, 0, duration_, av_d2q(fps_, 1001000), progress_,
                                             context_, "transcode_preview_hardware");
    spec.work_dir = dir_;
    spec.scale_mode = ScaleMode::ShortSide;
    spec.short_side = short_side_;
    spec.audio_mode = AudioMode::CopySource;
    spec.encoder_policy = EncoderPolicy::HardwareOnly;
    spec.tuning = EncoderTuning::Preview;
    spec.hardware_decode = use_hardware_;
    spec.cancel = cancel_;
    VideoTranscodeResult result;
    int32_t hw_rc = run_video_transcode(spec, &result);
    finished = true;
    if (hw_rc == 0) {
      if (!state_path_.empty()) {
        TranscodeState done{in_,
                            out_,
                            source_size_,
                            fps_,
                            short_side_,
                            duration_,
                            duration_,
                            static_cast<int64_t>(std::ceil(fps_ * duration_)),
                            audio_index_ >= 0,
                            true};
        write_transcode_state_atomic(state_path_, done);
      }
      report_progress(progress_, context_, 1.0, "done");
      return 0;
    }
    if (hw_rc == KT_ERR_PART_JOIN_FAILED || hw_rc == KT_ERR_PART_JOIN_TIMEOUT || hw_rc == KT_ERR_CANCELLED) {
      reported_ = true;
      if (hw_rc == KT_ERR_CANCELLED) return fail(KT_ERR_CANCELLED, "cancelled");
      return hw_rc;
    }
    finished = false;
    fs::remove(path_from_utf8(output_path_), ec_);
    report_progress(progress_, context_, 0, "transcoding preview");
    log_native_event(kTranscodeVideoOp, "hardware preview unavailable; using software fallback");
    return 0;
  }

  int32_t open_decoder() {
    codec_ = preferred_video_decoder(stream_, nullptr, false);
    if (!codec_) return fail(KT_TRANSCODE_ERR_DECODER, "decoder not found");
    AVCodecContext* dec = nullptr;
    int rc =
        open_decoder_context(&dec, codec_, stream_->codecpar, 0, use_hardware_, &hw_, 0, AV_HWDEVICE_TYPE_VIDEOTOOLBOX);
    if (rc < 0) return fail(rc, "open decoder failed: " + ffmpeg_err_str(rc));
    decoder_.reset(dec);
    char event[256];
    std::snprintf(event, sizeof event, "codec=%s decoder=%s hardware_requested=%d hardware_active=%d",
                  avcodec_get_name(stream_->codecpar->codec_id), codec_->name, use_hardware_ ? 1 : 0,
                  hw_.device ? 1 : 0);
    log_native_event("transcode_video_decoder", event);
    return 0;
  }

  // Parallel segments when the source holds two parts or more of the length that pays for
  // a part's own seek, encoder and join, as many as the processors and the memory allow.
  int32_t parallel_pass(bool& finished) {
    finished = false;
    if (dir_.empty() || !parallel_allowed_) return 0;
    if (parallel_parts_for_length(duration_, kMaxParallelSegments) < 2) {
      char event[128];
      std::snprintf(event, sizeof event, "single pipeline (duration %.1fs under two parts of %.0fs)", duration_,
                    kMinParallelPartSec);
      log_native_event("transcode_parallel", event);
      return 0;
    }
    AdaptiveParallelDecision decision = choose_parallelism(decoder_->width, decoder_->height, use_hardware_, hw_);
    decision.segments = parallel_parts_for_length(duration_, decision.segments);
    log_parallel_decision(duration_, decision);
    if (decision.segments < 2) {
      log_native_event("transcode_parallel", "single pipeline selected by resource decision");
      return 0;
    }
    int32_t prc = transcode_parallel_adaptive(input_path_, output_path_, fps_, short_side_, dir_.c_str(), duration_,
                                              decision.segments, use_hardware_, cancel_, progress_, context_);
    if (prc == 0) {
      finished = true;
      report_progress(progress_, context_, 1.0, "done");
      return 0;
    }
    if (prc <= KT_ERR_PART_JOIN_FAILED && prc >= KT_ERR_CANCELLED) {
      finished = true;
      reported_ = true;
      return prc;
    }
    fs::remove(path_from_utf8(output_path_), ec_);
    log_native_event("transcode_parallel", "fallback to single pipeline after error " + std::to_string(prc));
    report_progress(progress_, context_, 0, "transcoding");
    return 0;
  }

  int32_t single_pipeline() {
    if (cancel_requested(cancel_)) return fail(KT_ERR_CANCELLED, "cancelled");
    if (int32_t rc = build_graph(); rc != 0) return rc;
    if (int32_t rc = open_encoder(); rc != 0) return rc;
    if (audio_index_ >= 0) {
      out_audio_ = add_audio_output_stream(input_->streams, audio_index_, output_.get());
      if (out_audio_ < 0) return fail(out_audio_, "add audio stream failed: " + ffmpeg_err_str(out_audio_));
    }
    load_checkpoint();
    UnstartedCheckpoint unstarted{checkpoint_, &state_};
    AVFormatContext* oc = output_.get();
    int rc = ffmpeg_open_output(oc, output_path_, false);
    if (rc < 0) return fail(rc, "open output failed");
    AVDictionary* header = nullptr;
    // The MP4 writer describes AC-3 from its first packet, so its moov waits for that packet.
    const bool ac3 = audio_index_ >= 0 && (input_->streams[audio_index_]->codecpar->codec_id == AV_CODEC_ID_AC3 ||
                                           input_->streams[audio_index_]->codecpar->codec_id == AV_CODEC_ID_EAC3);
    av_dict_set(
        &header, "movflags",
        ac3 ? "frag_keyframe+empty_moov+default_base_moof+delay_moov" : "frag_keyframe+empty_moov+default_base_moof",
        0);
    rc = avformat_write_header(oc, &header);
    av_dict_free(&header);
    if (rc < 0) return fail(rc, "write header failed: " + ffmpeg_err_str(rc));
    if (int32_t code = encode_frames(); code != 0) return code;
    if (audio_index_ >= 0 && !state_.audio_copied) {
      if (int32_t code = copy_audio(); code != 0) return code;
    }
    if ((rc = av_write_trailer(oc)) < 0) return fail(rc, "write trailer failed: " + ffmpeg_err_str(rc));
    if (checkpoint_) remove_transcode_state(state_path_);
    report_progress(progress_, context_, 1.0, "done");
    return 0;
  }

  int32_t build_graph() {
    dims_ = compute_scale_dimensions(decoder_->width, decoder_->height, short_side_);
    AVRational time_base = resolve_time_base(input_->streams, video_index_, decoder_.get());
    const std::string filter = short_side_scale_filter(dims_);
    AVPixelFormat in_format = decoder_->pix_fmt != AV_PIX_FMT_NONE
                                  ? decoder_->pix_fmt
                                  : static_cast<AVPixelFormat>(stream_->codecpar->format);
    int rc = build_scale_graph(graph_, &source_, &sink_, decoder_->width, decoder_->height, in_format, time_base,
                               decoder_->sample_aspect_ratio, filter);
    if (rc < 0) return fail(KT_TRANSCODE_ERR_FILTER, "filter graph failed: " + ffmpeg_err_str(rc));
    return 0;
  }

  int32_t open_encoder() {
    AVFormatContext* oc = nullptr;
    int rc = avformat_alloc_output_context2(&oc, nullptr, "mp4", nullptr);
    if (rc < 0 || !oc) return fail(rc < 0 ? rc : AVERROR(ENOMEM), "output alloc failed");
    output_.reset(oc);
    const AVCodec* h264 = find_h264_encoder();
    if (!h264) return fail(KT_TRANSCODE_ERR_OUTPUT, "encoder not found");
    AVStream* out_video = avformat_new_stream(oc, nullptr);
    if (!out_video) return fail(AVERROR(ENOMEM), "output stream failed");
    encoder_.reset(avcodec_alloc_context3(h264));
    if (!encoder_) return fail(AVERROR(ENOMEM), "encoder alloc failed");
    // Frame i is stamped i in the encoder's time base, so that time base must be one slot
    // (1 / fps) exactly: rounding the rate to a whole number would stretch or shrink the
    // proxy for rates such as 0.5 or 2.5.
    int n = std::max(1, static_cast<int>(std::lround(fps_)));
    AVRational rate = av_d2q(fps_, 1001000);
    AVCodecContext* enc = encoder_.get();
    enc->width = dims_.width;
    enc->height = dims_.height;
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
    // The proxy keeps the stored picture and its rotation flag, so it plays as the source does.
    if (!copy_display_matrix(stream_, out_video)) return fail(AVERROR(ENOMEM), "display matrix copy failed");
    return 0;
  }

  // Resumes a matching checkpoint that holds no frame yet; any other is replaced.
  void load_checkpoint() {
    media_duration_ = duration_;
    const double M = media_duration_;
    if (state_path_.empty()) return;
    TranscodeState found;
    bool matches = read_transcode_state(state_path_, found) &&
                   transcode_state_matches(found, in_, out_, fps_, short_side_, source_size_);
    if (matches && found.output_index > 0) {
      fs::remove(path_from_utf8(output_path_), ec_);
      remove_transcode_state(state_path_);
      matches = false;
    }
    if (matches) {
      state_ = found;
      state_.duration_sec = M;
    } else {
      state_ = TranscodeState{in_, out_, source_size_, fps_, short_side_, M, 0, 0, false, false};
      write_transcode_state_atomic(state_path_, state_);
    }
    checkpoint_ = state_path_.c_str();
  }

  int32_t encode_frames() {
    const double M = media_duration_;
    Pipeline p{input_.get(), video_index_, decoder_.get(), source_, sink_,     encoder_.get(), output_.get(),
               fps_,         checkpoint_,  &state_,        cancel_, progress_, context_};
    int rc;
    if (M > 0.1) {
      log_native_event(kTranscodeVideoOp, "single pipeline forward mode");
      rc = sample_forward(p, M);
    } else {
      log_native_event(kTranscodeVideoOp, "single pipeline pts-skip mode");
      rc = transcode_by_pts_skip(p);
    }
    if (rc == KT_ERR_CANCELLED) return fail(KT_ERR_CANCELLED, "cancelled");
    if (rc < 0) return fail(rc, "encode loop failed: " + ffmpeg_err_str(rc));
    if ((rc = flush_encoder(encoder_.get(), output_.get())) < 0)
      return fail(rc, "flush encoder failed: " + ffmpeg_err_str(rc));
    return 0;
  }

  // The source's audio packets, read again from the start, after the video.
  int32_t copy_audio() {
    log_native_event(kTranscodeVideoOp, "copy audio stream");
    AVFormatContext* again = nullptr;
    int rc = ffmpeg_open_input(&again, input_path_);
    if (rc < 0) return fail(rc, "copy audio failed: " + ffmpeg_err_str(rc));
    InputPtr audio_input(again);
    if ((rc = avformat_find_stream_info(again, nullptr)) < 0)
      return fail(rc, "copy audio failed: " + ffmpeg_err_str(rc));
    rc = copy_audio_stream(again, audio_index_, output_.get(), out_audio_);
    if (rc < 0) return fail(rc, "copy audio failed: " + ffmpeg_err_str(rc));
    state_.audio_copied = true;
    if (checkpoint_) write_transcode_state_atomic(state_path_, state_);
    return 0;
  }

  const char* const input_path_;
  const char* const output_path_;
  const std::string in_, out_;
  const std::string dir_;  // the checkpoint folder; empty: none
  const double fps_;
  const int32_t short_side_;
  const bool use_hardware_;
  const int32_t* const cancel_;
  const kt_progress_fn progress_;
  void* const context_;
  std::error_code ec_;
  bool reported_ = false;

  int64_t source_size_ = 0;
  InputPtr input_;
  int video_index_ = -1;
  int audio_index_ = -1;
  AVStream* stream_ = nullptr;
  double duration_ = 0;
  std::string state_path_;
  bool parallel_allowed_ = true;

  // --- The single pipeline.
  const AVCodec* codec_ = nullptr;
  CodecContextPtr decoder_;
  HardwareDecoder hw_;
  GraphPtr graph_;
  AVFilterContext* source_ = nullptr;
  AVFilterContext* sink_ = nullptr;
  ScaleDimensions dims_{};
  OutputPtr output_;
  CodecContextPtr encoder_;
  int out_audio_ = -1;
  double media_duration_ = 0;
  TranscodeState state_;
  const char* checkpoint_ = nullptr;  // state_path_ while a checkpoint is kept
};

}  // namespace

int32_t transcode_video(const char* input_path, const char* output_path, double fps, int32_t short_side,
                        const char* state_dir, bool use_hardware, const int32_t* cancel, kt_progress_fn progress,
                        void* context) {
  if (short_side < 1) short_side = 480;
  if (!(fps > 0)) fps = 1.0;
  if (!input_path || !output_path) return fail_native(KT_ERR_INVALID_ARGUMENT, kTranscodeVideoOp, "open input failed");
  constexpr WriterPaths kPaths{.operation = kTranscodeVideoOp,
                               .same_file_code = KT_ERR_INVALID_ARGUMENT,
                               .folder_code = KT_TRANSCODE_ERR_OUTPUT};
  if (int32_t refused = check_writer_paths(kPaths, input_path, output_path)) return refused;
  // The parallel way empties its scratch folder in the state folder.
  if (lies_inside_folder_utf8(input_path, parallel_scratch_dir(state_dir).c_str()))
    return fail_native(KT_ERR_INVALID_ARGUMENT, kTranscodeVideoOp, "input and output must be different files");
  char event[4096];
  std::snprintf(event, sizeof event, "enter fps=%.2f short=%d hw=%d in=%s out=%s", fps, short_side,
                use_hardware ? 1 : 0, input_path, output_path);
  log_native_event(kTranscodeVideoOp, event);

  ProxyTranscoder transcoder(input_path, output_path, fps, short_side, state_dir, use_hardware, cancel, progress,
                             context);
  const FileStamp before = file_stamp_utf8(output_path);
  const int32_t code = transcoder.run();
  transcoder.close();
  // A failed transcode (a full disk, a broken input) leaves no empty or partial proxy; a paused
  // one keeps what it wrote as before.
  if (code < 0 && code != KT_ERR_CANCELLED) transcoder.discard_output(before);
  if (code < 0 && code != KT_ERR_CANCELLED && !transcoder.reported()) {
    report_native_failure(kTranscodeVideoOp, "failed rc=" + std::to_string(code) + " err=" + ffmpeg_err_str(code));
  }
  if (code == AVERROR(ENOSPC) || code == AVERROR(EFBIG) || code == AVERROR(EDQUOT))
    name_output_in_last_error(output_path);
  log_native_exit(kTranscodeVideoOp, code);
  return code;
}

}  // namespace kestrova
