#pragma once
// The general re-encoder and the operations built on it: filtered preview, exact
// highlight export and the checkpointed proxy transcode.
#include <cstdint>
#include <string>
#include <vector>

#include "kestrova_core.h"

extern "C" {
#include <libavutil/rational.h>
}

namespace kestrova {

enum class AudioMode : int32_t { None = 0, CopySource = 1, EncodeAac = 2 };
// The output's size: the source's own, the short side scaled to `short_side`, or `width` x `height`.
enum class ScaleMode : int32_t { SourceSize = 0, ShortSide = 1, ExactSize = 2 };
// The H.264 encoders tried, in order.
enum class EncoderPolicy : int32_t { HardwareOnly = 0, HardwareThenSoftware = 1, SoftwareOnly = 2 };
enum class EncoderTuning : int32_t { Preview = 0, Export = 1 };

struct VideoTranscodeSpec {
  std::string input_path;
  std::string output_path;
  std::string work_dir;
  double start_sec = 0;
  double end_sec = 0;
  int32_t fps_num = 30;
  int32_t fps_den = 1;
  ScaleMode scale_mode = ScaleMode::SourceSize;
  int32_t short_side = 480;
  int32_t width = 0;
  int32_t height = 0;
  AudioMode audio_mode = AudioMode::None;
  std::vector<VideoAudioCensorWindow> censor_windows;
  int32_t aac_bitrate = 320000;
  EncoderPolicy encoder_policy = EncoderPolicy::HardwareThenSoftware;
  EncoderTuning tuning = EncoderTuning::Export;
  bool hardware_decode = true;
  const int32_t* cancel = nullptr;
  kt_progress_fn progress = nullptr;
  void* progress_context = nullptr;
  std::string label = "video_transcode";
};

struct VideoTranscodeResult {
  int64_t frames_written = 0;
  std::string encoder_name;
  bool used_hardware_frames = false;
  bool used_hardware_scale = false;
  bool audio_copied = false;
  std::string failure_stage;
  std::string failure_message;
};

// A spec with the fields every caller sets (paths, range, frame rate, progress, label) and
// the defaults for the rest.
VideoTranscodeSpec transcode_spec(const char* input_path, const char* output_path, double start_sec, double end_sec,
                                  AVRational rate, kt_progress_fn progress, void* context, const char* label);

int32_t run_video_transcode(const VideoTranscodeSpec& spec, VideoTranscodeResult* result);
std::vector<std::string> preferred_h264_encoder_names();
// 0 with the source duration, or a code with its message.
int32_t validate_complete_source_timeline(const std::string& input_path, double requested_end, double& duration,
                                          std::string& message);

int32_t create_filtered_preview(const char* input_path, const char* output_path, const char* work_dir,
                                const std::vector<VideoAudioCensorWindow>& windows, bool hardware_decode,
                                const int32_t* cancel, kt_progress_fn progress, void* context);
// Drops empty and negative windows, sorts by start and merges overlapping or touching ones.
std::vector<VideoAudioCensorWindow> clean_censor_windows(const VideoAudioCensorWindow* windows, size_t count);

int32_t export_highlight_video_exact(const char* input_path, const char* output_path, double start_sec, double end_sec,
                                     int32_t width, int32_t height, kt_progress_fn progress, void* context);

int32_t transcode_video(const char* input_path, const char* output_path, double fps, int32_t short_side,
                        const char* state_dir, bool use_hardware, const int32_t* cancel, kt_progress_fn progress,
                        void* context);

}  // namespace kestrova
