#pragma once
// The batch export of a project's highlights: every highlight, or a selection by clip id, cut
// frame-accurately (re-encoded) from the original video. In the normal mode a new folder is
// made inside the chosen one, holding the clips, "analysis.json" (the analysis export document
// restricted to the exported clips) and "highlights.txt"; in the clips-only mode the clips go
// straight into the chosen folder. While a clip encodes, the progress sink receives
// "original-clip-export-progress" payloads when the run has an operation id.
//
// A failing clip removes the new folder (normal mode) or every clip file of the run
// (clips-only mode). Runs take no lock and cannot be paused.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "common/files/paths.hpp"
#include "project/exports/export_requests.hpp"

namespace runtime {
class Activities;
}

namespace project::exports {

// Receives one event payload ("operationId", "clipId", "clipProgress", "overallProgress").
using ExportProgressSink = std::function<void(const nlohmann::ordered_json& payload)>;

// The media core's exact export, a seam for tests: source, output, start, end, progress.
using ExactExport = std::function<std::expected<void, common::Error>(
    const std::filesystem::path& source, const std::filesystem::path& output, double start_sec, double end_sec,
    const std::function<void(double)>& progress)>;
ExactExport media_core_exact_export();

std::string build_batch_export_dir_name(const std::optional<std::string>& job_id,
                                        const std::optional<std::string>& source_filename);
std::expected<std::filesystem::path, common::Error> create_unique_batch_export_dir(const std::filesystem::path& parent,
                                                                                   const std::string& name);
// "<title>.mp4" from the highlight's or segment's title or name, else "highlight_NNN.mp4".
std::string build_title_export_filename(const nlohmann::json& highlight, const nlohmann::json* editing_segment,
                                        size_t index);
// The text of "highlights.txt" for all highlights of a document.
std::string build_batch_highlights_txt(const nlohmann::json& highlights);
// The clip id of the highlight at `index`: its trimmed text `id`, else "clip-NNN".
std::string batch_clip_id(const nlohmann::json& highlight, size_t index);

// The new folder (normal mode) or the chosen folder (clips-only mode). With `activities`, a
// source or output folder inside a project's folders counts the run as an activity of that
// project (its deletion waits for the run), and a project being deleted refuses the run.
std::expected<std::filesystem::path, common::Error> batch_export_highlights_blocking(
    const common::files::AppPaths& folders, const BatchExportHighlightsRequest& request,
    const ExportProgressSink& progress, const ExactExport& encode = media_core_exact_export(),
    runtime::Activities* activities = nullptr);

}  // namespace project::exports
