#pragma once
// A project's analysis results as the interface reads them: the three analysis documents in
// one bundle, with the manifest's empty lists completed from the scripts, and the per-project
// figures of the project library. Both only read: no file, task field or cache is written.
//
//   auto bundle = project::commands::load_task_artifacts_blocking(store, id);   // "Task not found", ...
//   auto stats = project::commands::get_project_library_stats_blocking(folders, store); // one record per task
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "common/files/paths.hpp"
#include "project/exports/export_requests.hpp"

namespace state {
class TaskStore;
}

namespace project::data {

struct ProjectLibraryStats {
  std::string localId;
  std::optional<uint64_t> clipCount;
  std::optional<double> sourceDurationSec;
  std::optional<uint64_t> sourceSizeBytes;
};

// Fills the manifest's empty "sessions" and "highlights" from the highlight script and its
// "editing_segments" from the editing script's "segments" (only when the manifest is an
// object); the scripts are kept as they are.
project::exports::ArtifactBundle normalize_artifact_bundle(nlohmann::json manifest,
                                                           std::optional<nlohmann::json> highlight_script,
                                                           std::optional<nlohmann::json> editing_script);
// "Task not found" (not found), "Manifest not downloaded yet", or a document's read error.
std::expected<project::exports::ArtifactBundle, common::Error> load_task_artifacts_blocking(
    const state::TaskStore& store, const std::string& task_id);
// The first positive, finite "duration_sec" among the folder's "*.transcode.json" files.
std::optional<double> transcode_source_duration_sec(const std::filesystem::path& folder);
// The source duration falls back to the transcode records in the task's temporary folder of
// `folders`.
std::vector<ProjectLibraryStats> get_project_library_stats_blocking(const common::files::AppPaths& folders,
                                                                    const state::TaskStore& store);

nlohmann::ordered_json project_library_stats_json(const std::vector<ProjectLibraryStats>& stats);

}  // namespace project::data
