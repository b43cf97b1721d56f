#pragma once
// The program's only door to the media core library: each wrapper converts paths, lays
// out the C records, chooses the cancel word the library polls, calls one kt_ function and
// turns its code into a value or a message fit to show the user. Failures are common::Error
// values: invalid input for a path (or name) it cannot hand over, failed for what the library
// refuses, cancelled only where a wrapper says so.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "kestrova_core.h"

namespace runtime {
class CancelRegistry;
}
namespace runtime {
class PauseGate;
}

namespace common::log {
class SessionLog;
}

namespace media {

// Hands the session's daily log to the library and keeps it informed whenever the log rolls
// over to a new day, so native lines always interleave with the program's own.
void connect_native_log(common::log::SessionLog& log);

// The path's text as a NUL-terminated string. A path holding a NUL byte, or one that is
// not valid UTF-8, is refused as invalid input with a message.
std::expected<std::string, common::Error> path_to_cstring(const std::filesystem::path& path);

// "{operation} failed ({code}): {detail}" and its variants, the detail read from the
// library's last error on this thread. Call it right after the failing call.
std::string humanize_native_error(std::string_view operation, int32_t code);

// The message for a stream-copy export code (empty for 0).
std::string export_error_message(int32_t code);

std::expected<kt_media_info, common::Error> probe_media(const std::filesystem::path& path);
// The same with the media core's code of a refusal (KT_PROBE_ERR_*; 0 for a path the core was
// not handed) beside its text.
struct ProbeFailure {
  int32_t code = 0;
  std::string message;
  bool no_video_stream() const { return code == KT_PROBE_ERR_NO_VIDEO; }
  bool names_other_files() const { return code == KT_PROBE_ERR_NAMES_OTHER_FILES; }
};
std::expected<kt_media_info, ProbeFailure> probe_media_with_code(const std::filesystem::path& path);
// What a person is told of a "video" that only names other files or addresses (a playlist, a
// list of files, a picture sequence), which the core refuses to read.
inline constexpr std::string_view kNamesOtherFilesMessage =
    "The file is a playlist or a list that names other files or addresses, not a video itself; choose the video "
    "file";

// The picture's size as it is shown: width and height trade places when the stream is turned a
// quarter (a portrait phone video is stored landscape with a 90 or 270 degree flag). Negative
// sizes count as 0.
struct PictureSize {
  uint32_t width = 0;
  uint32_t height = 0;
};
PictureSize displayed_size(const kt_media_info& info);

// The track the sound of a source is taken from, as the probe chose it.
struct SoundTrack {
  int32_t track = 0;   // from 1 among the audio tracks; 0 without audio
  int32_t tracks = 0;  // audio tracks in the source
  std::string choice;  // "default_track", "most_signal", "all_silent", "only_track" or "no_audio"
  double level_db = -200;
  // "track=2/2 choice=most_signal level_db=-12.3", as the log lines name it.
  std::string describe() const;
  // Every audio track (or the one) is digital silence: the clips have no sound.
  bool silent() const { return choice == "all_silent"; }
};
// What a project and the console say of a source whose every audio track is silent.
inline constexpr const char* kSilentSound = "every audio track of the video is silent, so its clips have no sound";
SoundTrack sound_track(const kt_media_info& info);

std::expected<void, common::Error> extract_thumbnail(const std::filesystem::path& input,
                                                     const std::filesystem::path& output, double time_sec,
                                                     int32_t size_limit);

std::expected<void, common::Error> export_highlight_clip(const std::filesystem::path& input,
                                                         const std::filesystem::path& output, double start_sec,
                                                         double end_sec);

// The word a call hands the library to poll: `word` when given; else, on a thread bound to a
// task, that task's word in `tasks`; else `native`, the word of native work that no task owns
// (the pause gate's). With none of them the call is not cancelled.
struct CancelSource {
  const std::atomic<uint32_t>* word = nullptr;
  runtime::CancelRegistry* tasks = nullptr;
  const std::atomic<uint32_t>* native = nullptr;
};

// The wrappers below that the media core can stop through a cancel word return an
// common::Error: cancelled ("cancelled") where the library reports KT_ERR_CANCELLED and the
// wrapper maps it, invalid input for a path it cannot hand over, failed otherwise.

// The number of frame files present; KT_ERR_CANCELLED becomes cancelled ("cancelled").
std::expected<int32_t, common::Error> extract_analysis_frames(const std::filesystem::path& input,
                                                              const std::filesystem::path& output_dir,
                                                              int32_t frame_height, bool hardware_decode,
                                                              const CancelSource& cancel, kt_progress_fn progress,
                                                              void* context, double interval_sec);

// True when the WAV was written, false when the source has no audio stream. Every failing
// code, KT_ERR_CANCELLED too, fails with the library's message.
std::expected<bool, common::Error> extract_audio_wav_if_present(const std::filesystem::path& input,
                                                                const std::filesystem::path& output,
                                                                int32_t sample_rate, const CancelSource& cancel);

// Stereo 48 kHz PCM of [start_ms, end_ms).
std::expected<void, common::Error> extract_render_audio_pcm(const std::filesystem::path& input,
                                                            const std::filesystem::path& output, int64_t start_ms,
                                                            int64_t end_ms, const CancelSource& cancel);

std::expected<KtSystemResources, common::Error> query_system_resources_for_gpu(
    std::optional<std::string_view> gpu_adapter_name);

// The record's CPU model up to its NUL, invalid UTF-8 replaced, white space trimmed.
std::string cpu_model(const KtSystemResources& resources);

std::expected<std::string, common::Error> query_hardware_identity();

// Re-encodes [start_sec, end_sec) exactly; progress receives fractions clamped to 0..1.
// A failure thrown by progress is kept and returned once the library has finished.
std::expected<void, common::Error> export_highlight_video_exact(const std::filesystem::path& input,
                                                                const std::filesystem::path& output,
                                                                std::optional<std::pair<int32_t, int32_t>> size,
                                                                const std::function<void(double)>& progress,
                                                                double start_sec, double end_sec);

// A preview with a tone over the censor windows (start, end in source milliseconds). The
// callback stops the library, by raising library_word, once stop_word is set or `gate`
// pauses the task. Stopped so, or by KT_ERR_CANCELLED, it is cancelled ("cancelled").
std::expected<void, common::Error> create_filtered_preview(
    const std::filesystem::path& input, const std::filesystem::path& output, const std::filesystem::path& work_dir,
    const std::vector<std::pair<int64_t, int64_t>>& windows, bool hardware_decode, std::atomic<uint32_t>* library_word,
    const std::atomic<uint32_t>& stop_word, const runtime::PauseGate& gate, const std::string& task_id);

// Checks what the library wrote for the hardware identity (exposed for tests).
std::expected<std::string, common::Error> validate_hardware_identity(const char* buffer, size_t buffer_size,
                                                                     size_t needed);

}  // namespace media
