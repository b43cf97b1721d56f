#pragma once
// The checks a source video passes before any analysis starts, so that a damaged or degenerate
// file fails at once with what is wrong with it instead of after a long analysis (or at the
// render): it opens and has a video stream, a picture of at least 2x2 pixels, a duration, and a
// first frame that decodes.
//
//   auto duration = source_check::check_source_video(video, work_dir);
//   if (!duration) return duration.error();
#include <expected>
#include <filesystem>

#include "common/error.hpp"
#include "common/log/log_sink.hpp"

namespace pipeline::analysis {

// Invalid-input errors with the user's text:
//   "The file holds no video, only sound or other data; choose a video file"
//   "The source video cannot be opened; the file is damaged, incomplete or not a video"
//   "The source video has no picture size"
//   "The source video's picture is too small (<w>x<h> pixels); at least 2x2 are needed"
//   "The source video has no duration"
//   "The first frame of the source video cannot be decoded; the file is damaged"
// The first frame is decoded into a scratch file in `scratch_dir`, removed afterwards. Gives the
// probed duration in seconds (finite, above 0).
// The refusals and the sound track are logged in `log` (empty: the installed session).
std::expected<double, common::Error> check_source_video(const std::filesystem::path& source,
                                                        const std::filesystem::path& scratch_dir,
                                                        const common::log::LogSink& log = {});
// The checks of the probe alone (no frame decoded), with the same texts: what a file must pass
// before it becomes a project. Gives the probed duration.
std::expected<double, common::Error> probe_source_video(const std::filesystem::path& source,
                                                        const common::log::LogSink& log = {});

}  // namespace pipeline::analysis
