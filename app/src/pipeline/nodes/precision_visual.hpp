#pragma once
// The node kinds of `precision.visual`: the completion shard, which refines the single-clip
// understanding document clip by clip, and the two per-clip shards it runs itself, the
// request (send the clip's precision request, store the validated answer) and the result
// (store the clip's precision result).
#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "local_ai/llm/llm_provider.hpp"
#include "pipeline/graph/node.hpp"
#include "pipeline/precision/refine.hpp"
#include "smart_clip/llm/llm_context.hpp"

namespace pipeline::nodes {

struct PrecisionVisualServices : pipeline::graph::NodeServiceAccess {
  std::shared_ptr<local_ai::llm::LlmProvider> provider;
  pipeline::precision::PrecisionRefinementInputs inputs;
  nlohmann::json& document;  // refined in place
  std::filesystem::path output_path;
};
struct PrecisionVisualNode {
  static std::string_view node_type() { return "precision.visual"; }
  std::expected<pipeline::graph::NodeResult, common::Error> execute(const pipeline::graph::NodeExecutionContext& ctx,
                                                                    const PrecisionVisualServices& services) const;
};

struct PrecisionRequestServices : pipeline::graph::NodeServiceAccess {
  local_ai::llm::LlmRequest request;
  std::filesystem::path output_path;  // response.json; response.invalid.json goes beside it
  smart_clip::llm::LlmExecutionContext llm;  // asked for the answer
};
struct PrecisionRequestNode {
  static std::string_view node_type() { return "precision.visual"; }
  std::expected<pipeline::graph::NodeResult, common::Error> execute(const pipeline::graph::NodeExecutionContext& ctx,
                                                                    const PrecisionRequestServices& services) const;
};

struct PrecisionResultServices : pipeline::graph::NodeServiceAccess {
  nlohmann::json value;
  std::filesystem::path output_path;  // analysis.json
};
struct PrecisionResultNode {
  static std::string_view node_type() { return "precision.visual"; }
  std::expected<pipeline::graph::NodeResult, common::Error> execute(const pipeline::graph::NodeExecutionContext& ctx,
                                                                    const PrecisionResultServices& services) const;
};

}  // namespace pipeline::nodes
