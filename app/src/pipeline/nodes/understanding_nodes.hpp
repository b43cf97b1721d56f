#pragma once
// The node kinds of highlight understanding in the analysis graph: event localization
// ("event.localize") and the highlight script ("highlight.select"). Thin adapters: each checks
// for cancellation, decodes its parameters, runs the stage under the task's language-model
// context and publishes the stage document at its output path.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/graph/node.hpp"
#include "smart_clip/signal_types.hpp"

namespace local_ai::llm {
class LlmProvider;
}
namespace smart_clip::llm {
struct LlmRequestServices;
}

namespace pipeline::nodes {

struct EventLocalizeParameters {
  uint64_t maxConcurrency = 0;
};
struct HighlightSelectParameters {
  std::string requestedStrategy;
  uint64_t maxConcurrency = 0;
};

struct EventLocalizeServices : pipeline::graph::NodeServiceAccess {
  std::shared_ptr<local_ai::llm::LlmProvider> provider;
  std::optional<std::string> task_id;
  std::shared_ptr<smart_clip::llm::LlmRequestServices> request_services;  // none: a context of its own
  std::filesystem::path analysis_dir;
  const std::vector<nlohmann::json>& candidates;
  const nlohmann::json& sessions;
  const std::vector<smart_clip::TimedFrame>& frames;
  const nlohmann::json& transcript;
  std::filesystem::path source_video;
  std::filesystem::path repair_dir;
  std::filesystem::path output_path;
};
struct EventLocalizeNode {
  static std::string_view node_type() { return "event.localize"; }
  std::expected<pipeline::graph::NodeResult, common::Error> execute(const pipeline::graph::NodeExecutionContext& ctx,
                                                                    const EventLocalizeServices& services) const;
};

struct HighlightSelectServices : pipeline::graph::NodeServiceAccess {
  std::shared_ptr<local_ai::llm::LlmProvider> provider;
  std::optional<std::string> task_id;
  std::shared_ptr<smart_clip::llm::LlmRequestServices> request_services;  // none: a context of its own
  const std::vector<smart_clip::TimedFrame>& frames;
  const nlohmann::json& transcript;
  const nlohmann::json& sessions;
  const std::vector<nlohmann::json>& candidates;
  const nlohmann::json& event_timeline;
  const std::vector<std::string>& session_strategies;
  std::filesystem::path output_path;
  double duration_sec = 0;
};
struct HighlightSelectNode {
  static std::string_view node_type() { return "highlight.select"; }
  std::expected<pipeline::graph::NodeResult, common::Error> execute(const pipeline::graph::NodeExecutionContext& ctx,
                                                                    const HighlightSelectServices& services) const;
};

}  // namespace pipeline::nodes
