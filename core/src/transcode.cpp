// The general re-encoder: validation, encoder attempts, audio, and the final join.
#include "transcode.hpp"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "api_support.hpp"
#include "audio_track.hpp"
#include "ffmpeg_util.hpp"
#include "part_muxer.hpp"
#include "path_io.hpp"
#include "segment_encoder.hpp"

namespace kestrova {
namespace {

using namespace internal;
namespace fs = std::filesystem;

struct Attempt {
  std::string encoder;
  bool hardware_frames;
};

int32_t fail_stage(VideoTranscodeResult* result, const char* stage, const std::string& message, int32_t code) {
  if (result) {
    result->failure_stage = stage;
    result->failure_message = message;
  }
  return code;
}

// The AAC track of a re-encode, made on a thread of its own while the video is encoded:
// it depends only on the source range, and on the caller's thread it waited for the whole
// video. The caller reports its progress; `wait` follows the caller's cancel word.
class ConcurrentAudioTrack {
 public:
  ConcurrentAudioTrack(const VideoTranscodeSpec& spec, std::string audio, std::string pcm)
      : spec_(spec), audio_(std::move(audio)), pcm_(std::move(pcm)) {
    try {
      thread_ = std::thread([this] { code_ = encode(&stop_); });
    } catch (const std::system_error&) {
      started_ = false;  // made on the caller's thread by wait()
    }
  }
  ~ConcurrentAudioTrack() { abandon(); }

  // The track's code once it is complete (made here when no thread could be started).
  int32_t wait() {
    if (!started_) return encode(spec_.cancel);
    while (!__atomic_load_n(&finished_, __ATOMIC_ACQUIRE)) {
      if (cancel_requested(spec_.cancel)) __atomic_store_n(&stop_, 1, __ATOMIC_RELEASE);
      std::unique_lock lock(mutex_);
      done_.wait_for(lock, std::chrono::milliseconds(50),
                     [this] { return __atomic_load_n(&finished_, __ATOMIC_ACQUIRE) != 0; });
    }
    thread_.join();
    return code_;
  }

  // Stops the track after a failed video attempt; its files are replaced by the next one.
  void abandon() {
    if (!thread_.joinable()) return;
    __atomic_store_n(&stop_, 1, __ATOMIC_RELEASE);
    thread_.join();
  }

 private:
  int32_t encode(const int32_t* cancel) {
    std::error_code ec;
    fs::remove(path_from_utf8(audio_.c_str()), ec);
    int32_t code = encode_aac_audio_track(spec_.input_path, audio_, pcm_, spec_.start_sec, spec_.end_sec,
                                          spec_.aac_bitrate, spec_.censor_windows, cancel, nullptr, nullptr);
    if (cancel == &stop_ && cancel_requested(spec_.cancel) && code < 0) code = KT_ERR_CANCELLED;
    {
      std::lock_guard lock(mutex_);
      __atomic_store_n(&finished_, 1, __ATOMIC_RELEASE);
    }
    done_.notify_all();
    return code;
  }

