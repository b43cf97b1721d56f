#include "project/exports/export_requests.hpp"

#include "common/json/json_record.hpp"

namespace {

using common::json::field;
using common::json::Field;
using common::json::Node;
using common::json::Presence;
using common::json::RecordDefinition;

// A member holding any JSON document (with sorted keys).
template <class T>
Field<T> document_field(std::string_view key, nlohmann::json T::*member) {
  Field<T> f;
  f.key = key;
  f.presence = Presence::Required;
  f.read = [member](const Node& n, T& out) { out.*member = nlohmann::json(common::json::to_json(n)); };
  f.write = [member](const T& in) { return common::json::Json(in.*member); };
  return f;
}

// An optional document: absent or null gives none.
template <class T>
Field<T> optional_document_field(std::string_view key, std::optional<nlohmann::json> T::*member) {
  Field<T> f;
  f.key = key;
  f.presence = Presence::Optional;
  f.read = [member](const Node& n, T& out) {
    if (n.kind == Node::Kind::Null)
      (out.*member).reset();
    else
      out.*member = nlohmann::json(common::json::to_json(n));
  };
  f.write = [member](const T& in) { return in.*member ? common::json::Json(*(in.*member)) : common::json::Json(); };
  return f;
}

template <class T>
std::expected<T, common::Error> read(const nlohmann::json& value) {
  auto out = common::json::read_value<T>(value);
  if (!out) return std::unexpected(common::Error::invalid_input(out.error().message));
  return std::move(*out);
}

}  // namespace

template <>
struct common::json::RecordDef<project::exports::ExportHighlightClipRequest> {
  static const RecordDefinition<project::exports::ExportHighlightClipRequest>& get() {
    using R = project::exports::ExportHighlightClipRequest;
    static const RecordDefinition<R> def{
        "ExportHighlightClipRequest",
        {field("sourceVideoPath", &R::sourceVideoPath, Presence::Required),
         field("outputDir", &R::outputDir, Presence::Required), field("startSec", &R::startSec, Presence::Required),
         field("endSec", &R::endSec, Presence::Required), field("highlightId", &R::highlightId, Presence::Optional),
         optional_document_field("highlight", &R::highlight),
         optional_document_field("editingSegment", &R::editingSegment)},
        false};
    return def;
  }
};

template <>
struct common::json::RecordDef<project::exports::ArtifactBundle> {
  static const RecordDefinition<project::exports::ArtifactBundle>& get() {
    using R = project::exports::ArtifactBundle;
    static const RecordDefinition<R> def{
        "ArtifactBundle",
        {document_field("manifest", &R::manifest), optional_document_field("highlightScript", &R::highlightScript),
         optional_document_field("editingScript", &R::editingScript)},
        false};
    return def;
  }
};

template <>
struct common::json::RecordDef<project::exports::ExportTaskManifestRequest> {
  static const RecordDefinition<project::exports::ExportTaskManifestRequest>& get() {
    using R = project::exports::ExportTaskManifestRequest;
    static const RecordDefinition<R> def{
        "ExportTaskManifestRequest",
        {field("outputDir", &R::outputDir, Presence::Required), field("artifacts", &R::artifacts, Presence::Required),
         field("sourceFilename", &R::sourceFilename, Presence::Optional)},
        false};
    return def;
  }
};

template <>
struct common::json::RecordDef<project::exports::BatchExportHighlightsRequest> {
  static const RecordDefinition<project::exports::BatchExportHighlightsRequest>& get() {
    using R = project::exports::BatchExportHighlightsRequest;
    static const RecordDefinition<R> def{
        "BatchExportHighlightsRequest",
        {field("sourceVideoPath", &R::sourceVideoPath, Presence::Required),
         field("outputDir", &R::outputDir, Presence::Required), field("artifacts", &R::artifacts, Presence::Required),
         field("sourceFilename", &R::sourceFilename, Presence::Optional),
         field("clipIds", &R::clipIds, Presence::Optional), field("clipsOnly", &R::clipsOnly, Presence::Optional),
         field("operationId", &R::operationId, Presence::Optional)},
        false};
    return def;
  }
};

template <>
struct common::json::RecordDef<project::exports::ThumbnailRequestItem> {
  static const RecordDefinition<project::exports::ThumbnailRequestItem>& get() {
    using R = project::exports::ThumbnailRequestItem;
    static const RecordDefinition<R> def{
        "ThumbnailRequestItem",
        {field("key", &R::key, Presence::Required), field("timeSec", &R::timeSec, Presence::Required),
         field("maxDimension", &R::maxDimension, Presence::Optional), field("clipId", &R::clipId, Presence::Optional),
         field("cacheVersion", &R::cacheVersion, Presence::Optional)},
        false};
    return def;
  }
};

template <>
struct common::json::RecordDef<project::exports::EnsureTaskThumbnailsRequest> {
  static const RecordDefinition<project::exports::EnsureTaskThumbnailsRequest>& get() {
    using R = project::exports::EnsureTaskThumbnailsRequest;
    static const RecordDefinition<R> def{
        "EnsureTaskThumbnailsRequest",
        {field("localId", &R::localId, Presence::Required), field("items", &R::items, Presence::Required)},
        false};
    return def;
  }
};

namespace project::exports {

std::expected<ExportHighlightClipRequest, common::Error> read_export_highlight_clip_request(const nlohmann::json& v) {
  return read<ExportHighlightClipRequest>(v);
}
std::expected<ExportTaskManifestRequest, common::Error> read_export_task_manifest_request(const nlohmann::json& v) {
  return read<ExportTaskManifestRequest>(v);
}
std::expected<BatchExportHighlightsRequest, common::Error> read_batch_export_highlights_request(
    const nlohmann::json& v) {
  return read<BatchExportHighlightsRequest>(v);
}
std::expected<EnsureTaskThumbnailsRequest, common::Error> read_ensure_task_thumbnails_request(const nlohmann::json& v) {
  return read<EnsureTaskThumbnailsRequest>(v);
}

nlohmann::ordered_json artifact_bundle_json(const ArtifactBundle& bundle) {
  nlohmann::ordered_json out;
  out["manifest"] = nlohmann::ordered_json(bundle.manifest);
  out["highlightScript"] = bundle.highlightScript ? nlohmann::ordered_json(*bundle.highlightScript) : nullptr;
  out["editingScript"] = bundle.editingScript ? nlohmann::ordered_json(*bundle.editingScript) : nullptr;
  return out;
}

}  // namespace project::exports
