/*
 * Turns an unusable source video away before analysis with an invalid-input error worded for the
 * user, while the technical detail goes to the log. probe_source_video tests what the probe
 * reports; check_source_video runs it first and then decodes one frame, because a file can probe
 * well and still hold pictures that do not decode. Both give the duration in seconds.
 */
#include "pipeline/analysis/source_check.hpp"

#include <cmath>
#include <string>
#include <system_error>

#include "common/log/log_sink.hpp"
#include "media/kestrova_ffi.hpp"

namespace pipeline::analysis {
namespace {

namespace fs = std::filesystem;

constexpr int32_t kMinimumSide = 2;      // what the renderer and the encoders can work with
constexpr int32_t kFrameCheckSize = 64;  // the scratch frame's longer side

std::unexpected<common::Error> refuse(const common::log::LogSink& log, std::string text, const std::string& detail) {
  // Logged before the return, which moves text into the error and leaves nothing reliable to log.
  log.log_event("warn", "local-analysis", "source video refused: " + text + " detail=" + detail);
  return std::unexpected(common::Error::invalid_input(std::move(text)));
}

std::string size_text(const kt_media_info& info) {
  return std::to_string(info.width) + "x" + std::to_string(info.height);
}

// Which track the analysis and the clips take the sound from; a recording whose every track
// is silent gives clips without sound, and the log says so.
void log_sound_track(const media::SoundTrack& sound, const common::log::LogSink& log) {
  // A source without audio tracks logs nothing here; the warning is for tracks that exist but are
  // silent.
  if (sound.tracks < 1) return;
  const bool silent = sound.silent();
  log.log_event(
      silent ? "warn" : "info", "local-analysis",
      std::string(silent ? "every audio track of the source is silent; " : "") + "source audio " + sound.describe());
}

}  // namespace

std::expected<double, common::Error> probe_source_video(const fs::path& source, const common::log::LogSink& log) {
  auto info = media::probe_media_with_code(source);
  // The last of these three tests matches any probe failure, so the two specific causes must come
  // first to get their own text.
  if (!info && info.error().no_video_stream())
    return refuse(log, "The file holds no video, only sound or other data; choose a video file", info.error().message);
  if (!info && info.error().names_other_files())
    return refuse(log, std::string(media::kNamesOtherFilesMessage), info.error().message);
  if (!info)
    return refuse(log, "The source video cannot be opened; the file is damaged, incomplete or not a video",
                  info.error().message);
  // The 2x2 test below would match these sizes too; 0x0 is caught here for its own text, while
  // 1x1080 passes on and is refused below.
  if (info->width <= 0 || info->height <= 0)
    return refuse(log, "The source video has no picture size", size_text(*info));
  if (info->width < kMinimumSide || info->height < kMinimumSide)
    return refuse(log,
                  "The source video's picture is too small (" + size_text(*info) + " pixels); at least 2x2 are needed",
                  size_text(*info));
  // NaN <= 0 is false, so a NaN duration is caught by isfinite alone.
  if (!std::isfinite(info->duration_sec) || info->duration_sec <= 0)
    return refuse(log, "The source video has no duration", std::to_string(info->duration_sec));
  log_sound_track(media::sound_track(*info), log);
  return info->duration_sec;
}

std::expected<double, common::Error> check_source_video(const fs::path& source, const fs::path& scratch_dir,
                                                        const common::log::LogSink& log) {
  auto duration = probe_source_video(source, log);
  if (!duration) return duration;
  const fs::path frame = scratch_dir / "source-check-frame.jpg";
  auto decoded = media::extract_thumbnail(source, frame, 0, kFrameCheckSize);
  std::error_code ec;
  // Removed before the result is examined, so a failed decode leaves no scratch file either; with
  // ec a failed removal does not throw.
  fs::remove(frame, ec);
  if (!decoded)
    return refuse(log, "The first frame of the source video cannot be decoded; the file is damaged",
                  decoded.error().message());
  return duration;
}

}  // namespace pipeline::analysis
