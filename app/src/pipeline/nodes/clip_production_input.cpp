#include "pipeline/nodes/clip_production_input.hpp"

#include <nlohmann/json.hpp>

namespace pipeline_nodes {

std::expected<pipeline_graph::NodeResult, error::Error> ClipProductionInputNode::execute(
    const pipeline_graph::NodeExecutionContext&, const ClipProductionInputServices& services) const {
  if (services.node.is_cancelled && services.node.is_cancelled()) return std::unexpected(error::Error::cancelled());
  if (auto r = pipeline_graph::write_json_artifact(services.output_path, services.document); !r)
    return std::unexpected(error::Error::failed(r.error()));
  return pipeline_graph::NodeResult{{services.output_path}};
}

}  // namespace pipeline_nodes
