#pragma once
// The documents, media and folders an analysis leaves in a project's work folder, and the
// four clean-ups that delete fixed sets of them by name: everything generated, what depends
// on the sampling scheme, what lies downstream of frame extraction, and the intermediates a
// finished project no longer needs. Also the reanalysis marker, the preferred clip duration
// and the tolerant JSON reader the analysis shares.
//
//   if (auto r = pipeline_documents::clean_generated_artifacts(work); !r) return std::unexpected(r.error());
//
// None of the clean-ups touches "node-pipeline.sqlite3" or "reanalyze-pending", and each stops
// at the first removal that fails (its error text is the result; later names stay).
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"

namespace pipeline::documents {

inline constexpr const char* kReanalyzeMarker = "reanalyze-pending";
inline constexpr const char* kReanalyzeMarkerText = "pending";

// The names each clean-up deletes, files first, in deletion order.
struct ArtifactNames {
  std::vector<std::string_view> files;
  std::vector<std::string_view> folders;
};
const ArtifactNames& generated_artifact_names();
const ArtifactNames& sampling_dependent_artifact_names();
const ArtifactNames& downstream_analysis_artifact_names();
const ArtifactNames& completed_intermediate_artifact_names();

// Removes every listed name that exists (links followed).
std::expected<void, common::Error> clean_generated_artifacts(const std::filesystem::path& work_dir);
// The other three remove a file name only when it is a regular file and a folder name only
// when it is a folder.
std::expected<void, common::Error> clean_sampling_dependent_artifacts(const std::filesystem::path& work_dir);
std::expected<void, common::Error> clean_downstream_analysis_artifacts(const std::filesystem::path& work_dir);
std::expected<void, common::Error> cleanup_completed_intermediate_artifacts(const std::filesystem::path& work_dir);

// Writes the marker (exactly "pending"); the folder must exist.
std::expected<void, common::Error> request_reanalysis(const std::filesystem::path& work_dir);
bool reanalysis_requested(const std::filesystem::path& work_dir);

// "30_seconds" → 30, "2_min" → 120; none for anything that is not a positive finite number
// followed by "_" and a second or minute unit.
std::optional<double> preferred_clip_duration_sec(std::string_view clip_length);

// The file as one JSON document; none when it is missing, unreadable or not JSON.
std::optional<nlohmann::json> read_json(const std::filesystem::path& path);
// The same for bytes already read.
std::optional<nlohmann::json> parse_json(std::string_view text);

}  // namespace pipeline::documents
