#include "pipeline/nodes/game_detect.hpp"

#include <nlohmann/json.hpp>

#include "smart_clip/games/game_sessions.hpp"

namespace pipeline_nodes {

using pipeline_graph::NodeResult;

namespace {
bool cancelled(const pipeline_graph::NodeServiceAccess& services) {
  return services.node.is_cancelled && services.node.is_cancelled();
}
}  // namespace

std::expected<NodeResult, error::Error> GameDetectNode::execute(const pipeline_graph::NodeExecutionContext&,
                                                                const GameDetectServices& services) const {
  if (cancelled(services)) return std::unexpected(error::Error::cancelled());
  smart_clip::ProgressFn progress = [&](const std::string& message, double fraction) {
    return services.report_progress(message, fraction);
  };
  auto detections =
      smart_clip::detect_session_games(services.classifier_release, services.frames, services.sessions, progress);
  if (!detections) return std::unexpected(error::Error::failed(detections.error()));
  if (auto r = pipeline_graph::write_json_artifact(services.output_path, nlohmann::json(*detections)); !r)
    return std::unexpected(error::Error::failed(r.error()));
  return NodeResult{{services.output_path}};
}

std::expected<NodeResult, error::Error> GameDetectAggregateNode::execute(
    const pipeline_graph::NodeExecutionContext&, const GameDetectAggregateServices& services) const {
  if (cancelled(services)) return std::unexpected(error::Error::cancelled());
  if (auto r = pipeline_graph::write_json_artifact(services.output_path, services.document); !r)
    return std::unexpected(error::Error::failed(r.error()));
  return NodeResult{{services.output_path}};
}

}  // namespace pipeline_nodes
