// The general re-encoder: validation, encoder attempts, audio, and the final join.
#include "rendering/transcode.hpp"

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
#include "rendering/audio_track.hpp"
#include "ffmpeg_util.hpp"
#include "rendering/part_muxer.hpp"
#include "path_io.hpp"
#include "rendering/segment_encoder.hpp"

namespace kestrova {
namespace {

using namespace internal;
namespace fs = std::filesystem;

// Re-encodes a source range to an H.264 file, trying several encoders in turn and adding an audio
// track if the spec asks for one. The spec and source are validated before anything is written.
// Each attempt then encodes the video, straight to the output when there is no audio and otherwise
// to a scratch folder. There it is joined with an AAC track made on a second thread or with the
// source's own audio. A failure is recorded with its stage, which decides whether the next encoder
// is tried. When no attempt succeeds, the scratch folder and the output path are removed and the
// last failure is returned.
struct Attempt {
  std::string encoder;
  bool hardware_frames;
};

// Returns `code` unchanged, so a caller can record the failure and leave in one statement. A null
// `result` is allowed and still yields the code.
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
  // `spec` is kept by reference and read on the worker thread, so it must outlive this object. The
  // two paths are owned copies.
  ConcurrentAudioTrack(const VideoTranscodeSpec& spec, std::string audio, std::string pcm)
      : spec_(spec), audio_(std::move(audio)), pcm_(std::move(pcm)) {
    try {
      // Started in the body and not in the initializer list: `stop_`, `finished_`, `mutex_` and
      // `done_` are declared after `thread_`, and the worker uses them at once.
      thread_ = std::thread([this] { code_ = encode(&stop_); });
    } catch (const std::system_error&) {
      started_ = false;  // made on the caller's thread by wait()
    }
  }
  // Destroying a std::thread that is still joinable ends the process, so each way out of the
  // owner's scope has to stop and join first.
  ~ConcurrentAudioTrack() { abandon(); }

  // The track's code once it is complete (made here when no thread could be started).
  int32_t wait() {
    // Without a worker the track is encoded here, and the encoder can then watch the caller's
    // cancel word directly.
    if (!started_) return encode(spec_.cancel);
    while (!__atomic_load_n(&finished_, __ATOMIC_ACQUIRE)) {
      // The worker watches `stop_`, not the caller's word, so a cancel is passed on here. The loop
      // then goes on until the worker has actually finished; the 50 ms timeout bounds how long a
      // cancel goes unnoticed.
      if (cancel_requested(spec_.cancel)) __atomic_store_n(&stop_, 1, __ATOMIC_RELEASE);
      std::unique_lock lock(mutex_);
      done_.wait_for(lock, std::chrono::milliseconds(50),
                     [this] { return __atomic_load_n(&finished_, __ATOMIC_ACQUIRE) != 0; });
    }
    // `finished_` is set inside encode(), before the thread stores the return value in `code_`.
    // The join is what makes `code_` readable. It also means a started track can be waited for
    // once: joining a second time throws.
    thread_.join();
    return code_;
  }

  // Stops the track after a failed video attempt; its files are replaced by the next one.
  void abandon() {
    // Does nothing when the thread never started or was already joined by wait(), so the
    // destructor can call it in every case.
    if (!thread_.joinable()) return;
    __atomic_store_n(&stop_, 1, __ATOMIC_RELEASE);
    thread_.join();
  }

