#include "pipeline/nodes/registry.hpp"

#include "common/internal_error.hpp"

namespace pipeline::nodes {

using pipeline::graph::NodeDefinition;
using R = pipeline::graph::NodeResource;

const std::vector<NodeDefinition>& definitions() {
  static const std::vector<NodeDefinition> table = {
      {"resources.sync", "1", {"source", "preferences"}, {"pipeline.contract"}, 0.01, R::Network},
      {"media.audio_extract",
       "1",
       {"pipeline.contract", "source.video"},
       {"audio.wav", "audio.availability"},
       0.08,
       R::MediaDecode},
      {"media.filtered_preview", "4", {"project.artifacts"}, {"preview.filtered"}, 0.03, R::DiskHeavy},
      {"media.frame_extract",
       "1",
       {"pipeline.contract", "source.video"},
       {"frames.index", "frames.directory"},
       0.18,
       R::MediaDecode},
      {"session.segment", "1", {"frames.index"}, {"sessions.scenes"}, 0.08, R::LocalAi},
      {"speaker.profile", "1", {"audio.wav", "sessions.scenes"}, {"speaker.profile"}, 0.03, R::LocalAi},
      {"game.detect", "1", {"sessions.scenes", "frames.index"}, {"game.sessions"}, 0.08, R::LocalAi},
      {"candidate.signal_scan",
       "1",
       {"game.sessions", "audio.wav", "frames.index"},
       {"candidates.signal_pool"},
       0.08,
       R::LightweightCpu},
      {"candidate.rank_select",
       "1",
       {"candidates.signal_pool", "game.sessions", "frames.index"},
       {"candidates.signals"},
       0.01,
       R::LightweightCpu},
      {"candidate.refine", "1", {"candidates.signals"}, {"candidates.refined"}, 0.01, R::LightweightCpu},
      {"candidate.enrich", "2", {"candidates.refined"}, {"candidates.enriched"}, 0.04, R::DiskHeavy},
      {"event.localize", "1", {"candidates.enriched", "frames.index"}, {"events.timeline"}, 0.13, R::LocalAi},
      {"highlight.select", "1", {"events.timeline"}, {"highlights.selected"}, 0.11, R::LocalAi},
      {"highlight_recall.evaluate",
       "1",
       {"candidates.signals", "highlights.ground_truth"},
       {"metrics.highlight_recall", "predictions.candidates"},
       0.01,
       R::LightweightCpu},
      {"clip.production_input", "1", {}, {"clips.selected"}, 0.01, R::LightweightCpu},
      {"clip.understand", "1", {"highlights.selected"}, {"clips.understanding"}, 0.03, R::LightweightCpu},
      {"content.profanity_filter", "1", {"project.base"}, {"project.artifacts"}, 0.02, R::LightweightCpu},
      {"caption.refine", "1", {"clips.understanding", "audio.wav"}, {"clips.captions"}, 0.05, R::LocalAi},
      {"caption.audio_verify", "1", {"clips.captions", "audio.wav"}, {"clips.verified_captions"}, 0.05, R::LocalAi},
      {"precision.visual", "1", {"clips.captions", "frames.index"}, {"clips.precision"}, 0.05, R::LocalAi},
      {"speaker.match", "1", {"clips.precision", "speaker.profile", "audio.wav"}, {"clips.speakers"}, 0.02, R::LocalAi},
      {"project.build", "1", {"clips.captions"}, {"project.base"}, 0.03, R::DiskHeavy},
  };
  return table;
}

const NodeDefinition& definition(std::string_view node_type) {
  for (const auto& d : definitions())
    if (d.node_type == node_type) return d;
  throw common::InternalError("node type is not registered: " + std::string(node_type));
}

std::expected<pipeline::graph::NodeRegistry, common::Error> registry() {
  pipeline::graph::NodeRegistry out;
  for (const auto& d : definitions())
    if (auto r = out.add(d); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace pipeline::nodes
