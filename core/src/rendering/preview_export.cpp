// Filtered preview with a tone over censored audio, and the exact highlight export.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

extern "C" {
#include <libavutil/display.h>
}

#include "api_support.hpp"
#include "ffmpeg_util.hpp"
#include "path_io.hpp"
#include "rendering/segment_encoder.hpp"
#include "rendering/transcode.hpp"
#include "decoding/video_decoder.hpp"

namespace kestrova {
namespace {

using namespace internal;

std::string failure_text(const VideoTranscodeResult& result, int32_t code) {
  if (!result.failure_message.empty()) return result.failure_message;
  return "transcode failed: " + ffmpeg_err_str(code);
}

// The re-encoders' refusals: the source as output with their argument code, a folder as
// output with AVERROR(EISDIR).
WriterPaths reencode_paths(const char* operation) {
  return {.operation = operation, .same_file_code = KT_ERR_INVALID_WINDOWS, .folder_code = AVERROR(EISDIR)};
}

// Opens the source and reads its stream information; failures are reported under operation
// as "open input failed" with the open code, or probe_message with FFmpeg's code.
int open_source(const char* operation, const char* path, const char* probe_message, InputPtr& input) {
  AVFormatContext* raw = nullptr;
  int rc = ffmpeg_open_input(&raw, path);
  if (rc < 0) return fail_native(rc, operation, "open input failed");
  input.reset(raw);
  if ((rc = avformat_find_stream_info(input.get(), nullptr)) < 0) return fail_native(rc, operation, probe_message);
  return 0;
}

// The stream's own duration in seconds; 0 when the stream does not state a usable one.
double stream_duration_sec(const AVStream* stream) {
  if (stream->duration > 0 && stream->duration != AV_NOPTS_VALUE && stream->time_base.num > 0 &&
      stream->time_base.den > 0) {
    return static_cast<double>(stream->duration) * av_q2d(stream->time_base);
  }
  return 0;
}

}  // namespace

std::vector<VideoAudioCensorWindow> clean_censor_windows(const VideoAudioCensorWindow* windows, size_t count) {
  std::vector<VideoAudioCensorWindow> kept;
  for (size_t i = 0; i < count; ++i) {
    if (windows[i].start_ms >= 0 && windows[i].end_ms > windows[i].start_ms) kept.push_back(windows[i]);
  }
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.start_ms < b.start_ms; });
  std::vector<VideoAudioCensorWindow> merged;
  for (const auto& w : kept) {
    if (!merged.empty() && merged.back().end_ms >= w.start_ms) {
      merged.back().end_ms = std::max(merged.back().end_ms, w.end_ms);
    } else {
      merged.push_back(w);
    }
  }
  return merged;
}

int32_t create_filtered_preview(const char* input_path, const char* output_path, const char* work_dir,
                                const std::vector<VideoAudioCensorWindow>& windows, bool hardware_decode,
                                const int32_t* cancel, kt_progress_fn progress, void* context) {
  constexpr const char* kOp = "filtered_preview";
  if (!input_path || !output_path || windows.empty()) {
    return fail_native(KT_ERR_INVALID_WINDOWS, kOp, "input, output, and censor windows are required");
  }
  if (int32_t refused = check_writer_paths(reencode_paths(kOp), input_path, output_path)) return refused;
  int encoded_w = 0, encoded_h = 0;
  double duration = 0;
  {
    InputPtr input;
    int rc = open_source(kOp, input_path, "unable to inspect source streams", input);
    if (rc < 0) return rc;
    int video = first_stream_of_type(input.get(), AVMEDIA_TYPE_VIDEO);
    if (video < 0) return fail_native(AVERROR_STREAM_NOT_FOUND, kOp, "source has no video stream");
    if (first_stream_of_type(input.get(), AVMEDIA_TYPE_AUDIO) < 0) {
      return fail_native(AVERROR_STREAM_NOT_FOUND, kOp, "source has no audio stream");
    }
    AVStream* stream = input->streams[video];
    int W = stream->codecpar->width, H = stream->codecpar->height;
    duration = stream_duration_sec(stream);
    if (duration <= 0 && input->duration > 0) {
      duration = static_cast<double>(input->duration) / 1000000.0;
    } else if (duration <= 0 && stream->nb_frames > 0 && stream->avg_frame_rate.num > 0 &&
               stream->avg_frame_rate.den > 0) {
      duration = static_cast<double>(stream->nb_frames) / av_q2d(stream->avg_frame_rate);
    }
    bool turned = false;
    size_t size = 0;
    const uint8_t* matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
    if (matrix && size >= 36) {
      double angle = av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix));
      if (std::isfinite(angle)) turned = std::fabs(std::remainder(angle, 180.0)) > 45.0;
    }
    if (W <= 0 || H <= 0 || !std::isfinite(duration) || duration <= 0) {
      return fail_native(AVERROR_INVALIDDATA, kOp, "source video dimensions or duration are invalid");
    }
    double w = turned ? H : W, h = turned ? W : H;
    double s = std::min(720.0 / h, 1280.0 / w);
    int out_w = std::max(2, 2 * static_cast<int>(std::floor(s * w * 0.5)));
    int out_h = std::max(2, 2 * static_cast<int>(std::floor(s * h * 0.5)));
    encoded_w = turned ? out_h : out_w;
    encoded_h = turned ? out_w : out_h;
  }
  VideoTranscodeSpec spec =
      transcode_spec(input_path, output_path, 0, duration, AVRational{30, 1}, progress, context, "filtered_preview");
  spec.work_dir = work_dir ? work_dir : "";
  spec.scale_mode = ScaleMode::ExactSize;
  spec.width = encoded_w;
  spec.height = encoded_h;
  spec.audio_mode = AudioMode::EncodeAac;
  spec.censor_windows = windows;
  spec.aac_bitrate = 192000;
  spec.tuning = EncoderTuning::Preview;
  spec.hardware_decode = hardware_decode;
  spec.cancel = cancel;
  VideoTranscodeResult result;
  int32_t rc = run_video_transcode(spec, &result);
  if (rc != 0) return fail_native(rc, kOp, failure_text(result, rc));
  report_progress(progress, context, 1.0, "filtered preview ready");
  return 0;
}

