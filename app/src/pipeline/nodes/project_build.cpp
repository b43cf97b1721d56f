#include "pipeline/nodes/project_build.hpp"

#include <algorithm>

namespace pipeline::nodes {

namespace {

// The parameters: `preferences` (required, a production preferences object) and `mode`
// (text, empty by default). Unknown keys are ignored.
std::expected<ProjectBuildParameters, common::Error> decode_parameters(
    const pipeline::graph::NodeExecutionContext& ctx) {
  auto fail = [&](const std::string& why) {
    return std::unexpected(common::Error::failed("Invalid parameters for pipeline node " + ctx.node_id + " (" +
                                                 ctx.node_type + "): " + why));
  };
  const nlohmann::ordered_json& p = ctx.parameters.get();
  if (!p.is_null() && !p.is_object())
    return fail("invalid type: " + std::string(p.type_name()) + ", expected struct ProjectBuildParameters");
  if (p.is_null() || !p.contains("preferences")) return fail("missing field `preferences`");
  auto preferences = state::read_preferences_value(p["preferences"]);
  if (!preferences) return fail(preferences.error().message());
  ProjectBuildParameters out{std::move(*preferences), {}};
  if (auto mode = p.find("mode"); mode != p.end()) {
    if (!mode->is_string()) return fail("invalid type: " + std::string(mode->type_name()) + ", expected a string");
    out.mode = mode->get<std::string>();
  }
  return out;
}

}  // namespace

std::expected<pipeline::graph::NodeResult, common::Error> ProjectBuildNode::execute(
    const pipeline::graph::NodeExecutionContext& ctx, const ProjectBuildServices& services) const {
  if (services.cancelled()) return std::unexpected(common::Error::cancelled());
  auto params = decode_parameters(ctx);
  if (!params) return std::unexpected(params.error());
  if (!services.input) return std::unexpected(common::Error::failed("Project build input was already consumed"));
  smart_clip::highlights::LocalSmartClipOutput input = std::move(*services.input);
  services.input.reset();
  const std::filesystem::path& folder = services.node.work_dir;
  auto built = pipeline::documents::write_artifacts(folder, ctx.job_id, services.execution_id, services.source_video,
                                                    std::max(services.source_duration_sec, 1.0), params->preferences,
                                                    services.speaker_document, std::move(input), services.tools);
  if (!built) return std::unexpected(built.error());
  pipeline::graph::NodeResult result;
  for (const char* name : pipeline::documents::kProjectOutputs) result.outputs.push_back(folder / name);
  return result.with_metadata(common::json::Value(nlohmann::ordered_json{{"mode", params->mode}}));
}

}  // namespace pipeline::nodes
