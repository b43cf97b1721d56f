#pragma once
// The node kind candidate.enrich: the refined candidates gain their audio excerpts (changed
// in place, in the driver's list) and are published as the enriched candidates.
#include <filesystem>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "pipeline/graph/node.hpp"

namespace pipeline::nodes {

struct CandidateEnrichServices : pipeline::graph::NodeServiceAccess {
  std::filesystem::path audio_path;
  std::vector<nlohmann::json>& candidates;  // changed in place
  std::filesystem::path output_path;        // "highlight-candidates.enriched.json"
};
struct CandidateEnrichNode {
  static std::string_view node_type() { return "candidate.enrich"; }
  std::expected<pipeline::graph::NodeResult, common::Error> execute(const pipeline::graph::NodeExecutionContext& ctx,
                                                                    const CandidateEnrichServices& services) const;
};

}  // namespace pipeline::nodes
