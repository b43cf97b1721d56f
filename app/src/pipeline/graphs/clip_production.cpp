#include "pipeline/graphs/clip_production.hpp"

#include <nlohmann/json.hpp>

#include "pipeline/analysis/artifacts.hpp"

namespace pipelines::clip_production {
namespace fs = std::filesystem;
using Json = nlohmann::json;

std::vector<fs::path> project_artifacts(const fs::path& folder) {
  return {folder / "manifest.json",        folder / "highlight-script.json",
          folder / "video-spec.base.json", folder / "single-clip-understanding.json",
          folder / "sessions.json",        folder / "highlight-candidates.json",
          folder / "event-timeline.json"};
}

std::optional<ClipProductionResult> load_completed_result(const fs::path& folder) {
  auto manifest = local_analysis::read_json(folder / "manifest.json");
  if (!manifest || !manifest->is_object()) return std::nullopt;
  auto id = manifest->find("execution_id");
  if (id == manifest->end() || !id->is_string()) return std::nullopt;
  ClipProductionResult result;
  result.execution_id = id->get<std::string>();
  result.manifest_path = folder / "manifest.json";
  result.highlight_script_path = folder / "highlight-script.json";
  result.video_spec_path = folder / "video-spec.json";
  if (auto status = manifest->find("analysis_status"); status != manifest->end() && status->is_string())
    result.analysis_status = status->get<std::string>();
  if (auto reason = manifest->find("reason"); reason != manifest->end() && reason->is_string())
    result.reason = reason->get<std::string>();
  return result;
}

void sync_refined_clip_copy(Json& output) {
  if (!output.is_object()) return;
  auto clips = output.find("single_clip_understanding");
  if (clips == output.end() || !clips->is_object()) return;
  auto list = clips->find("clips");
  auto highlights = output.find("highlights");
  if (list == clips->end() || !list->is_array() || highlights == output.end() || !highlights->is_array()) return;
  for (Json& highlight : *highlights) {
    if (!highlight.is_object() || !highlight.contains("id") || !highlight["id"].is_string()) continue;
    const Json* match = nullptr;
    for (const Json& clip : *list)
      if (clip.is_object() && clip.contains("clip_id") && clip["clip_id"] == highlight["id"]) {
        match = &clip;
        break;
      }
    if (!match || !match->contains("share_copy") || !(*match)["share_copy"].is_object()) continue;
    const Json& copy = (*match)["share_copy"];
    highlight["share_copy"] = copy;
    if (copy.contains("title") && copy["title"].is_string()) highlight["title"] = copy["title"];
    if (copy.contains("description") && copy["description"].is_string()) highlight["description"] = copy["description"];
  }
}

std::expected<void, std::string> ClipProductionExecutor::run_priority_document(Json&,
                                                                               const pipeline_graph::ProgressSink&,
                                                                               const std::function<bool()>&,
                                                                               const PriorityResultCallback&) const {
  return std::unexpected("clip production is not built yet");
}

std::expected<ClipProductionResult, std::string> ClipProductionExecutor::run_aggregate_document(
    Json&, const pipeline_graph::ProgressSink&, const std::function<bool()>&) const {
  return std::unexpected("clip production is not built yet");
}

std::expected<void, std::string> ClipProductionExecutor::mark_priority_skipped(std::string_view) const {
  return std::unexpected("clip production is not built yet");
}

}  // namespace pipelines::clip_production
