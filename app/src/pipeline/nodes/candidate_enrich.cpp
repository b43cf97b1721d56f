#include "pipeline/nodes/candidate_enrich.hpp"

#include <nlohmann/json.hpp>

#include "smart_clip/evidence/audio_evidence.hpp"

namespace pipeline_nodes {

std::expected<pipeline_graph::NodeResult, error::Error> CandidateEnrichNode::execute(
    const pipeline_graph::NodeExecutionContext&, const CandidateEnrichServices& services) const {
  if (services.node.is_cancelled && services.node.is_cancelled()) return std::unexpected(error::Error::cancelled());
  if (auto r = smart_clip::attach_candidate_audio_evidence(services.node.work_dir, services.audio_path,
                                                                 services.candidates);
      !r)
    return std::unexpected(error::Error::failed(r.error()));
  if (auto r = pipeline_graph::write_json_artifact(services.output_path, nlohmann::json(services.candidates)); !r)
    return std::unexpected(error::Error::failed(r.error()));
  return pipeline_graph::NodeResult{{services.output_path}};
}

}  // namespace pipeline_nodes
