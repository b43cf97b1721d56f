#include "project/data/artifacts.hpp"

#include <cmath>
#include <system_error>

#include "common/json/json_reader.hpp"
#include "common/files/atomic_file.hpp"
#include "common/text/utf8.hpp"
#include "project/exports/json_fields.hpp"
#include "project/project_files.hpp"
#include "runtime/task_runner.hpp"
#include "state/task_store.hpp"

namespace project::data {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Copies `from[from_key]` into `manifest[key]` when the manifest's own list is empty.
void fill_list(Json& manifest, std::string_view key, const std::optional<Json>& from, std::string_view from_key) {
  if (project::exports::non_empty_array(manifest, key) || !from) return;
  const Json* list = project::exports::non_empty_array(*from, from_key);
  if (list && manifest.is_object()) manifest[std::string(key)] = *list;
}

std::expected<std::optional<Json>, common::Error> read_optional(const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  auto doc = read_json(*path);
  if (!doc) return std::unexpected(doc.error());
  return std::optional<Json>(std::move(*doc));
}

std::optional<double> positive_duration(const Json& value) {
  auto d = project::exports::number(value, "duration_sec");
  if (d && std::isfinite(*d) && *d > 0) return d;
  return std::nullopt;
}

ProjectLibraryStats stats_of(const common::files::AppPaths& folders, const state::TaskStore& store,
                             const state::ClipTask& task) {
  ProjectLibraryStats out;
  out.localId = task.localId;
  if (auto bundle = load_task_artifacts_blocking(store, task.localId)) {
    const Json* highlights = project::exports::member(bundle->manifest, "highlights");
    if (highlights && highlights->is_array()) out.clipCount = highlights->size();
    out.sourceDurationSec = positive_duration(bundle->manifest);
  }
  if (!out.sourceDurationSec)
    if (auto temp = runtime::task_temp_dir(folders, task.localId))
      out.sourceDurationSec = transcode_source_duration_sec(*temp / "transcode-state");
  std::error_code ec;
  if (!task.sourceVideoPath.empty()) {
    auto size = fs::file_size(task.sourceVideoPath, ec);
    if (!ec) out.sourceSizeBytes = size;
  }
  return out;
}

}  // namespace

project::exports::ArtifactBundle normalize_artifact_bundle(Json manifest, std::optional<Json> highlight_script,
                                                           std::optional<Json> editing_script) {
  fill_list(manifest, "sessions", highlight_script, "sessions");
  fill_list(manifest, "highlights", highlight_script, "highlights");
  fill_list(manifest, "editing_segments", editing_script, "segments");
  return {std::move(manifest), std::move(highlight_script), std::move(editing_script)};
}

std::expected<project::exports::ArtifactBundle, common::Error> load_task_artifacts_blocking(
    const state::TaskStore& store, const std::string& task_id) {
  auto task = store.task(task_id);
  if (!task) return std::unexpected(common::Error::not_found("Task not found"));
  if (!task->manifestPath) return std::unexpected(common::Error::failed("Manifest not downloaded yet"));
  auto manifest = read_json(*task->manifestPath);
  if (!manifest) return std::unexpected(manifest.error());
  auto highlights = read_optional(task->highlightScriptPath);
  if (!highlights) return std::unexpected(highlights.error());
  auto editing = read_optional(task->editingScriptPath);
  if (!editing) return std::unexpected(editing.error());
  return normalize_artifact_bundle(std::move(*manifest), std::move(*highlights), std::move(*editing));
}

std::optional<double> transcode_source_duration_sec(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  constexpr std::string_view kSuffix = ".transcode.json";
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().native();
    if (!common::text::is_valid_utf8(name) || name.size() < kSuffix.size() ||
        name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
      continue;
    auto text = common::files::read_file(it->path());
    if (!text) continue;
    Json doc = common::json::parse_or_discarded<Json>(*text);
    if (doc.is_discarded()) continue;
    if (auto d = positive_duration(doc)) return d;
  }
  return std::nullopt;
}

std::vector<ProjectLibraryStats> get_project_library_stats_blocking(const common::files::AppPaths& folders,
                                                                    const state::TaskStore& store) {
  std::vector<ProjectLibraryStats> out;
  for (const auto& task : store.tasks()) out.push_back(stats_of(folders, store, task));
  return out;
}

nlohmann::ordered_json project_library_stats_json(const std::vector<ProjectLibraryStats>& stats) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& s : stats) {
    nlohmann::ordered_json record;
    record["localId"] = s.localId;
    record["clipCount"] = s.clipCount ? nlohmann::ordered_json(*s.clipCount) : nullptr;
    record["sourceDurationSec"] = s.sourceDurationSec ? nlohmann::ordered_json(*s.sourceDurationSec) : nullptr;
    record["sourceSizeBytes"] = s.sourceSizeBytes ? nlohmann::ordered_json(*s.sourceSizeBytes) : nullptr;
    out.push_back(std::move(record));
  }
  return out;
}

}  // namespace project::data
