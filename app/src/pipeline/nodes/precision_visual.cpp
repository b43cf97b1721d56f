#include "pipeline/nodes/precision_visual.hpp"

namespace pipeline_nodes {

std::expected<pipeline_graph::NodeResult, error::Error> PrecisionVisualNode::execute(
    const pipeline_graph::NodeExecutionContext&, const PrecisionVisualServices&) const {
  return std::unexpected(error::Error::failed("not built yet"));
}
std::expected<pipeline_graph::NodeResult, error::Error> PrecisionRequestNode::execute(
    const pipeline_graph::NodeExecutionContext&, const PrecisionRequestServices&) const {
  return std::unexpected(error::Error::failed("not built yet"));
}
std::expected<pipeline_graph::NodeResult, error::Error> PrecisionResultNode::execute(
    const pipeline_graph::NodeExecutionContext&, const PrecisionResultServices&) const {
  return std::unexpected(error::Error::failed("not built yet"));
}

}  // namespace pipeline_nodes
