#pragma once
// The node kind caption.refine: re-transcribes a padded window around every selected clip
// through the project's speech provider and completes the clips' captions in the driver's
// single-clip understanding document, which it then publishes at the output path.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "pipeline/graph/node.hpp"

namespace speech {
class AsrProvider;
}

namespace pipeline::nodes {

struct CaptionRefineParameters {
  // Absent or null: no language hint.
  std::optional<std::string> asrLanguage;
};

struct CaptionRefineServices : pipeline::graph::NodeServiceAccess {
  std::shared_ptr<speech::AsrProvider> provider;
  std::filesystem::path audio_path;
  nlohmann::json& document;  // completed in place
  std::filesystem::path output_path;
  std::function<bool()> is_cancelled;
};
struct CaptionRefineNode {
  static std::string_view node_type() { return "caption.refine"; }
  std::expected<pipeline::graph::NodeResult, common::Error> execute(const pipeline::graph::NodeExecutionContext& ctx,
                                                                    const CaptionRefineServices& services) const;
};

}  // namespace pipeline::nodes
