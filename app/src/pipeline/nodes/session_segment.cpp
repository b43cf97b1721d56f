#include "pipeline/nodes/session_segment.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "pipeline/nodes/worker_progress.hpp"

namespace pipeline::nodes {

perception::game_scene::GameSceneOutput fallback_output(double duration_sec) {
  const double duration = std::isfinite(duration_sec) ? std::max(duration_sec, 1.0) : 1.0;
  perception::game_scene::GameSceneOutput out;
  perception::game_scene::Json session;
  session["end_sec"] = duration;
  session["reason"] = kFallbackSessionReason;
  session["start_sec"] = 0.0;
  out.sessions.push_back(std::move(session));
  out.backend = "none";
  return out;
}

}  // namespace pipeline::nodes

namespace pipeline::nodes {

std::expected<pipeline::graph::NodeResult, common::Error> SessionSegmentNode::execute(
    const pipeline::graph::NodeExecutionContext&, const SessionSegmentServices& services) const {
  const auto& node = services.node;
  if (node.is_cancelled && node.is_cancelled()) return std::unexpected(common::Error::cancelled());
  if (auto r = services.report_progress("Preparing local game-session detection", 0.0); !r)
    return std::unexpected(r.error());
  const double duration = std::isfinite(services.duration_sec) ? std::max(services.duration_sec, 1.0) : 1.0;

  perception::game_scene::GameSceneOutput output;
  if (services.scene_model && services.launcher) {
    const auto progress = worker_progress(services, "Detecting gameplay sessions with ");
    auto classified =
        perception::game_scene::classify(*services.launcher, services.frames, node.work_dir / "game-scene-checkpoints",
                                         *services.scene_model, progress, duration);
    if (!classified) {
      // A run stopped by the task's cancellation is recorded as interrupted.
      const bool cancelled = node.is_cancelled && node.is_cancelled();
      if (cancelled) return std::unexpected(common::Error::cancelled(classified.error().message()));
      return std::unexpected(classified.error());
    }
    output = std::move(*classified);
  } else {
    output = pipeline::nodes::fallback_output(duration);
  }
  auto document = output.serialize();
  if (!document) return std::unexpected(document.error());
  if (auto r = pipeline::graph::write_json_artifact(services.sessions_path, *document); !r)
    return std::unexpected(r.error());
  return pipeline::graph::NodeResult{{services.sessions_path}};
}

}  // namespace pipeline::nodes
