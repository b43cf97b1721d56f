#include "project/task_inspection.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "common/json/json_reader.hpp"
#include "common/files/atomic_file.hpp"
#include "common/files/storage_ids.hpp"
#include "common/text/text.hpp"
#include "pipeline/graph/runner.hpp"
#include "pipeline/graphs/pipelines.hpp"
#include "runtime/task_runner.hpp"
#include "smart_clip/recall/highlight_recall.hpp"

namespace project {

namespace {

// The work folder of an identifier the page sent, which must already be a safe storage id.
std::expected<std::filesystem::path, common::Error> inspected_work_dir(const common::files::AppPaths& folders,
                                                                       std::string_view local_id) {
  std::string_view id = common::text::trim(local_id);
  if (!common::files::is_safe_storage_id(id))
    return std::unexpected(common::Error::invalid_input("Invalid project ID"));
  auto value = runtime::task_work_dir(folders, std::string(id));
  if (!value) return std::unexpected(value.error());
  return std::move(*value);
}

std::optional<double> target_clip_duration(const std::filesystem::path& input_contract) {
  auto text = common::files::read_file(input_contract);
  if (!text) return std::nullopt;
  auto doc = common::json::parse_or_discarded<nlohmann::json>(*text);
  if (doc.is_discarded()) return std::nullopt;
  auto pointer = nlohmann::json::json_pointer("/input/target_clip_duration_sec");
  if (!doc.contains(pointer) || !doc.at(pointer).is_number()) return std::nullopt;
  return doc.at(pointer).get<double>();
}

}  // namespace

std::expected<nlohmann::ordered_json, common::Error> inspect_client_pipeline_run(const common::files::AppPaths& folders,
                                                                                 std::string_view local_id) {
  auto work_dir = inspected_work_dir(folders, local_id);
  if (!work_dir) return std::unexpected(work_dir.error());
  auto document = pipeline::graph::RunStore::inspect_latest(*work_dir / "node-pipeline.sqlite3",
                                                            pipeline::graph::RunStore::InspectionLayout::RunDocument);
  if (!document) return std::unexpected(document.error());
  return std::move(*document);
}

std::expected<nlohmann::ordered_json, common::Error> inspect_client_pipeline_graph(
    const std::optional<std::string>& analysis_mode) {
  const auto kind = pipeline::graphs::kind_for_analysis_mode(analysis_mode ? state::AnalysisMode(*analysis_mode)
                                                                           : state::AnalysisKind::Full);
  auto graph = pipeline::graphs::client_pipeline(kind);
  if (auto invalid = graph.validate()) return std::unexpected(common::Error::failed(*invalid));
  return graph.to_json_value();
}

std::expected<nlohmann::ordered_json, common::Error> evaluate_client_highlight_recall(
    const common::files::AppPaths& folders, const RecallRequest& request) {
  auto work_dir = inspected_work_dir(folders, request.localId);
  if (!work_dir) return std::unexpected(work_dir.error());
  std::optional<double> maximum = request.maximumClipDurationSec;
  if (!maximum) maximum = target_clip_duration(*work_dir / "local-pipeline-input.json");
  auto report = smart_clip::recall::evaluate(request.groundTruthPath, *work_dir / "manifest.json",
                                             request.boundaryToleranceSec, request.minimumCoverage, maximum);
  if (!report) return std::unexpected(report.error());
  return nlohmann::ordered_json(*report);
}

std::expected<state::ClipTask, common::Error> save_project_automation(state::TaskStore& store,
                                                                      std::string_view local_id,
                                                                      const state::ProductionPreferences& wanted) {
  std::string id = common::text::trimmed(local_id);
  auto task = store.task(id);
  if (!task) return std::unexpected(common::Error::not_found("Project not found"));
  if (wanted.autoPublish && task->productionPreferences.analysisMode == state::AnalysisKind::CandidatesOnly)
    return std::unexpected(common::Error::invalid_input("Full highlights are required for Auto Scheduling"));
  std::vector<std::string> accounts;
  for (const auto& account : wanted.autoPublishAccountIds)
    if (auto t = common::text::trimmed(account); !t.empty()) accounts.push_back(std::move(t));
  std::sort(accounts.begin(), accounts.end());
  accounts.erase(std::unique(accounts.begin(), accounts.end()), accounts.end());
  if (wanted.autoPublish && accounts.empty())
    return std::unexpected(common::Error::invalid_input("Select at least one publishing account"));
  std::map<std::string, std::string> visibility;
  for (const auto& [account, value] : wanted.autoPublishVisibilityByAccount) {
    std::string key = common::text::trimmed(account), shown = common::text::trimmed(value);
    if (!shown.empty() && std::binary_search(accounts.begin(), accounts.end(), key)) visibility[key] = shown;
  }
  auto updated = store.update_task(id, [&](state::ClipTask& t) {
    auto& p = t.productionPreferences;
    p.autoPublish = wanted.autoPublish;
    if (wanted.autoPublish) p.autoRender = true;
    p.autoPublishAccountIds = accounts;
    p.autoPublishVisibilityByAccount = visibility;
    p.autoPublishWithinDays = std::clamp<uint32_t>(wanted.autoPublishWithinDays, 1, 30);
    p.autoPublishMinScore = std::min<uint32_t>(wanted.autoPublishMinScore, 100);
    t.updatedAt = state::now_string();
  });
  if (!updated) return std::unexpected(updated.error());
  if (!*updated) return std::unexpected(common::Error::not_found("Project not found"));
  return std::move(**updated);
}

}  // namespace project
