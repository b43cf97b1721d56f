#include "pipeline/nodes/candidate_enrich.hpp"

#include <nlohmann/json.hpp>

#include "smart_clip/evidence/audio_evidence.hpp"

namespace pipeline::nodes {

std::expected<pipeline::graph::NodeResult, common::Error> CandidateEnrichNode::execute(
    const pipeline::graph::NodeExecutionContext&, const CandidateEnrichServices& services) const {
  if (services.cancelled()) return std::unexpected(common::Error::cancelled());
  if (auto r = smart_clip::evidence::attach_candidate_audio_evidence(services.node.work_dir, services.audio_path,
                                                                     services.candidates);
      !r)
    return std::unexpected(common::Error::failed(r.error().message()));
  if (auto r = pipeline::graph::write_json_artifact(services.output_path, nlohmann::json(services.candidates)); !r)
    return std::unexpected(r.error());
  return pipeline::graph::NodeResult{{services.output_path}};
}

}  // namespace pipeline::nodes
