#pragma once
// What rendering runs around the render app: the diagnostics line every render logs, the
// renderer base's ffmpeg and ffprobe run with uniform messages, and the last video keyframe
// before a time. Every child runs supervised, so pausing its project stops it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "runtime/worker_process.hpp"

namespace runtime {
struct Runtime;
}

namespace render {

// The text as an escaped, double-quoted string.
std::string escaped_quoted(std::string_view text);

// One line describing the render app, the Node.js and the source; never fails.
std::string local_render_diagnostics(runtime::Runtime& rt, const std::filesystem::path& app_dir,
                                     const std::filesystem::path& node, const std::filesystem::path& source,
                                     const std::optional<std::filesystem::path>& ffmpeg);

// Runs `tool` with `args` (then the local `input` as media::append_local_input hands it to
// ffprobe); "<tool> failed: <stderr>" on a non-zero exit.
std::expected<runtime::Output, common::Error> run_render_media_tool(
    runtime::Runtime& rt, const std::filesystem::path& tool, const std::vector<std::string>& args,
    const std::optional<std::filesystem::path>& input = std::nullopt);

// The time (ms) of the last video keyframe at or before `at_ms` (1 ms tolerance), searched in
// the 31 s from 30 s before it.
std::expected<int64_t, common::Error> find_render_keyframe(runtime::Runtime& rt, const std::filesystem::path& ffprobe,
                                                           const std::filesystem::path& source, int64_t at_ms);

}  // namespace render
