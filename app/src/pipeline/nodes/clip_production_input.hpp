#pragma once
// The node kind clip.production_input: publishes the document clip production starts from
// (the single-clip understanding its driver passes) unchanged at the output path.
#include <expected>
#include <filesystem>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "pipeline/graph/node.hpp"

namespace pipeline::nodes {

struct ClipProductionInputServices : pipeline::graph::NodeServiceAccess {
  const nlohmann::json& document;
  std::filesystem::path output_path;
};
struct ClipProductionInputNode {
  static std::string_view node_type() { return "clip.production_input"; }
  std::expected<pipeline::graph::NodeResult, common::Error> execute(const pipeline::graph::NodeExecutionContext& ctx,
                                                                    const ClipProductionInputServices& services) const;
};

}  // namespace pipeline::nodes
