/*
 * Merges a project's manifest, highlight script and editing script into one JSON document and
 * writes it to a chosen folder. build_full_analysis_export picks each list from the first source
 * that has one and embeds in each highlight the segment found by matching_editing_segment.
 * analysis_export_of feeds it from an artifact bundle, and export_task_manifest_blocking adds the
 * folder checks, the file name and the writing. The inputs are not changed; the merging works on
 * copies.
 */
#include "project/exports/analysis_export.hpp"

#include <cmath>
#include <system_error>

#include "common/text/utf8.hpp"
#include "project/exports/clip_export.hpp"
#include "project/exports/export_files.hpp"
#include "project/exports/json_fields.hpp"
#include "runtime/task_runner.hpp"

namespace project::exports {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using project::exports::member;
using project::exports::non_empty_array;
using project::exports::number;

namespace {

// The chosen list: the first source holding a non-empty array there, else [].
Json first_list(std::initializer_list<std::pair<const Json*, std::string_view>> sources) {
  // The order of the sources is their priority, and a null pointer stands for a script that is
  // absent. The list is returned as a copy, so the caller may edit it and move it.
  for (const auto& [doc, key] : sources)
    if (doc)
      if (const Json* list = non_empty_array(*doc, key)) return *list;
  return Json::array();
}

// Keeps the set of keys fixed: a key without a value in the manifest is still written, with the
// fallback.
Json copied_or(const Json& manifest, std::string_view key, Json fallback) {
  const Json* value = member(manifest, key);
  return value ? *value : fallback;
}

}  // namespace

// Each test runs over all segments before the next, weaker one starts, so a later segment with the
// right id wins over an earlier one that merely overlaps. The result is a copy.
std::optional<Json> matching_editing_segment(const Json& highlight, size_t index, const Json& segments) {
  if (!segments.is_array()) return std::nullopt;
  if (const Json* id = member(highlight, "id"); id && id->is_string()) {
    for (const auto& segment : segments)
      for (auto key : {"highlight_id", "highlightId", "id"})
        if (const Json* v = member(segment, key); v && *v == *id) return segment;
  }
  // A missing start counts as 0 and a missing end as the start, which gives a range of no length.
  double c = number(highlight, "start_sec").value_or(0);
  double d = number(highlight, "end_sec").value_or(c);
  auto range = [](const Json& segment) {
    double s = number(segment, "start_sec").value_or(0);
    return std::pair{s, number(segment, "end_sec").value_or(s)};
  };
  // Both ends must be close: for a highlight of 10 to 20 s, a segment of 10.1 to 19.9 s matches.
  for (const auto& segment : segments) {
    auto [s, e] = range(segment);
    if (std::fabs(s - c) < 0.25 && std::fabs(e - d) < 0.25) return segment;
  }
  // Ranges that only touch do not overlap: for 10 to 20 s, a segment of 18 to 30 s matches but one
  // of 20 to 30 s does not.
  for (const auto& segment : segments) {
    auto [s, e] = range(segment);
    if (s < d && e > c) return segment;
  }
  // The last resort pairs by position alone, so a highlight goes without a segment here only when
  // the list is shorter than its index.
  if (index < segments.size()) return segments[index];
  return std::nullopt;
}

// Sessions are taken from the manifest first, while highlights and segments prefer their scripts.
Json build_full_analysis_export(const Json& manifest, const Json* highlight_script, const Json* editing_script) {
  Json sessions = first_list({{&manifest, "sessions"}, {highlight_script, "sessions"}});
  Json highlights = first_list({{highlight_script, "highlights"}, {&manifest, "highlights"}});
  Json segments = first_list({{editing_script, "segments"}, {&manifest, "editing_segments"}});
  for (size_t i = 0; i < highlights.size(); ++i) {
    // Setting a key on a value such as a string or number would throw, so those entries pass
    // through unchanged.
    if (!highlights[i].is_object()) continue;
    if (auto segment = matching_editing_segment(highlights[i], i, segments))
      highlights[i]["editing_segment"] = std::move(*segment);
  }
  Json out = Json::object();
  out["duration_sec"] = copied_or(manifest, "duration_sec", nullptr);
  // The lists are moved only now, because the loop above still reads the segments.
  out["editing_segments"] = std::move(segments);
  out["highlights"] = std::move(highlights);
  out["job_id"] = copied_or(manifest, "job_id", nullptr);
  out["schema_version"] = copied_or(manifest, "schema_version", "1.0");
  out["sessions"] = std::move(sessions);
  out["source_filename"] = copied_or(manifest, "source_filename", nullptr);
  return out;
}

Json analysis_export_of(const ArtifactBundle& artifacts, const std::optional<std::string>& source_filename) {
  // A copy, so that the new file name does not alter the request's manifest.
  Json manifest = artifacts.manifest;
  if (source_filename && manifest.is_object()) {
    std::string_view trimmed = common::text::trim_white_space(*source_filename);
    if (!trimmed.empty()) manifest["source_filename"] = std::string(trimmed);
  }
  const Json* highlights = artifacts.highlightScript ? &*artifacts.highlightScript : nullptr;
  const Json* editing = artifacts.editingScript ? &*artifacts.editingScript : nullptr;
  return build_full_analysis_export(manifest, highlights, editing);
}

// Invalid UTF-8 is written as the replacement character; the default handler would throw. Other
// non-ASCII text is written as it is, not as escapes.
std::string analysis_export_text(const Json& document) {
  return document.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::expected<fs::path, common::Error> export_task_manifest_blocking(const common::files::AppPaths& folders,
                                                                     const ExportTaskManifestRequest& request,
                                                                     runtime::Activities* activities) {
  // The hold lasts until the function returns, so it covers the checks and the write.
  auto held = runtime::hold_task_folders(folders, activities, {request.outputDir});
  if (!held) return std::unexpected(held.error());
  // With an error code, a path that cannot be examined counts as no directory and does not throw.
  std::error_code ec;
  if (request.outputDir.empty() || !fs::is_directory(request.outputDir, ec))
    return std::unexpected(common::Error::invalid_input("Invalid export directory"));
  Json document = analysis_export_of(request.artifacts, request.sourceFilename);
  // Stays in place when the job id is no string or nothing of it is left after cleaning. Without a
  // source filename either, the file is "unknown_job_manifest_analysis.json".
  std::string job = "unknown_job";
  if (const Json& id = document["job_id"]; id.is_string()) {
    std::string token = sanitize_export_token(id.get_ref<const std::string&>());
    if (!token.empty()) job = token;
  }
  std::string name = request.sourceFilename ? export_stem_token(*request.sourceFilename, "manifest") : "manifest";
  fs::path path = fs::path(request.outputDir) / (job + "_" + name + "_analysis.json");
  if (auto written = project::exports::write_file(path, analysis_export_text(document)); !written)
    return std::unexpected(written.error());
  return path;
}

}  // namespace project::exports
