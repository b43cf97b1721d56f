#pragma once
// A project's source video as the page sees it: probes of a chosen file (duration,
// resolution), the project's source path, its playback address on the loopback playback
// server, and showing it in the file manager.
//
// Paths and ids come from the page: a probe reads only metadata and the media core's probe of
// the file named; the project commands use only the path the store holds for the project.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/log/log_sink.hpp"
#include "state/task_store.hpp"

namespace shell::commands {

struct VideoResolution {
  uint32_t width = 0;
  uint32_t height = 0;
};

// The duration in seconds of a non-empty video file. Logs carry a probe id, the first 16 hex
// digits of the path's SHA-256 and the extension, never the path; they go to `log` (empty: the
// installed session).
std::expected<double, common::Error> probe_source_video(const std::string& path,
                                                        const common::log::LogSink& log = {});
std::expected<VideoResolution, common::Error> probe_source_video_resolution(const std::string& path);

// The path when it names an existing regular file of non-zero size (links followed).
std::optional<std::filesystem::path> resolve_task_source_video_path(const std::string& path);
std::expected<std::filesystem::path, common::Error> resolve_source_video_path(const state::TaskStore& store,
                                                                              const std::string& local_id);

// Shows the file in the file manager: the session's FileManager1 service through `gdbus`,
// else `xdg-open` of its folder. `programs` replaces that order (tests).
std::expected<void, common::Error> reveal_path_in_file_manager(
    const std::filesystem::path& path, const std::vector<std::vector<std::string>>& programs = {});
std::expected<void, common::Error> reveal_task_source(const state::TaskStore& store, const std::string& local_id);

}  // namespace shell::commands
