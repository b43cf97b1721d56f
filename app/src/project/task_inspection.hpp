#pragma once
// Diagnostics of a project's analysis (the latest run of its analysis graph, the built-in graph
// of an analysis mode, the recall of its highlights against a ground truth) and the project's
// publishing automation choices. The diagnostics only read.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "common/files/paths.hpp"
#include "state/pipeline_config.hpp"
#include "state/task_store.hpp"

namespace project {

// The run document of the project's "node-pipeline.sqlite3"; "Invalid project ID" unless the
// trimmed identifier is already a safe storage id (common::files::is_safe_storage_id; invalid
// input).
std::expected<nlohmann::ordered_json, common::Error> inspect_client_pipeline_run(const common::files::AppPaths& folders,
                                                                                 std::string_view local_id);

// The built-in graph of the mode ("candidate_render", "candidates_only", else the full
// analysis) as JSON, after its validation.
std::expected<nlohmann::ordered_json, common::Error> inspect_client_pipeline_graph(
    const std::optional<std::string>& analysis_mode);

struct RecallRequest {
  std::string localId;
  std::string groundTruthPath;
  std::optional<double> boundaryToleranceSec;
  std::optional<double> minimumCoverage;
  std::optional<double> maximumClipDurationSec;
};
// The recall report of the project's "manifest.json"; without a maximum clip duration the
// project's "local-pipeline-input.json" target clip duration is used when it has one.
std::expected<nlohmann::ordered_json, common::Error> evaluate_client_highlight_recall(
    const common::files::AppPaths& folders, const RecallRequest& request);

// Stores the automation choices of `preferences` (automatic publishing, accounts, visibility,
// window, minimum score) into the project's preferences; every other field is ignored.
std::expected<state::ClipTask, common::Error> save_project_automation(state::TaskStore& store,
                                                                      std::string_view local_id,
                                                                      const state::ProductionPreferences& preferences);

}  // namespace project
