#pragma once
// The node kind clip.understand: publishes the single-clip understanding document its
// driver built; the metadata names the binding's `mode` ("" unless bound).
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "pipeline/graph/node.hpp"

namespace pipeline::nodes {

struct ClipUnderstandParameters {
  std::string mode;
};

struct ClipUnderstandServices : pipeline::graph::NodeServiceAccess {
  const nlohmann::json& document;
  std::filesystem::path output_path;
};
struct ClipUnderstandNode {
  static std::string_view node_type() { return "clip.understand"; }
  std::expected<pipeline::graph::NodeResult, common::Error> execute(const pipeline::graph::NodeExecutionContext& ctx,
                                                                    const ClipUnderstandServices& services) const;
};

}  // namespace pipeline::nodes
