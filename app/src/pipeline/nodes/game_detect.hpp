#pragma once
// The node kind game.detect in its two passes: the sessions pass detects the game of every
// gameplay session and publishes the per-session detections; the aggregate pass publishes
// the game detection document the clip-finding driver built from them.
//
// With the identity model in the classifier release, the sessions pass hands one group of
// frames per session to the game identity workers (local_game_identity::classify_sessions),
// whose scratch folder lies in the node's work folder; without it every session gets the
// generic profile.
#include <filesystem>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "pipeline/graph/node.hpp"
#include "smart_clip/signal_types.hpp"

namespace perception::game_identity {
struct IdentityLauncher;
}

namespace pipeline::nodes {

struct GameDetectServices : pipeline::graph::NodeServiceAccess {
  std::filesystem::path classifier_release;  // the classifier's configuration root
  const std::vector<smart_clip::TimedFrame>& frames;
  const std::vector<nlohmann::json>& sessions;  // normalised gameplay sessions
  std::filesystem::path output_path;            // "session-game-detections.json"
  // How the identity workers start; null: none can, and a release with an identity model
  // fails detection with a clear message.
  const perception::game_identity::IdentityLauncher* identity_launcher = nullptr;
};
struct GameDetectNode {
  static std::string_view node_type() { return "game.detect"; }
  std::expected<pipeline::graph::NodeResult, common::Error> execute(const pipeline::graph::NodeExecutionContext& ctx,
                                                                    const GameDetectServices& services) const;
};

struct GameDetectAggregateServices : pipeline::graph::NodeServiceAccess {
  const nlohmann::json& document;     // the game detection document
  std::filesystem::path output_path;  // "game-detection.json"
};
struct GameDetectAggregateNode {
  static std::string_view node_type() { return "game.detect"; }
  std::expected<pipeline::graph::NodeResult, common::Error> execute(const pipeline::graph::NodeExecutionContext& ctx,
                                                                    const GameDetectAggregateServices& services) const;
};

}  // namespace pipeline::nodes