  const VideoTranscodeSpec& spec_;
  std::string audio_, pcm_;
  std::thread thread_;
  bool started_ = true;
  int32_t stop_ = 0;
  int32_t finished_ = 0;
  int32_t code_ = 0;
  std::mutex mutex_;
  std::condition_variable done_;
};

// Wall time of the stages of one attempt, for the log: the video, the wait for the audio
// track after it, and the join.
struct StageClock {
  std::chrono::steady_clock::time_point mark = std::chrono::steady_clock::now();
  double video = 0, audio_wait = 0, mux = 0;
  void lap(double& stage) {
    auto now = std::chrono::steady_clock::now();
    stage = std::chrono::duration<double>(now - mark).count();
    mark = now;
  }
  std::string text() const {
    char line[128];
    std::snprintf(line, sizeof line, "video_sec=%.2f audio_wait_sec=%.2f mux_sec=%.2f", video, audio_wait, mux);
    return line;
  }
};

}  // namespace

std::vector<std::string> preferred_h264_encoder_names() { return {"h264_videotoolbox"}; }

int32_t validate_complete_source_timeline(const std::string& input_path, double requested_end, double& duration,
                                          std::string& message) {
  AVFormatContext* raw = nullptr;
  int rc = ffmpeg_open_input(&raw, input_path.c_str());
  InputPtr input(rc >= 0 ? raw : nullptr);
  if (rc >= 0) rc = avformat_find_stream_info(input.get(), nullptr);
  const AVStream* video = nullptr;
  if (rc >= 0) {
    video = first_stream_of(input.get(), AVMEDIA_TYPE_VIDEO);
    if (!video) rc = AVERROR_STREAM_NOT_FOUND;
  }
  if (rc < 0) {
    message = "unable to probe the complete source timeline";
    return rc;
  }
  duration = estimate_duration_sec(input->duration, video);
  if (!std::isfinite(duration) || duration <= 0) {
    message = "source timeline duration is unavailable";
    return KT_ERR_REENCODE_UNSUPPORTED;
  }
  if (std::fabs(requested_end - duration) > 0.05) {
    char text[256];
    std::snprintf(text, sizeof text, "CopySource requires the complete source timeline (requested=%.6fs source=%.6fs)",
                  requested_end, duration);
    message = text;
    return KT_ERR_INVALID_WINDOWS;
  }
  return 0;
}

VideoTranscodeSpec transcode_spec(const char* input_path, const char* output_path, double start_sec, double end_sec,
                                  AVRational rate, kt_progress_fn progress, void* context, const char* label) {
  VideoTranscodeSpec spec;
  spec.input_path = input_path;
  spec.output_path = output_path;
  spec.start_sec = start_sec;
  spec.end_sec = end_sec;
  spec.fps_num = rate.num;
  spec.fps_den = rate.den;
  spec.progress = progress;
  spec.progress_context = context;
  spec.label = label;
  return spec;
}

int32_t run_video_transcode(const VideoTranscodeSpec& spec_in, VideoTranscodeResult* result) {
  if (result) *result = VideoTranscodeResult{};
  VideoTranscodeSpec spec = spec_in;
  const char* label = spec.label.c_str();

  // Validation.
  AVRational rate{0, 1};
  if (spec.fps_num > 0 && spec.fps_den > 0) av_reduce(&rate.num, &rate.den, spec.fps_num, spec.fps_den, 2147483647);
  if (spec.input_path.empty() || spec.output_path.empty() || !std::isfinite(spec.start_sec) ||
      !std::isfinite(spec.end_sec) || spec.start_sec < 0 || spec.end_sec <= spec.start_sec || rate.num < 1 ||
      rate.den < 1) {
    return fail_stage(result, "validation", "invalid transcode specification", KT_ERR_INVALID_WINDOWS);
  }
  if (spec.scale_mode == 1 && spec.short_side < 1)
    return fail_stage(result, "validation", "invalid short-side target", KT_ERR_INVALID_WINDOWS);
  if (spec.scale_mode == 2 && (spec.width <= 0 || spec.height <= 0)) {
    return fail_stage(result, "validation", "invalid exact output dimensions", KT_ERR_INVALID_WINDOWS);
  }
  int64_t previous_end = 0;
  for (const VideoAudioCensorWindow& w : spec.censor_windows) {
    if (w.start_ms < previous_end || w.end_ms <= w.start_ms) {
      return fail_stage(result, "validation", "audio censor windows must be sorted, non-overlapping, and non-empty",
                        KT_ERR_INVALID_WINDOWS);
    }
    previous_end = w.end_ms;
  }
  if (!spec.censor_windows.empty() && spec.audio_mode != AudioMode::EncodeAac) {
    return fail_stage(result, "validation", "audio censor windows require AAC audio encoding", KT_ERR_INVALID_WINDOWS);
  }
  if (spec.audio_mode == AudioMode::EncodeAac && spec.aac_bitrate < 1) {
    return fail_stage(result, "validation", "AAC audio bitrate must be positive", KT_ERR_INVALID_WINDOWS);
  }
  if (spec.audio_mode == AudioMode::CopySource) {
    if (spec.start_sec > 0) {
      return fail_stage(result, "source-audio-validation", "CopySource does not support a trimmed start time",
                        KT_ERR_REENCODE_UNSUPPORTED);
    }
    double duration = 0;
    std::string message;
    int32_t rc = validate_complete_source_timeline(spec.input_path, spec.end_sec, duration, message);
    if (rc != 0) return fail_stage(result, "source-audio-validation", message, rc);
    spec.end_sec = duration;
  }
  if (same_file_utf8(spec.input_path.c_str(), spec.output_path.c_str())) {
    return fail_stage(result, "validation", "input and output must be different files", KT_ERR_INVALID_WINDOWS);
  }

  if (!create_parent_folders_utf8(spec.output_path.c_str())) {
    return fail_stage(result, "temporary-output",
                      "cannot create output folder: " + path_from_utf8(spec.output_path.c_str()).parent_path().string(),
                      AVERROR(EIO));
  }

  // Attempts.
  std::vector<Attempt> attempts;
  if (spec.encoder_policy == 2) {
    attempts.push_back({"libx264", false});
  } else {
    for (const std::string& name : preferred_h264_encoder_names()) attempts.push_back({name, true});
    for (const std::string& name : preferred_h264_encoder_names()) attempts.push_back({name, false});
    if (spec.encoder_policy != 0) attempts.push_back({"libx264", false});
  }

  // Scratch folder.
  fs::path output = path_from_utf8(spec.output_path.c_str());
  fs::path scratch;
  std::error_code ec;
  if (spec.audio_mode != AudioMode::None) {
    fs::path base = !spec.work_dir.empty()     ? path_from_utf8(spec.work_dir.c_str())
                    : output.has_parent_path() ? output.parent_path()
                                               : fs::current_path(ec);
    fs::create_directories(base, ec);
    if (ec) return fail_stage(result, "temporary-output", ec.message(), AVERROR(EIO));
    auto count = std::chrono::steady_clock::now().time_since_epoch().count();
    for (int i = 0; i < 64 && scratch.empty(); ++i) {
      fs::path candidate = base / ("video-transcode-" + std::to_string(count) + "-" + std::to_string(i));
      if (fs::create_directory(candidate, ec)) {
        scratch = candidate;
      } else if (ec) {
        return fail_stage(result, "temporary-output", ec.message(), AVERROR(EIO));
      }
    }
    if (scratch.empty())
      return fail_stage(result, "temporary-output", "unable to allocate a temporary output directory", AVERROR(EIO));
  }
  auto remove_scratch = [&] {
    if (!scratch.empty()) fs::remove_all(scratch, ec);
  };
  const std::string video_file = scratch.empty() ? spec.output_path : (scratch / "video.mp4").string();

  report_progress(spec.progress, spec.progress_context, 0,
                  spec.export_quality == 1 ? "exporting video" : "transcoding preview");
  std::string attempts_text;
  bool stored_message = false;
  int32_t last_code = 0;
  const double span = spec.audio_mode == AudioMode::CopySource  ? 0.87
                      : spec.audio_mode == AudioMode::EncodeAac ? 0.9
                                                                : 1.0;
  for (const Attempt& attempt : attempts) {
    if (!avcodec_find_encoder_by_name(attempt.encoder.c_str())) continue;
    if (cancel_requested(spec.cancel)) {
      last_code = KT_ERR_CANCELLED;
      break;
    }
    fs::remove(path_from_utf8(video_file.c_str()), ec);
    SegmentJob job;
    job.input_path = spec.input_path;
    job.output_path = video_file;
    job.fps = av_q2d(rate);
    job.fps_num = rate.num;
    job.fps_den = rate.den;
    job.short_side = spec.short_side;
    job.hardware_decode = spec.hardware_decode;
    job.start_sec = spec.start_sec;
    job.end_sec = spec.end_sec;
    job.keep_source_size = spec.scale_mode == 0;
    if (spec.scale_mode == 2) {
      job.width = spec.width;
      job.height = spec.height;
    }
    job.encoder_name = attempt.encoder.c_str();
    job.export_quality = spec.export_quality == 1;
    job.hardware_frames = attempt.hardware_frames;
    job.require_hardware_frames = attempt.hardware_frames;
    job.cancel = spec.cancel;
    job.progress = spec.progress;
    job.progress_context = spec.progress_context;
    job.progress_base = 0;
    job.progress_span = span;
    // One segment over the whole range: its decoder takes FFmpeg's automatic threads, as
    // the encoder keeps its own; a single decoding thread left the encoder waiting.
    job.decoder_threads = 0;
    // The final file is assembled from the scratch video by the part muxer, which writes
    // its own index; only a video written straight to the output needs one at the front.
    job.faststart = scratch.empty();
    std::string audio = spec.audio_mode == AudioMode::EncodeAac ? (scratch / "audio.m4a").string() : "";
    std::optional<ConcurrentAudioTrack> audio_track;
    if (!audio.empty()) audio_track.emplace(spec, audio, (scratch / "audio.pcm").string());
    SegmentResult segment;
    StageClock clock;
    int32_t rc = transcode_segment_video_only(job, &segment);
    clock.lap(clock.video);
    if (rc >= 0 && segment.frames_written == 0) rc = AVERROR(EIO);
    bool audio_copied = false;
    if (rc < 0 && audio_track) audio_track->abandon();
    if (rc >= 0 && spec.audio_mode == AudioMode::EncodeAac) {
      report_progress(spec.progress, spec.progress_context, 0.92, "exporting audio");
      rc = audio_track->wait();
      clock.lap(clock.audio_wait);
      if (rc >= 0) {
        report_progress(spec.progress, spec.progress_context, 0.96, "muxing audio and video");
        rc = mux_parallel_output(audio, spec.output_path, {video_file}, {segment}, rate, spec.cancel, nullptr, nullptr,
                                 spec.end_sec - spec.start_sec, nullptr, spec.export_quality == 1);
        if (rc >= 0) report_progress(spec.progress, spec.progress_context, 0.99, "finalizing export");
      }
    } else if (rc >= 0 && spec.audio_mode == AudioMode::CopySource) {
      rc = mux_parallel_output(spec.input_path, spec.output_path, {video_file}, {segment}, rate, spec.cancel,
                               spec.progress, spec.progress_context, spec.end_sec - spec.start_sec, &audio_copied,
                               spec.export_quality == 1);
    }
    if (rc >= 0) {
      if (result) {
        result->frames_written = segment.frames_written;
        result->encoder_name = attempt.encoder;
        result->used_hardware_frames = segment.used_hardware_frames;
        result->used_hardware_scale = segment.used_hardware_scale;
        result->audio_copied = audio_copied;
      }
      std::string event = "encoder=" + attempt.encoder +
                          " hardware_frames=" + (segment.used_hardware_frames ? "1" : "0") +
                          " hardware_scale=" + (segment.used_hardware_scale ? "1" : "0");
      log_native_event(label, event);
      clock.lap(clock.mux);
      log_native_event((spec.label + "_stages").c_str(), clock.text());
      remove_scratch();
      return 0;
    }
    last_code = rc;
    if (!attempts_text.empty()) attempts_text += ", ";
    attempts_text +=
        attempt.encoder + (attempt.hardware_frames ? "[hardware-frames]=" : "[system-memory]=") + ffmpeg_err_str(rc);
    const char* stage;
    bool mux_stage = false;
    if (rc == KT_ERR_CANCELLED) {
      stage = "cancelled";
    } else if (rc == KT_ERR_PART_JOIN_TIMEOUT || rc == KT_ERR_PART_JOIN_FAILED) {
      stage = spec.audio_mode == AudioMode::EncodeAac ? "encoded-audio-mux" : "source-audio-mux";
      mux_stage = true;
    } else if (spec.audio_mode != AudioMode::CopySource && (segment.completed || segment.output_started)) {
      stage = "post-processing";
    } else {
      stage = "video-encode";
    }
    std::string error = ffmpeg_err_str(rc);
    if (mux_stage && *last_native_error()) error = copy_last_native_error();
    std::string message = std::string(stage) + " failed after encoder=" + attempt.encoder +
                          " hardware_frames_required=" + (attempt.hardware_frames ? "1" : "0") + " error=" + error;
    if (result) {
      result->encoder_name = attempt.encoder;
      result->failure_stage = stage;
      result->failure_message = message;
    }
    stored_message = true;
    log_native_event((spec.label + "_attempt_failed").c_str(), message);
    if (std::string(stage) == "post-processing" || rc == KT_ERR_PART_JOIN_FAILED || rc == KT_ERR_PART_JOIN_TIMEOUT ||
        rc == KT_ERR_CANCELLED)
      break;
  }

  remove_scratch();
  fs::remove(output, ec);
  if (last_code == KT_ERR_CANCELLED && !stored_message) {
    return fail_stage(result, "cancelled", "transcode cancelled", KT_ERR_CANCELLED);
  }
  if (last_code < KT_ERR_CANCELLED || last_code > KT_ERR_PART_JOIN_FAILED) {
    std::string text = attempts_text.empty() ? "no compatible H.264 encoder available" : attempts_text;
    log_native_event((spec.label + "_unavailable").c_str(), text);
    if (!stored_message) {
      return fail_stage(result, "encoder-selection", "no compatible H.264 encoder available",
                        AVERROR_ENCODER_NOT_FOUND);
    }
  }
  return last_code;
}

}  // namespace kestrova
