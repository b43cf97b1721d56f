#include "pipeline/nodes/understanding_nodes.hpp"

#include <nlohmann/json.hpp>

#include "pipeline/graph/node_parameters.hpp"
#include "runtime/task_pause.hpp"
#include "smart_clip/highlights/highlight_script.hpp"
#include "smart_clip/llm/stage_fanout.hpp"
#include "smart_clip/understanding/event_timeline.hpp"

using common::json::field;
using common::json::Presence;
using pipeline::nodes::EventLocalizeParameters;
using pipeline::nodes::HighlightSelectParameters;

template <>
struct common::json::RecordDef<EventLocalizeParameters> {
  static const RecordDefinition<EventLocalizeParameters>& get() {
    static const RecordDefinition<EventLocalizeParameters> def{
        "EventLocalizeParameters",
        {field("maxConcurrency", &EventLocalizeParameters::maxConcurrency, Presence::Required)}};
    return def;
  }
};
template <>
struct common::json::RecordDef<HighlightSelectParameters> {
  static const RecordDefinition<HighlightSelectParameters>& get() {
    static const RecordDefinition<HighlightSelectParameters> def{
        "HighlightSelectParameters",
        {field("requestedStrategy", &HighlightSelectParameters::requestedStrategy, Presence::Required),
         field("maxConcurrency", &HighlightSelectParameters::maxConcurrency, Presence::Required)}};
    return def;
  }
};

namespace pipeline::nodes {

using pipeline::graph::NodeResult;

namespace {

// The request path's own words for a missing provider.
constexpr const char* kNoProvider = "LLM provider context is not installed";

smart_clip::understanding::JsonDocumentWriter artifact_writer() {
  return [](const std::filesystem::path& path, const nlohmann::json& value) -> std::expected<void, common::Error> {
    return pipeline::graph::write_json_artifact(path, value);
  };
}

std::optional<std::string> task_of(const pipeline::graph::NodeExecutionContext& ctx,
                                   const std::optional<std::string>& task_id) {
  if (task_id) return task_id;
  if (!ctx.job_id.empty()) return ctx.job_id;
  return std::nullopt;
}

// A stage reports its failures as text. Whether it stopped because the work was cancelled or
// paused meanwhile is read from the run's own state, never from the text.
common::Error stage_error(const pipeline::graph::NodeServiceAccess& services, std::string message) {
  if (services.cancelled()) return common::Error::cancelled(std::move(message));
  if (services.node.pause_gate && services.node.pause_gate->is_work_paused())
    return common::Error::paused(std::move(message));
  return common::Error::failed(std::move(message));
}

}  // namespace

std::expected<NodeResult, common::Error> EventLocalizeNode::execute(const pipeline::graph::NodeExecutionContext& ctx,
                                                                    const EventLocalizeServices& services) const {
  if (services.cancelled()) return std::unexpected(common::Error::cancelled());
  auto params = ctx.parameters_as<EventLocalizeParameters>();
  if (!params) return std::unexpected(params.error());
  if (!services.provider) return std::unexpected(common::Error::failed(kNoProvider));
  const pipeline::graph::NodeServices& node = services.node;
  smart_clip::understanding::EventLocalizationInputs inputs{services.analysis_dir, node.progress_sink,
                                                            node.progress_base,    node.progress_span,
                                                            node.is_cancelled,     services.candidates,
                                                            services.sessions,     services.frames,
                                                            services.transcript,   services.source_video,
                                                            services.repair_dir,   params->maxConcurrency,
                                                            artifact_writer(),     {}};
  inputs.llm = smart_clip::llm::LlmExecutionContext::make(services.provider, task_of(ctx, services.task_id),
                                                          services.request_services);
  auto document = smart_clip::understanding::localize_events(inputs);
  if (!document) return std::unexpected(stage_error(services, document.error().message()));
  return pipeline::graph::publish_json_artifact(services.output_path, document->to_json());
}

std::expected<NodeResult, common::Error> HighlightSelectNode::execute(const pipeline::graph::NodeExecutionContext& ctx,
                                                                      const HighlightSelectServices& services) const {
  if (services.cancelled()) return std::unexpected(common::Error::cancelled());
  auto params = ctx.parameters_as<HighlightSelectParameters>();
  if (!params) return std::unexpected(params.error());
  if (!services.provider) return std::unexpected(common::Error::failed(kNoProvider));
  smart_clip::highlights::HighlightScriptInputs inputs{
      services.node.work_dir,
      services.frames,
      services.transcript,
      services.sessions,
      services.candidates,
      services.event_timeline,
      services.session_strategies,
      std::max(services.duration_sec, 1.0),
      params->requestedStrategy,
      std::max<uint64_t>(params->maxConcurrency, 1),
      [&services](const std::string& message, double fraction) -> std::expected<void, common::Error> {
        return services.report_progress(message, fraction);
      },
      artifact_writer(),
      services.node.is_cancelled};
  inputs.llm = smart_clip::llm::LlmExecutionContext::make(services.provider, task_of(ctx, services.task_id),
                                                          services.request_services);
  auto document = smart_clip::highlights::generate_highlights_for_sessions(inputs);
  if (!document) return std::unexpected(stage_error(services, document.error().message()));
  return pipeline::graph::publish_json_artifact(services.output_path, *document);
}

}  // namespace pipeline::nodes
