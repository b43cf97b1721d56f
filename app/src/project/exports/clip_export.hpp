#pragma once
// The quick, lossless export of one highlight: a stream copy of the original video's range
// into a folder the user chose, with a text file describing the highlight beside it; and the
// naming rules that the exports and the renderer share.
//
//   ExportHighlightClipRequest r{"/v/My Match.mov", "/out", 12.5, 47, "h-3"};
//   auto path = project::commands::export_highlight_clip_blocking(folders, r);
//   // "/out/My_Match_12p5-47s_h-3.mp4" and "/out/My_Match_12p5-47s_h-3.txt"
//
// Exports take neither the media work lock nor the pause gate, and run to their end.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/files/paths.hpp"
#include "project/exports/export_requests.hpp"

namespace runtime {
class Activities;
}

namespace project::exports {

// Seconds for file names: a whole number when within 0.001 of one ("47"), else one decimal
// with "p" for the point ("12p5", "-3p5").
std::string format_export_second(double seconds);
// ASCII letters, digits and "-" kept; every other character one "_".
std::string sanitize_export_token(std::string_view text);
// A title as a file name: trimmed, path and shell-special characters and control characters
// dropped (white-space controls as one "_"), trailing dots and spaces removed, at most 150
// characters. May be empty.
std::string sanitize_export_filename(std::string_view text);
// Fails (invalid input) when the output resolves to the source itself ("The source video is also a render
// output. Locate the original video before rendering."). An output that does not exist passes.
std::expected<void, common::Error> ensure_distinct_media_paths(const std::filesystem::path& source,
                                                               const std::filesystem::path& output);
// The stem of a path's last component as a token, or `fallback` when it has none or the stem
// is not valid UTF-8.
std::string export_stem_token(std::string_view path, std::string_view fallback);

// Exports the range and writes the text file; the exported video's path. `activities` as for
// the batch export.
std::expected<std::filesystem::path, common::Error> export_highlight_clip_blocking(
    const common::files::AppPaths& folders, const ExportHighlightClipRequest& request,
    runtime::Activities* activities = nullptr);

}  // namespace project::exports
