#pragma once
// The argument records of the export and project-data commands, and their readers. Readers
// take the argument value as the page sent it: unknown keys are skipped, a missing required
// key fails with "missing field `x`", a value of the wrong type with the codec's "invalid
// type" text. JSON documents inside them (highlights, manifests) are taken as they are.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace project::exports {

struct ExportHighlightClipRequest {
  std::string sourceVideoPath;
  std::string outputDir;
  double startSec = 0;
  double endSec = 0;
  std::optional<std::string> highlightId;
  std::optional<nlohmann::json> highlight;       // null: none
  std::optional<nlohmann::json> editingSegment;  // null: none
};

// The three analysis documents of a project as the page holds them.
struct ArtifactBundle {
  nlohmann::json manifest;
  std::optional<nlohmann::json> highlightScript;  // null: none
  std::optional<nlohmann::json> editingScript;    // null: none
};

struct ExportTaskManifestRequest {
  std::string outputDir;
  ArtifactBundle artifacts;
  std::optional<std::string> sourceFilename;
};

struct BatchExportHighlightsRequest {
  std::string sourceVideoPath;
  std::string outputDir;
  ArtifactBundle artifacts;
  std::optional<std::string> sourceFilename;
  std::optional<std::vector<std::string>> clipIds;
  std::optional<bool> clipsOnly;
  std::optional<std::string> operationId;
};

struct ThumbnailRequestItem {
  std::string key;
  double timeSec = 0;
  std::optional<int32_t> maxDimension;
  std::optional<std::string> clipId;
  std::optional<std::string> cacheVersion;
};

struct EnsureTaskThumbnailsRequest {
  std::string localId;
  std::vector<ThumbnailRequestItem> items;
};

// A value the reader refuses fails as invalid input.
std::expected<ExportHighlightClipRequest, common::Error> read_export_highlight_clip_request(
    const nlohmann::json& value);
std::expected<ExportTaskManifestRequest, common::Error> read_export_task_manifest_request(const nlohmann::json& value);
std::expected<BatchExportHighlightsRequest, common::Error> read_batch_export_highlights_request(
    const nlohmann::json& value);
std::expected<EnsureTaskThumbnailsRequest, common::Error> read_ensure_task_thumbnails_request(
    const nlohmann::json& value);

// Records as JSON (camelCase keys in declaration order).
nlohmann::ordered_json artifact_bundle_json(const ArtifactBundle& bundle);

}  // namespace project::exports
