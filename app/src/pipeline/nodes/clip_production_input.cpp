#include "pipeline/nodes/clip_production_input.hpp"

#include <nlohmann/json.hpp>

namespace pipeline::nodes {

std::expected<pipeline::graph::NodeResult, common::Error> ClipProductionInputNode::execute(
    const pipeline::graph::NodeExecutionContext&, const ClipProductionInputServices& services) const {
  if (services.cancelled()) return std::unexpected(common::Error::cancelled());
  if (auto r = pipeline::graph::write_json_artifact(services.output_path, services.document); !r)
    return std::unexpected(r.error());
  return pipeline::graph::NodeResult{{services.output_path}};
}

}  // namespace pipeline::nodes
