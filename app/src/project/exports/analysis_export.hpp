#pragma once
// The analysis export document: the manifest, the highlight script and the editing script of a
// project merged into one self-contained JSON file, written by the manifest export into a folder
// the user chose and, restricted to the exported clips, as a batch folder's "analysis.json".
//
// The document has exactly the keys duration_sec, editing_segments, highlights, job_id,
// schema_version, sessions and source_filename; every object is written with sorted keys.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "common/files/paths.hpp"
#include "project/exports/export_requests.hpp"

namespace runtime {
class Activities;
}

namespace project::exports {

// The editing segment that belongs to the highlight at `index`: by id, then by times within
// 0.25 s, then by overlap, then by position; none when the list has none of these.
std::optional<nlohmann::json> matching_editing_segment(const nlohmann::json& highlight, size_t index,
                                                       const nlohmann::json& segments);

// The document built from the three analysis documents (the scripts may be null: none).
nlohmann::json build_full_analysis_export(const nlohmann::json& manifest, const nlohmann::json* highlight_script,
                                          const nlohmann::json* editing_script);
// The document of a bundle, the manifest's source_filename replaced by the trimmed
// `source_filename` when that is not blank and the manifest is an object.
nlohmann::json analysis_export_of(const ArtifactBundle& artifacts, const std::optional<std::string>& source_filename);

// The document's file text: pretty, two-space indent, no trailing line break.
std::string analysis_export_text(const nlohmann::json& document);

// Writes "<job>_<name>_analysis.json" into the folder; its path.
std::expected<std::filesystem::path, common::Error> export_task_manifest_blocking(
    const common::files::AppPaths& folders, const ExportTaskManifestRequest& request,
    runtime::Activities* activities = nullptr);

}  // namespace project::exports
