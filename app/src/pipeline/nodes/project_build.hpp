#pragma once
// The node kind project.build: writes the seven project documents of clip production into
// its work folder (the task's work folder, or "clip-production-priority" in the priority
// pass) from the clip-finding output its services record holds. The output is consumed: a
// second execution with the same record fails with "Project build input was already consumed".
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "pipeline/documents/project_build.hpp"
#include "pipeline/graph/node.hpp"
#include "smart_clip/highlights/clip_finding_result.hpp"
#include "state/pipeline_config.hpp"

namespace pipeline::nodes {

struct ProjectBuildParameters {
  state::ProductionPreferences preferences;  // required
  std::string mode;
};

struct ProjectBuildServices : pipeline::graph::NodeServiceAccess {
  // Taken by the first execution.
  mutable std::optional<smart_clip::highlights::LocalSmartClipOutput> input;
  std::filesystem::path source_video;
  std::string execution_id;
  const nlohmann::json& speaker_document;
  double source_duration_sec = 0;
  pipeline::documents::ProjectBuildTools tools;
};
struct ProjectBuildNode {
  static std::string_view node_type() { return "project.build"; }
  std::expected<pipeline::graph::NodeResult, common::Error> execute(const pipeline::graph::NodeExecutionContext& ctx,
                                                                    const ProjectBuildServices& services) const;
};

}  // namespace pipeline::nodes
