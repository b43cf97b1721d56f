#include "pipeline/nodes/resources_sync.hpp"

#include <system_error>

namespace pipeline::nodes {

std::expected<pipeline::graph::NodeResult, common::Error> ResourcesSyncNode::execute(
    const pipeline::graph::NodeExecutionContext&, const ResourcesSyncServices& services) const {
  if (services.cancelled()) return std::unexpected(common::Error::cancelled());
  std::error_code ec;
  if (!std::filesystem::is_regular_file(services.contract_path, ec))
    return std::unexpected(common::Error::failed("Pipeline input contract is missing after resource synchronization"));
  return pipeline::graph::NodeResult{{services.contract_path}};
}

}  // namespace pipeline::nodes
