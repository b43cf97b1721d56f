#pragma once
// The node kind content.profanity_filter: turns a project's base render specification
// ("video-spec.base.json") into the one the render app reads ("video-spec.json"), masking
// caption words of the project's profanity list when the filter is on; with the filter off
// it is a copy. When the step fails no "video-spec.json" is left in the project folder, so a
// renderer never picks up an unfiltered or stale specification.
#include <expected>
#include <filesystem>
#include <string_view>

#include "pipeline/graph/node.hpp"

namespace pipeline::nodes {

struct ContentProfanityFilterParameters {
  bool profanityFilter = false;
};

struct ContentProfanityFilterServices : pipeline::graph::NodeServiceAccess {
  std::filesystem::path base_spec_path;
  std::filesystem::path output_spec_path;
  std::filesystem::path list_path;
};
struct ContentProfanityFilterNode {
  static std::string_view node_type() { return "content.profanity_filter"; }
  std::expected<pipeline::graph::NodeResult, common::Error> execute(
      const pipeline::graph::NodeExecutionContext& ctx, const ContentProfanityFilterServices& services) const;
};

}  // namespace pipeline::nodes
