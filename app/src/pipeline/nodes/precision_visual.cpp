#include "pipeline/nodes/precision_visual.hpp"

#include "runtime/task_pause.hpp"
#include "smart_clip/precision_request.hpp"

namespace pipeline_nodes {

using pipeline_graph::NodeResult;

namespace {

bool cancelled(const pipeline_graph::NodeServices& node) { return node.is_cancelled && node.is_cancelled(); }

// The request policy reports an interruption by its text; the engine records it by kind.
error::Error request_error(std::string text) {
  if (text == error::kCancelledMessage) return error::Error::cancelled();
  if (text == task_pause::kProcessingPaused) return error::Error::paused(std::move(text));
  return error::Error::failed(std::move(text));
}

std::expected<NodeResult, error::Error> publish(const std::filesystem::path& output, const nlohmann::json& value) {
  if (auto written = pipeline_graph::write_json_artifact(output, value); !written)
    return std::unexpected(error::Error::failed(written.error()));
  return NodeResult{{output}};
}

}  // namespace

std::expected<NodeResult, error::Error> PrecisionVisualNode::execute(const pipeline_graph::NodeExecutionContext& ctx,
                                                                     const PrecisionVisualServices& services) const {
  if (cancelled(services.node)) return std::unexpected(error::Error::cancelled());
  auto refined = local_smart_clip::refine_single_clip_understanding(
      services.provider, services.inputs, services.node.work_dir, services.document, ctx.node_id, services.node,
      services.node.is_cancelled);
  if (!refined) return std::unexpected(request_error(refined.error()));
  return publish(services.output_path, services.document);
}

std::expected<NodeResult, error::Error> PrecisionRequestNode::execute(const pipeline_graph::NodeExecutionContext&,
                                                                      const PrecisionRequestServices& services) const {
  if (cancelled(services.node)) return std::unexpected(error::Error::cancelled());
  auto response = local_smart_clip::generate_precision_analysis(
      services.request, services.output_path.parent_path() / "response.invalid.json");
  if (!response) return std::unexpected(request_error(response.error()));
  return publish(services.output_path, nlohmann::json(*response));
}

std::expected<NodeResult, error::Error> PrecisionResultNode::execute(const pipeline_graph::NodeExecutionContext&,
                                                                     const PrecisionResultServices& services) const {
  if (cancelled(services.node)) return std::unexpected(error::Error::cancelled());
  return publish(services.output_path, services.value);
}

}  // namespace pipeline_nodes
