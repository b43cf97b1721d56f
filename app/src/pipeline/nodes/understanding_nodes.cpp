#include "pipeline/nodes/understanding_nodes.hpp"

#include <nlohmann/json.hpp>

namespace pipeline_nodes {

std::expected<pipeline_graph::NodeResult, error::Error> EventLocalizeNode::execute(
    const pipeline_graph::NodeExecutionContext&, const EventLocalizeServices&) const {
  return std::unexpected(error::Error::failed("not built yet"));
}
std::expected<pipeline_graph::NodeResult, error::Error> HighlightSelectNode::execute(
    const pipeline_graph::NodeExecutionContext&, const HighlightSelectServices&) const {
  return std::unexpected(error::Error::failed("not built yet"));
}

}  // namespace pipeline_nodes