namespace {

// More of a range than this past the last frame of the data counts as missing.
constexpr double kPreviewCutShortSec = 0.25;

std::string cut_short_text(double data_end, double start_sec, double end_sec) {
  char text[256];
  std::snprintf(text, sizeof text,
                "the source's data ends at %.2f s, before the end of the range %.2f-%.2f s "
                "(the recording was cut short)",
                data_end, start_sec, end_sec);
  return text;
}

}  // namespace

int32_t export_highlight_video_exact(const char* input_path, const char* output_path, double start_sec, double end_sec,
                                     int32_t width, int32_t height, kt_progress_fn progress, void* context) {
  constexpr const char* kOp = "export_highlight_video";
  if (!input_path || !output_path || !std::isfinite(start_sec) || !std::isfinite(end_sec) || start_sec < 0 ||
      start_sec >= end_sec || ((width > 0) != (height > 0))) {
    return fail_native(KT_ERR_INVALID_WINDOWS, kOp, "invalid arguments");
  }
  if (int32_t refused = check_writer_paths(reencode_paths(kOp), input_path, output_path)) return refused;
  AudioMode audio = AudioMode::None;
  AVRational rate{30, 1};
  double duration = 0;
  {
    InputPtr input;
    int rc = open_source(kOp, input_path, "video stream probe failed", input);
    if (rc < 0) return rc;
    int video = first_stream_of_type(input.get(), AVMEDIA_TYPE_VIDEO);
    if (video < 0) return fail_native(AVERROR_STREAM_NOT_FOUND, kOp, "video stream probe failed");
    if (first_stream_of_type(input.get(), AVMEDIA_TYPE_AUDIO) >= 0) audio = AudioMode::EncodeAac;
    AVStream* stream = input->streams[video];
    AVRational guessed = av_guess_frame_rate(input.get(), stream, nullptr);
    if (guessed.num > 0 && guessed.den > 0) rate = guessed;
    double r = av_q2d(rate);
    if (r < 1 || r > 240) rate = av_d2q(std::clamp(r, 1.0, 240.0), 1001000);
    duration = stream_duration_sec(stream);
    if (duration <= 0) duration = estimate_duration_sec(input->duration, stream);
    if (duration > 0) {
      if (start_sec >= duration)
        return fail_native(KT_ERR_INVALID_WINDOWS, kOp, "clip starts beyond the end of the source video");
      if (end_sec > duration) end_sec = duration;
    }
    // A recording cut short (a crashed capture) states a longer duration than its data holds:
    // the missing part is refused, never filled with a frozen picture and silence.
    if (auto data_end = data_ends_before(input.get(), video, end_sec);
        data_end && *data_end < end_sec - kPreviewCutShortSec)
      return fail_native(KT_ERR_CUT_SHORT, kOp, cut_short_text(*data_end, start_sec, end_sec));
  }
  if (start_sec >= end_sec) return fail_native(KT_ERR_INVALID_WINDOWS, kOp, "clip range is outside the source video");

  VideoTranscodeSpec spec =
      transcode_spec(input_path, output_path, start_sec, end_sec, rate, progress, context, "export_highlight_video");
  spec.scale_mode = width > 0 ? ScaleMode::ExactSize : ScaleMode::SourceSize;
  spec.width = width > 0 ? width : 0;
  spec.height = width > 0 ? height : 0;
  spec.audio_mode = audio;
  spec.aac_bitrate = 320000;
  spec.tuning = EncoderTuning::Export;
  spec.hardware_decode = true;
  VideoTranscodeResult result;
  int32_t rc = run_video_transcode(spec, &result);
  if (rc != 0) return fail_native(rc, kOp, failure_text(result, rc));
  report_progress(progress, context, 1.0, "video exported");
  return 0;
}

}  // namespace kestrova
