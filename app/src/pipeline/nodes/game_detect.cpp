#include "pipeline/nodes/game_detect.hpp"

#include <nlohmann/json.hpp>

#include "perception/game_identity/game_identity_worker.hpp"
#include "pipeline/nodes/worker_progress.hpp"
#include "smart_clip/games/game_sessions.hpp"

namespace pipeline::nodes {

using pipeline::graph::NodeResult;

namespace {

// The identity workers over the node's progress; none without a launcher.
smart_clip::games::SessionClassifier identity_classifier(const GameDetectServices& services) {
  if (!services.identity_launcher) return {};
  return [&services](const std::filesystem::path& config_root, const std::vector<smart_clip::games::FrameGroup>& groups,
                     const std::filesystem::path& work_dir) {
    std::vector<std::vector<perception::game_identity::Frame>> frames;
    for (const auto& group : groups) {
      auto& out = frames.emplace_back();
      for (const auto& f : group) out.push_back({f.time_sec, f.path});
    }
    return perception::game_identity::classify_sessions(*services.identity_launcher, config_root, frames, work_dir,
                                                        worker_progress(services, ""));
  };
}

}  // namespace

std::expected<NodeResult, common::Error> GameDetectNode::execute(const pipeline::graph::NodeExecutionContext&,
                                                                 const GameDetectServices& services) const {
  if (services.cancelled()) return std::unexpected(common::Error::cancelled());
  // A report that failed while the task is cancelled stops the work as a cancellation.
  smart_clip::discovery::ProgressFn progress = [&](const std::string& message,
                                                   double fraction) -> std::expected<void, common::Error> {
    auto r = services.report_progress(message, fraction);
    if (!r && r.error().is_failed() && services.cancelled())
      return std::unexpected(common::Error::cancelled(r.error().message()));
    return r;
  };
  const smart_clip::games::SessionDetectionInputs in{.config_root = services.classifier_release,
                                                     .frames = services.frames,
                                                     .sessions = services.sessions,
                                                     .analysis_dir = services.node.work_dir,
                                                     .log = services.node.log};
  auto detections = smart_clip::games::detect_session_games(in, identity_classifier(services), progress);
  if (!detections) {
    // Workers stopped by the task's cancellation leave the node interrupted.
    if (services.cancelled()) return std::unexpected(common::Error::cancelled(detections.error().message()));
    return std::unexpected(detections.error());
  }
  if (auto r = pipeline::graph::write_json_artifact(services.output_path, nlohmann::json(*detections)); !r)
    return std::unexpected(r.error());
  return NodeResult{{services.output_path}};
}

std::expected<NodeResult, common::Error> GameDetectAggregateNode::execute(
    const pipeline::graph::NodeExecutionContext&, const GameDetectAggregateServices& services) const {
  if (services.cancelled()) return std::unexpected(common::Error::cancelled());
  if (auto r = pipeline::graph::write_json_artifact(services.output_path, services.document); !r)
    return std::unexpected(r.error());
  return NodeResult{{services.output_path}};
}

}  // namespace pipeline::nodes