 private:
  int32_t encode(const int32_t* cancel) {
    std::error_code ec;
    // An earlier attempt may have left a track under the same name.
    fs::remove(path_from_utf8(audio_.c_str()), ec);
    int32_t code = encode_aac_audio_track(spec_.input_path, audio_, pcm_, spec_.start_sec, spec_.end_sec,
                                          spec_.aac_bitrate, spec_.censor_windows, cancel, nullptr, nullptr);
    // `stop_` is raised both for an abandoned attempt and for a caller's cancel. A failure counts
    // as cancelled here when the caller's own word is set. On the caller's thread `cancel` is not
    // `&stop_`, and the encoder's code stands as it is.
    if (cancel == &stop_ && cancel_requested(spec_.cancel) && code < 0) code = KT_ERR_CANCELLED;
    {
      // The flag changes under the mutex so that the waiter cannot test it, miss the notification
      // and then go to sleep; that would cost it the rest of its 50 ms.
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
  // Plain integers accessed through atomic builtins, because the encoder takes its cancel word as
  // a `const int32_t*`.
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
  // Stores the seconds since the previous lap and restarts the clock. Laps taken 10, 12 and 13
  // seconds after construction give video 10, audio wait 2 and mux 1. A stage that is never lapped
  // stays 0, as the audio wait does for a copied track.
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

// Each name is planned twice by plan_attempts(), first with hardware frames and then with system
// memory. A name the FFmpeg build lacks is skipped when its turn comes.
std::vector<std::string> preferred_h264_encoder_names() { return {"h264_videotoolbox"}; }

int32_t validate_complete_source_timeline(const std::string& input_path, double requested_end, double& duration,
                                          std::string& message) {
  AVFormatContext* raw = nullptr;
  int rc = ffmpeg_open_input(&raw, input_path.c_str());
  // Ownership is taken at once, so each return below closes the input; after a failed open the
  // pointer is null.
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
  // The out parameter is written before it is checked, so it may hold an unusable value when the
  // call fails.
  duration = estimate_duration_sec(input->duration, video);
  if (!std::isfinite(duration) || duration <= 0) {
    message = "source timeline duration is unavailable";
    return KT_ERR_REENCODE_UNSUPPORTED;
  }
  // The tolerance holds in both directions: for a 10.00 s source a requested end of 9.96 or 10.04
  // passes, while 9.90 or 10.10 is refused.
  if (std::fabs(requested_end - duration) > 0.05) {
    char text[256];
    std::snprintf(text, sizeof text, "CopySource requires the complete source timeline (requested=%.6fs source=%.6fs)",
                  requested_end, duration);
    message = text;
    return KT_ERR_INVALID_WINDOWS;
  }
  return 0;
}

// Fills in the paths, range, rate, progress and label, and leaves the other fields at their
// defaults. Nothing is checked here: a rate of 0/1 passes through and is refused by
// validate_request().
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

namespace {

// One re-encode: validation, the scratch folder, then the encoder attempts in order until
// one makes the file (or a failure that another encoder would not mend).
class VideoTranscoder {
 public:
  VideoTranscoder(const VideoTranscodeSpec& spec, VideoTranscodeResult* result) : spec_(spec), result_(result) {}

  // The steps go from checks without side effects to those that create files. A failure before the
  // attempt loop returns directly, without give_up(), so whatever is at the output path stays
  // there.
  int32_t run() {
    if (int32_t rc = validate_request(); rc != 0) return rc;
    if (int32_t rc = validate_audio(); rc != 0) return rc;
    // Must come before the attempts: they delete the file they are about to write, and give_up()
    // deletes the output, which would be the source itself if both paths named one file.
    if (same_file_utf8(spec_.input_path.c_str(), spec_.output_path.c_str())) {
      return fail_stage(result_, "validation", "input and output must be different files", KT_ERR_INVALID_WINDOWS);
    }
    if (!create_parent_folders_utf8(spec_.output_path.c_str())) {
      return fail_stage(
          result_, "temporary-output",
          "cannot create output folder: " + path_from_utf8(spec_.output_path.c_str()).parent_path().string(),
          AVERROR(EIO));
    }
    plan_attempts();
    if (int32_t rc = make_scratch(); rc != 0) return rc;
    // An empty `scratch_` means there is no audio to join, so the encoder writes the output file
    // itself.
    video_file_ = scratch_.empty() ? spec_.output_path : (scratch_ / "video.mp4").string();
    report_progress(spec_.progress, spec_.progress_context, 0,
                    spec_.tuning == EncoderTuning::Export ? "exporting video" : "transcoding preview");
    // The rest of the scale belongs to the audio and the join. The segment encoder caps its own
    // fraction at 0.99, so with AAC the video ends at 0.9 * 0.99 = 0.891, below the 0.92 reported
    // next.
    span_ = spec_.audio_mode == AudioMode::CopySource ? 0.87 : spec_.audio_mode == AudioMode::EncodeAac ? 0.9 : 1.0;
    for (const Attempt& attempt : attempts_) {
      // A missing encoder is not recorded as a failure. If all of them are missing, `last_code_`
      // is still 0 when give_up() runs.
      if (!avcodec_find_encoder_by_name(attempt.encoder.c_str())) continue;
      if (cancel_requested(spec_.cancel)) {
        last_code_ = KT_ERR_CANCELLED;
        break;
      }
      SegmentResult segment;
      int32_t rc = try_attempt(attempt, segment);
      if (rc >= 0) return 0;
      if (record_failure(attempt, rc, segment)) break;
    }
    return give_up();
  }

 private:
  // The range, the rate and the output size.
  int32_t validate_request() {
    // Reduces the fraction, for example 60000/2002 to 30000/1001. A part that is zero or negative
    // leaves `rate_` at 0/1, which the next check refuses.
    if (spec_.fps_num > 0 && spec_.fps_den > 0)
      av_reduce(&rate_.num, &rate_.den, spec_.fps_num, spec_.fps_den, 2147483647);
    if (spec_.input_path.empty() || spec_.output_path.empty() || !std::isfinite(spec_.start_sec) ||
        !std::isfinite(spec_.end_sec) || spec_.start_sec < 0 || spec_.end_sec <= spec_.start_sec || rate_.num < 1 ||
        rate_.den < 1) {
      return fail_stage(result_, "validation", "invalid transcode specification", KT_ERR_INVALID_WINDOWS);
    }
    if (spec_.scale_mode == ScaleMode::ShortSide && spec_.short_side < 1)
      return fail_stage(result_, "validation", "invalid short-side target", KT_ERR_INVALID_WINDOWS);
    if (spec_.scale_mode == ScaleMode::ExactSize && (spec_.width <= 0 || spec_.height <= 0)) {
      return fail_stage(result_, "validation", "invalid exact output dimensions", KT_ERR_INVALID_WINDOWS);
    }
    return 0;
  }

  // The censor windows and the audio mode; a copied track needs the whole source, whose
  // duration becomes the end.
  int32_t validate_audio() {
    // Starting at 0 also refuses a negative first start. Windows may touch: 0-500 followed by
    // 500-900 passes, 0-500 followed by 400-900 does not.
    int64_t previous_end = 0;
    for (const VideoAudioCensorWindow& w : spec_.censor_windows) {
      if (w.start_ms < previous_end || w.end_ms <= w.start_ms) {
        return fail_stage(result_, "validation", "audio censor windows must be sorted, non-overlapping, and non-empty",
                          KT_ERR_INVALID_WINDOWS);
      }
      previous_end = w.end_ms;
    }
    if (!spec_.censor_windows.empty() && spec_.audio_mode != AudioMode::EncodeAac) {
      return fail_stage(result_, "validation", "audio censor windows require AAC audio encoding",
                        KT_ERR_INVALID_WINDOWS);
    }
    if (spec_.audio_mode == AudioMode::EncodeAac && spec_.aac_bitrate < 1) {
      return fail_stage(result_, "validation", "AAC audio bitrate must be positive", KT_ERR_INVALID_WINDOWS);
    }
    if (spec_.audio_mode != AudioMode::CopySource) return 0;
    if (spec_.start_sec > 0) {
      return fail_stage(result_, "source-audio-validation", "CopySource does not support a trimmed start time",
                        KT_ERR_REENCODE_UNSUPPORTED);
    }
    double duration = 0;
    std::string message;
    int32_t rc = validate_complete_source_timeline(spec_.input_path, spec_.end_sec, duration, message);
    if (rc != 0) return fail_stage(result_, "source-audio-validation", message, rc);
    // Replaces the requested end with the measured one, so 10.03 against a 10.00 s source becomes
    // 10.00. The video range and the length given to the join both use this value.
    spec_.end_sec = duration;
    return 0;
  }

  // Cheapest frame path first: the hardware encoder with frames kept on the device, the same
  // encoder with system memory, then libx264 unless the policy is hardware only. The order of the
  // list is the order of the attempts.
  void plan_attempts() {
    if (spec_.encoder_policy == EncoderPolicy::SoftwareOnly) {
      attempts_.push_back({"libx264", false});
      return;
    }
    for (const std::string& name : preferred_h264_encoder_names()) attempts_.push_back({name, true});
    for (const std::string& name : preferred_h264_encoder_names()) attempts_.push_back({name, false});
    if (spec_.encoder_policy != EncoderPolicy::HardwareOnly) attempts_.push_back({"libx264", false});
  }

  // With audio the video is written to a scratch folder and joined with the audio after.
  int32_t make_scratch() {
    if (spec_.audio_mode == AudioMode::None) return 0;
    fs::path output = path_from_utf8(spec_.output_path.c_str());
    // The work folder comes first, then the output's own folder, then the current directory for a
    // bare file name.
    fs::path base = !spec_.work_dir.empty()    ? path_from_utf8(spec_.work_dir.c_str())
                    : output.has_parent_path() ? output.parent_path()
                                               : fs::current_path(ec_);
    fs::create_directories(base, ec_);
    if (ec_) return fail_stage(result_, "temporary-output", ec_.message(), AVERROR(EIO));
    auto count = std::chrono::steady_clock::now().time_since_epoch().count();
    for (int i = 0; i < 64 && scratch_.empty(); ++i) {
      fs::path candidate = base / ("video-transcode-" + std::to_string(count) + "-" + std::to_string(i));
      // create_directory returns false without an error when the name is already taken, and the
      // loop moves on to the next suffix. Creating the folder is itself the claim on the name, so
      // no separate existence test is needed.
      if (fs::create_directory(candidate, ec_)) {
        scratch_ = candidate;
      } else if (ec_) {
        return fail_stage(result_, "temporary-output", ec_.message(), AVERROR(EIO));
      }
    }
    if (scratch_.empty())
      return fail_stage(result_, "temporary-output", "unable to allocate a temporary output directory", AVERROR(EIO));
    return 0;
  }

  // Errors are ignored: a leftover folder does not change the outcome of the transcode.
  void remove_scratch() {
    if (!scratch_.empty()) fs::remove_all(scratch_, ec_);
  }

  SegmentSize segment_size() const {
    switch (spec_.scale_mode) {
      case ScaleMode::SourceSize: return SourceSize{};
      case ScaleMode::ExactSize: return ExactSize{spec_.width, spec_.height};
      case ScaleMode::ShortSide: break;
    }
    return ShortSide{spec_.short_side};
  }

  SegmentJob segment_job(const Attempt& attempt) const {
    SegmentJob job;
    job.input_path = spec_.input_path;
    job.output_path = video_file_;
    // The exact fraction set below takes precedence in the segment encoder; this value is its
    // fallback.
    job.fps = av_q2d(rate_);
    job.fps_num = rate_.num;
    job.fps_den = rate_.den;
    job.hardware_decode = spec_.hardware_decode;
    job.range = TimeRange{spec_.start_sec, spec_.end_sec};
    job.size = segment_size();
    // Borrowed pointer: the attempt must outlive the job. `attempts_` is not changed while the
    // loop in run() walks it.
    job.encoder_name = attempt.encoder.c_str();
    job.export_quality = spec_.tuning == EncoderTuning::Export;
    job.hardware_frames = attempt.hardware_frames;
    // Makes the segment encoder fail when it cannot keep frames on the device, where it would
    // otherwise fall back to system memory. That fallback is an attempt of its own, so the log and
    // the result name the path really used.
    job.require_hardware_frames = attempt.hardware_frames;
    job.cancel = spec_.cancel;
    job.progress = spec_.progress;
    job.progress_context = spec_.progress_context;
    job.progress_base = 0;
    job.progress_span = span_;
    // One segment over the whole range: its decoder takes FFmpeg's automatic threads, as
    // the encoder keeps its own; a single decoding thread left the encoder waiting.
    job.decoder_threads = 0;
    // The final file is assembled from the scratch video by the part muxer, which writes
    // its own index; only a video written straight to the output needs one at the front.
    job.faststart = scratch_.empty();
    return job;
  }

  // The video with one encoder, the audio made beside it, and the join of both.
  int32_t try_attempt(const Attempt& attempt, SegmentResult& segment) {
    fs::remove(path_from_utf8(video_file_.c_str()), ec_);
    SegmentJob job = segment_job(attempt);
    std::string audio = spec_.audio_mode == AudioMode::EncodeAac ? (scratch_ / "audio.m4a").string() : "";
    std::optional<ConcurrentAudioTrack> audio_track;
    // Started before the video call, which blocks this thread until the video is done.
    if (!audio.empty()) audio_track.emplace(spec_, audio, (scratch_ / "audio.pcm").string());
    StageClock clock;
    int32_t rc = transcode_segment_video_only(job, &segment);
    clock.lap(clock.video);
    // An encode that ends well but wrote no frames counts as failed. Its segment is not marked
    // completed, so the stage becomes "video-encode" and the next encoder gets its turn.
    if (rc >= 0 && segment.frames_written == 0) rc = AVERROR(EIO);
    bool audio_copied = false;
    // The worker must be gone before the next attempt, which uses the same audio file names.
    if (rc < 0 && audio_track) audio_track->abandon();
    const bool faststart = spec_.tuning == EncoderTuning::Export;
    if (rc >= 0 && spec_.audio_mode == AudioMode::EncodeAac) {
      report_progress(spec_.progress, spec_.progress_context, 0.92, "exporting audio");
      rc = audio_track->wait();
      clock.lap(clock.audio_wait);
      if (rc >= 0) {
        report_progress(spec_.progress, spec_.progress_context, 0.96, "muxing audio and video");
        // No progress callback is passed, since the steps at 0.96 and 0.99 are reported around
        // this call. The copying join below gets the callback and reports for itself.
        rc = mux_parallel_output(audio, spec_.output_path, {video_file_}, {segment}, rate_, spec_.cancel, nullptr,
                                 nullptr, spec_.end_sec - spec_.start_sec, nullptr, faststart);
        if (rc >= 0) report_progress(spec_.progress, spec_.progress_context, 0.99, "finalizing export");
      }
    } else if (rc >= 0 && spec_.audio_mode == AudioMode::CopySource) {
      // The source file itself serves as the audio input here, and `audio_copied` is filled in by
      // the join.
      rc = mux_parallel_output(spec_.input_path, spec_.output_path, {video_file_}, {segment}, rate_, spec_.cancel,
                               spec_.progress, spec_.progress_context, spec_.end_sec - spec_.start_sec, &audio_copied,
                               faststart);
    }
    if (rc >= 0) record_success(attempt, segment, audio_copied, clock);
    return rc;
  }

  void record_success(const Attempt& attempt, const SegmentResult& segment, bool audio_copied, StageClock& clock) {
    if (result_) {
      result_->frames_written = segment.frames_written;
      result_->encoder_name = attempt.encoder;
      result_->used_hardware_frames = segment.used_hardware_frames;
      result_->used_hardware_scale = segment.used_hardware_scale;
      result_->audio_copied = audio_copied;
    }
    std::string event = "encoder=" + attempt.encoder +
                        " hardware_frames=" + (segment.used_hardware_frames ? "1" : "0") +
                        " hardware_scale=" + (segment.used_hardware_scale ? "1" : "0");
    log_native_event(spec_.label.c_str(), event);
    // Closes the join stage, so this covers everything since the last lap. Without audio no join
    // takes place and the figure is close to zero.
    clock.lap(clock.mux);
    log_native_event((spec_.label + "_stages").c_str(), clock.text());
    // Safe to drop at this point because the join has already read the scratch files.
    remove_scratch();
  }

  // The stage a failed attempt names; mux_stage is set for a failed join.
  const char* failure_stage(int32_t rc, const SegmentResult& segment, bool& mux_stage) const {
    mux_stage = false;
    if (rc == KT_ERR_CANCELLED) return "cancelled";
    if (rc == KT_ERR_PART_JOIN_TIMEOUT || rc == KT_ERR_PART_JOIN_FAILED) {
      mux_stage = true;
      return spec_.audio_mode == AudioMode::EncodeAac ? "encoded-audio-mux" : "source-audio-mux";
    }
    // The video was finished, so the audio or a later step failed, and another video encoder would
    // meet the same failure. With a copied track such a failure is named "video-encode" instead,
    // and the next encoder is tried.
    if (spec_.audio_mode != AudioMode::CopySource && (segment.completed || segment.output_started))
      return "post-processing";
    return "video-encode";
  }

  // Stores and logs a failed attempt; true when no further encoder is tried.
  bool record_failure(const Attempt& attempt, int32_t rc, const SegmentResult& segment) {
    last_code_ = rc;
    if (!attempts_text_.empty()) attempts_text_ += ", ";
    // Collects one entry per failed attempt, such as `libx264[system-memory]=` and the error text,
    // for the summary that give_up() logs.
    attempts_text_ +=
        attempt.encoder + (attempt.hardware_frames ? "[hardware-frames]=" : "[system-memory]=") + ffmpeg_err_str(rc);
    bool mux_stage = false;
    const char* stage = failure_stage(rc, segment, mux_stage);
    std::string error = ffmpeg_err_str(rc);
    // For a failed join the stored native error, when there is one, replaces the text made from
    // the code alone.
    if (mux_stage && *last_native_error()) error = copy_last_native_error();
    std::string message = std::string(stage) + " failed after encoder=" + attempt.encoder +
                          " hardware_frames_required=" + (attempt.hardware_frames ? "1" : "0") + " error=" + error;
    // Each failure overwrites the one before, so after a run without success the result describes
    // the last attempt that failed.
    if (result_) {
      result_->encoder_name = attempt.encoder;
      result_->failure_stage = stage;
      result_->failure_message = message;
    }
    stored_message_ = true;
    log_native_event((spec_.label + "_attempt_failed").c_str(), message);
    // A failed video encode lets the loop go on. A cancel, a failed join or a failure after the
    // video ends it.
    return std::string(stage) == "post-processing" || rc == KT_ERR_PART_JOIN_FAILED || rc == KT_ERR_PART_JOIN_TIMEOUT ||
           rc == KT_ERR_CANCELLED;
  }

  // No attempt made the file: removes what was written and names the last failure.
  int32_t give_up() {
    remove_scratch();
    fs::remove(path_from_utf8(spec_.output_path.c_str()), ec_);
    // Reached when the cancel came before any attempt had failed. Otherwise the message stored by
    // record_failure() is kept.
    if (last_code_ == KT_ERR_CANCELLED && !stored_message_) {
      return fail_stage(result_, "cancelled", "transcode cancelled", KT_ERR_CANCELLED);
    }
    // Tests for a code outside the library's own range, such as an FFmpeg error or the initial 0.
    // It relies on the numeric order of the KT_ERR constants, so a new or renumbered code can
    // change which failures are logged as unavailable.
    if (last_code_ < KT_ERR_CANCELLED || last_code_ > KT_ERR_PART_JOIN_FAILED) {
      std::string text = attempts_text_.empty() ? "no compatible H.264 encoder available" : attempts_text_;
      log_native_event((spec_.label + "_unavailable").c_str(), text);
      if (!stored_message_) {
        return fail_stage(result_, "encoder-selection", "no compatible H.264 encoder available",
                          AVERROR_ENCODER_NOT_FOUND);
      }
    }
    return last_code_;
  }

  VideoTranscodeSpec spec_;  // a copy: a copied track's end becomes the source duration
  // May be null; each write to it is guarded.
  VideoTranscodeResult* const result_;
  AVRational rate_{0, 1};
  std::vector<Attempt> attempts_;
  fs::path scratch_;
  std::string video_file_;
  double span_ = 1.0;  // the video's share of the progress
  // Shared by all the file system calls here. make_scratch() checks it, while the removals leave
  // it unread.
  std::error_code ec_;
  std::string attempts_text_;
  // Set once an attempt has failed, also when there is no result to write to; it keeps give_up()
  // from replacing that message with a general one.
  bool stored_message_ = false;
  int32_t last_code_ = 0;
};

}  // namespace

int32_t run_video_transcode(const VideoTranscodeSpec& spec, VideoTranscodeResult* result) {
  // Clears the caller's struct first, so a reused one carries nothing over from an earlier run,
  // even when validation fails.
  if (result) *result = VideoTranscodeResult{};
  VideoTranscoder transcoder(spec, result);
  return transcoder.run();
}

}  // namespace kestrova
