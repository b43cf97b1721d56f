#pragma once
// "session.segment": the gameplay sessions of the recording, from the scene classifier run
// over the vision frames, published unchanged as the "sessions.scenes" document.
//
// Without an installed scene model the node takes the path for a missing classifier: one
// gameplay session over the whole recording, no per-frame classifications, backend "none".
#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include "perception/game_scene/game_scene_records.hpp"
#include "perception/game_scene/game_scene_run.hpp"
#include "pipeline/graph/node.hpp"

namespace pipeline::nodes {

struct SessionSegmentServices : pipeline::graph::NodeServiceAccess {
  std::vector<perception::game_scene::SampledFrame> frames;
  // The model to classify with; null when none is installed.
  const perception::game_scene::GameSceneModel* scene_model = nullptr;
  std::filesystem::path sessions_path;
  double duration_sec = 0;
  // How classifier workers start; needed only with a model.
  const perception::game_scene::WorkerLauncher* launcher = nullptr;
};

struct SessionSegmentNode {
  static std::string_view node_type() { return "session.segment"; }
  std::expected<pipeline::graph::NodeResult, common::Error> execute(const pipeline::graph::NodeExecutionContext& ctx,
                                                                    const SessionSegmentServices& services) const;
};

}  // namespace pipeline::nodes

namespace pipeline::nodes {

inline constexpr const char* kFallbackSessionReason = "Gameplay session";

// One session [0, duration] (duration at least 1 s) with no classifications.
perception::game_scene::GameSceneOutput fallback_output(double duration_sec);

}  // namespace pipeline::nodes
