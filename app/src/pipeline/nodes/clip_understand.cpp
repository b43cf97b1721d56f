#include "pipeline/nodes/clip_understand.hpp"

#include <nlohmann/json.hpp>

#include "pipeline/graph/node_parameters.hpp"

using pipeline::nodes::ClipUnderstandParameters;

template <>
struct common::json::RecordDef<ClipUnderstandParameters> {
  static const RecordDefinition<ClipUnderstandParameters>& get() {
    static const RecordDefinition<ClipUnderstandParameters> def{"ClipUnderstandParameters",
                                                                {field("mode", &ClipUnderstandParameters::mode)}};
    return def;
  }
};

namespace pipeline::nodes {

std::expected<pipeline::graph::NodeResult, common::Error> ClipUnderstandNode::execute(
    const pipeline::graph::NodeExecutionContext& ctx, const ClipUnderstandServices& services) const {
  if (services.cancelled()) return std::unexpected(common::Error::cancelled());
  auto params = ctx.parameters_as<ClipUnderstandParameters>();
  if (!params) return std::unexpected(params.error());
  if (auto r = pipeline::graph::write_json_artifact(services.output_path, services.document); !r)
    return std::unexpected(r.error());
  return pipeline::graph::NodeResult{{services.output_path}}.with_metadata(
      common::json::Value(nlohmann::ordered_json{{"mode", params->mode}}));
}

}  // namespace pipeline::nodes
