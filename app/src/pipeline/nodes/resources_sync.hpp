#pragma once
// "resources.sync": confirms that the driver prepared the project's pipeline input contract
// before the analysis graph runs; the synchronisation itself is the driver's.
#include <expected>
#include <filesystem>
#include <string_view>

#include "pipeline/graph/node.hpp"

namespace pipeline::nodes {

struct ResourcesSyncServices : pipeline::graph::NodeServiceAccess {
  std::filesystem::path contract_path;
};

struct ResourcesSyncNode {
  static std::string_view node_type() { return "resources.sync"; }
  // The contract path as the only output; "Pipeline input contract is missing after resource
  // synchronization" when it is not a regular file.
  std::expected<pipeline::graph::NodeResult, common::Error> execute(const pipeline::graph::NodeExecutionContext& ctx,
                                                                    const ResourcesSyncServices& services) const;
};

}  // namespace pipeline::nodes
