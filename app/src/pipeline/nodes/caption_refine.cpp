#include "pipeline/nodes/caption_refine.hpp"

#include <nlohmann/json.hpp>

#include "pipeline/documents/caption_refinement.hpp"
#include "pipeline/graph/node_parameters.hpp"
#include "speech/asr.hpp"
#include "speech/asr_sanitizer.hpp"

using pipeline::nodes::CaptionRefineParameters;

template <>
struct common::json::RecordDef<CaptionRefineParameters> {
  static const RecordDefinition<CaptionRefineParameters>& get() {
    static const RecordDefinition<CaptionRefineParameters> def{
        "CaptionRefineParameters", {field("asrLanguage", &CaptionRefineParameters::asrLanguage)}};
    return def;
  }
};

namespace pipeline::nodes {

std::expected<pipeline::graph::NodeResult, common::Error> CaptionRefineNode::execute(
    const pipeline::graph::NodeExecutionContext& ctx, const CaptionRefineServices& services) const {
  if (services.cancelled()) return std::unexpected(common::Error::cancelled());
  auto params = ctx.parameters_as<CaptionRefineParameters>();
  if (!params) return std::unexpected(params.error());
  if (!services.provider) return std::unexpected(common::Error::failed("Speech recognition is unavailable"));
  auto refined = pipeline::documents::refine_final_clip_captions(
      *services.provider, params->asrLanguage, services.audio_path, services.node.work_dir, services.output_path,
      services.document, services.is_cancelled, services.node, speech::sanitize_asr_payload);
  if (!refined) {
    // The refinement reports its stop as text; the check says whether the task was stopped.
    const bool stopped = (services.is_cancelled && services.is_cancelled()) || services.cancelled();
    if (stopped) return std::unexpected(common::Error::cancelled(refined.error().message()));
    return std::unexpected(refined.error());
  }
  if (auto r = pipeline::graph::write_json_artifact(services.output_path, services.document); !r)
    return std::unexpected(r.error());
  return pipeline::graph::NodeResult{{services.output_path}};
}

}  // namespace pipeline::nodes
