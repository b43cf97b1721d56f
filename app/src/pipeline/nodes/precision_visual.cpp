#include "pipeline/nodes/precision_visual.hpp"

#include "runtime/task_pause.hpp"
#include "smart_clip/llm/llm_context.hpp"
#include "smart_clip/precision/precision_request.hpp"

namespace pipeline::nodes {

using pipeline::graph::NodeResult;

namespace {

// Whether the work stopped because it was cancelled or paused meanwhile is read from the run's
// state, never from the text: the node's check, then the pause gate of the node or of the
// work's request services.
common::Error stage_error(const pipeline::graph::NodeServices& node,
                          const smart_clip::llm::LlmRequestServices* requests, std::string text) {
  if (node.cancelled()) return common::Error::cancelled(std::move(text));
  const runtime::PauseGate* gate = node.pause_gate;
  if (!gate && requests) gate = requests->gate;
  if (gate && gate->is_work_paused()) return common::Error::paused(std::move(text));
  return common::Error::failed(std::move(text));
}

// A failed request or refinement as stage_error reads it; a pause or cancellation the work
// itself reported keeps its kind when the run's state does not tell.
common::Error request_error(const pipeline::graph::NodeServices& node,
                            const smart_clip::llm::LlmRequestServices* requests, const common::Error& reported) {
  common::Error from_state = stage_error(node, requests, reported.message());
  const bool interrupted = reported.is_cancelled() || reported.is_paused();
  return from_state.is_failed() && interrupted ? reported : from_state;
}

}  // namespace

std::expected<NodeResult, common::Error> PrecisionVisualNode::execute(const pipeline::graph::NodeExecutionContext& ctx,
                                                                      const PrecisionVisualServices& services) const {
  if (services.cancelled()) return std::unexpected(common::Error::cancelled());
  auto refined = pipeline::precision::refine_single_clip_understanding(
      services.provider, services.inputs, services.node.work_dir, services.document, ctx.node_id, services.node,
      services.node.is_cancelled);
  if (!refined)
    return std::unexpected(request_error(services.node, services.inputs.request_services.get(), refined.error()));
  return pipeline::graph::publish_json_artifact(services.output_path, services.document);
}

std::expected<NodeResult, common::Error> PrecisionRequestNode::execute(const pipeline::graph::NodeExecutionContext&,
                                                                       const PrecisionRequestServices& services) const {
  if (services.cancelled()) return std::unexpected(common::Error::cancelled());
  auto response = smart_clip::precision::generate_precision_analysis(
      services.llm, services.request, services.output_path.parent_path() / "response.invalid.json");
  if (!response) return std::unexpected(request_error(services.node, services.llm.services.get(), response.error()));
  return pipeline::graph::publish_json_artifact(services.output_path, nlohmann::json(*response));
}

std::expected<NodeResult, common::Error> PrecisionResultNode::execute(const pipeline::graph::NodeExecutionContext&,
                                                                      const PrecisionResultServices& services) const {
  if (services.cancelled()) return std::unexpected(common::Error::cancelled());
  return pipeline::graph::publish_json_artifact(services.output_path, services.value);
}

}  // namespace pipeline::nodes
