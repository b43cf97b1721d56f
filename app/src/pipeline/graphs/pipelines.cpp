#include "pipeline/graphs/pipelines.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "common/internal_error.hpp"
#include "pipeline/graphs/clip_production.hpp"
#include "pipeline/nodes/registry.hpp"

namespace pipeline::graphs {

using pipeline::graph::NodeBinding;
using Json = nlohmann::ordered_json;

namespace {

NodeBinding bind(std::string_view type, std::string id, std::vector<std::string> deps, double weight,
                 Json params = Json::object()) {
  NodeBinding b = pipeline::nodes::definition(type).bind_as(std::move(id), std::move(deps));
  b.progress_weight = weight;
  b.parameters = common::json::Value(std::move(params));
  return b;
}

double default_weight(std::string_view type) { return pipeline::nodes::definition(type).progress_weight; }

void check(const pipeline::graph::GraphSpec& graph, const char* structure_message, const char* registry_message) {
  if (graph.validate()) throw common::InternalError(structure_message);
  auto registry = pipeline::nodes::registry();
  if (!registry || registry->validate(graph)) throw common::InternalError(registry_message);
}

const Json& preferences_of(const ClientPipelineParameters& p) { return p.preferences.get(); }

}  // namespace

ClientPipelineKind kind_for_analysis_mode(const state::AnalysisMode& mode) {
  switch (mode.kind()) {
    case state::AnalysisKind::CandidatesOnly:
      return ClientPipelineKind::CandidateReview;
    case state::AnalysisKind::CandidateRender:
      return ClientPipelineKind::CandidateRender;
    case state::AnalysisKind::Full:
    case state::AnalysisKind::Other:
      break;
  }
  return ClientPipelineKind::FullAnalysis;
}

double weight_scale(uint64_t limit) {
  double s = std::sqrt(static_cast<double>(std::max<uint64_t>(limit, 1)) / 30.0);
  return std::clamp(s, 0.75, 2.0);
}

std::vector<NodeBinding> source_media_nodes(const ClientPipelineParameters& p) {
  return {bind("resources.sync", "resources.sync", {}, 1.0),
          bind("media.audio_extract", "media.audio_extract", {"resources.sync"}, 5.0,
               Json{{"sampleRate", smart_clip::kAnalysisSampleRate}}),
          bind("media.frame_extract", "media.frame_extract", {"resources.sync"}, 130.0,
               Json{{"enableHardwareDecode", p.enable_hardware_decode},
                    {"frameHeight", smart_clip::kAnalysisFrameHeight},
                    {"framesPerSecond", smart_clip::kAnalysisFramesPerSecond}}),
          bind("session.segment", "session.segment", {"media.frame_extract"}, 200.0)};
}

std::vector<NodeBinding> candidate_discovery_nodes(const ClientPipelineParameters& p) {
  return {
      bind("game.detect", "game.detect.sessions", {"session.segment"}, 120.0),
      bind("game.detect", "game.detect.aggregate", {"game.detect.sessions"}, 1.0),
      bind("candidate.signal_scan", "candidate.signal_scan",
           {"game.detect.aggregate", "media.audio_extract", "media.frame_extract"}, 190.0,
           Json{{"candidateStrategy", p.candidate_strategy}, {"candidateWindowSeconds", p.candidate_window_seconds}}),
      bind("candidate.rank_select", "candidate.rank_select", {"candidate.signal_scan"}, 15.0,
           Json{{"candidateMaxPerHour", p.candidate_max_per_hour}, {"visionFrameBudget", p.vision_frame_budget}}),
      bind("candidate.refine", "candidate.refine", {"candidate.rank_select"}, 15.0,
           Json{{"maxMembers", p.max_members},
                {"maxWindowSeconds", p.max_window_seconds},
                {"mergeGapSeconds", p.merge_gap_seconds},
                {"visionFrameBudget", p.vision_frame_budget}}),
      bind("candidate.enrich", "candidate.enrich", {"candidate.refine"}, 1.0)};
}

std::vector<NodeBinding> full_highlight_nodes(const ClientPipelineParameters& p) {
  double s = weight_scale(p.candidate_max_per_hour);
  Json concurrency{{"maxConcurrency", p.max_concurrency}};
  Json select{{"requestedStrategy", p.candidate_strategy}, {"maxConcurrency", p.max_concurrency}};
  return {bind("event.localize", "event.localize.priority", {"candidate.enrich"}, 30.0, concurrency),
          bind("highlight.select", "highlight.select.priority", {"event.localize.priority"}, 45.0, select),
          bind("clip.understand", "clip.understand.priority", {"highlight.select.priority"}, 1.0),
          bind("event.localize", "event.localize.aggregate", {"candidate.enrich", "clip.understand.priority"},
               std::max(310 * s, 0.0), concurrency),
          bind("highlight.select", "highlight.select.aggregate", {"event.localize.aggregate"}, std::max(340 * s, 0.0),
               select),
          bind("clip.understand", "clip.understand.aggregate", {"highlight.select.aggregate"}, 1.0)};
}

namespace {
std::vector<NodeBinding> candidate_only_project(const char* mode) {
  NodeBinding b = bind("clip.understand", "clip.understand.aggregate", {"candidate.enrich"}, 1.0, Json{{"mode", mode}})
                      .with_ports({"candidates.enriched"}, {"clips.understanding"});
  return {b};
}
}  // namespace

std::vector<NodeBinding> candidate_project_nodes(const ClientPipelineParameters&) {
  return candidate_only_project("candidate_review");
}
std::vector<NodeBinding> candidate_render_project_nodes(const ClientPipelineParameters&) {
  return candidate_only_project("candidate_render");
}

pipeline::graph::GraphSpec build(ClientPipelineKind kind, const ClientPipelineParameters& p) {
  const char* id = "local_analysis_v1";
  const char* version = "9";
  const char* message = "built-in full analysis pipeline must be valid";
  std::vector<NodeBinding> tail;
  switch (kind) {
    case ClientPipelineKind::FullAnalysis: tail = full_highlight_nodes(p); break;
    case ClientPipelineKind::CandidateReview:
      id = "candidate_review_v1";
      version = "7";
      message = "built-in candidate review pipeline must be valid";
      tail = candidate_project_nodes(p);
      break;
    case ClientPipelineKind::CandidateRender:
      id = "candidate_render_v1";
      version = "4";
      message = "built-in candidate render pipeline must be valid";
      tail = candidate_render_project_nodes(p);
      break;
  }
  pipeline::graph::PipelineBuilder builder(id, version);
  builder.extend(source_media_nodes(p)).extend(candidate_discovery_nodes(p)).extend(std::move(tail));
  pipeline::graph::GraphSpec graph = std::move(builder).build();
  check(graph, message, "built-in pipeline must only use registered client nodes");
  return graph;
}

pipeline::graph::GraphSpec clip_production_graph(ClientPipelineKind kind, const ClientPipelineParameters& p) {
  const Json& prefs = preferences_of(p);
  Json mode = prefs.is_object() && prefs.contains("analysisMode") ? prefs["analysisMode"] : Json("");
  bool profanity = prefs.is_object() && prefs.contains("profanityFilter") && prefs["profanityFilter"].is_boolean() &&
                   prefs["profanityFilter"].get<bool>();
  Json language = p.asr_language ? Json(*p.asr_language) : Json(nullptr);
  Json build_params{{"mode", mode}, {"preferences", prefs}};
  double s = weight_scale(p.candidate_max_per_hour);
  pipeline::graph::PipelineBuilder builder("clip_production_v1", "6");
  if (kind == ClientPipelineKind::FullAnalysis) {
    builder.push(bind("clip.production_input", "clip.production_input.priority", {}, 1.0));
    builder.push(bind("caption.refine", "caption.refine.priority", {"clip.production_input.priority"}, 50.0,
                      Json{{"asrLanguage", language}})
                     .with_ports({"clips.selected", "audio.wav"}, {"clips.captions"}));
    NodeBinding precision = bind("precision.visual", "precision.visual.priority", {"caption.refine.priority"}, 260.0)
                                .with_ports({"clips.captions", "frames.index"}, {"clips.precision"});
    precision.completion_shard = "complete";
    builder.push(std::move(precision));
    builder.push(bind("project.build", "project.build.priority", {"precision.visual.priority"}, 1.0, build_params)
                     .with_ports({"clips.precision"}, {"project.priority.base"}));
    builder.push(bind("content.profanity_filter", "content.profanity_filter.priority", {"project.build.priority"},
                      default_weight("content.profanity_filter"), Json{{"profanityFilter", profanity}})
                     .with_ports({"project.priority.base"}, {"project.priority.artifacts"}));
  }
  builder.push(bind("clip.production_input", "clip.production_input.aggregate", {}, 1.0));
  if (kind != ClientPipelineKind::CandidateReview) {
    builder.push(bind("caption.refine", "caption.refine.aggregate", {"clip.production_input.aggregate"}, 290.0,
                      Json{{"asrLanguage", language}})
                     .with_ports({"clips.selected", "audio.wav"}, {"clips.captions"}));
    double weight = kind == ClientPipelineKind::FullAnalysis ? std::max(1535 * s, 0.0) : 260.0;
    NodeBinding precision = bind("precision.visual", "precision.visual.aggregate", {"caption.refine.aggregate"}, weight)
                                .with_ports({"clips.captions", "frames.index"}, {"clips.precision"});
    precision.completion_shard = "complete";
    builder.push(std::move(precision));
    builder.push(bind("project.build", "project.build.aggregate", {"precision.visual.aggregate"}, 1.0, build_params)
                     .with_ports({"clips.precision"}, {"project.aggregate.base"}));
  } else {
    builder.push(
        bind("project.build", "project.build.aggregate", {"clip.production_input.aggregate"}, 1.0, build_params)
            .with_ports({"clips.selected"}, {"project.aggregate.base"}));
  }
  builder.push(bind("content.profanity_filter", "content.profanity_filter.aggregate", {"project.build.aggregate"},
                    default_weight("content.profanity_filter"), Json{{"profanityFilter", profanity}})
                   .with_ports({"project.aggregate.base"}, {"project.aggregate.artifacts"}));
  pipeline::graph::GraphSpec graph = std::move(builder).build();
  if (graph.validate()) throw common::InternalError("built-in clip production pipeline must be valid");
  return graph;
}

pipeline::graph::GraphSpec build_clip_production(ClientPipelineKind kind, const ClientPipelineParameters& p) {
  pipeline::graph::GraphSpec graph = clip_production_graph(kind, p);
  check(graph, "built-in clip production pipeline must be valid",
        "built-in clip production pipeline must only use registered client nodes");
  return graph;
}

pipeline::graph::GraphSpec client_pipeline(ClientPipelineKind kind) {
  ClientPipelineParameters p;
  p.preferences = common::json::Value(Json::object());
  return build(kind, p);
}

std::vector<uint64_t> normalized_candidate_limits(std::vector<uint64_t> limits) {
  for (auto& l : limits) l = smart_clip::kCandidateMaxPerHour.clamp(l);
  std::sort(limits.begin(), limits.end());
  limits.erase(std::unique(limits.begin(), limits.end()), limits.end());
  return limits;
}

pipeline::graph::GraphSpec build_candidate_recall(const CandidateRecallPipelineParameters& p) {
  pipeline::graph::PipelineBuilder builder("candidate_recall_eval_v2", "2");
  builder.push(
      bind("candidate.signal_scan", "candidate.signal_scan", {}, default_weight("candidate.signal_scan"),
           Json{{"candidateWindowSeconds", p.candidate_window_seconds}, {"candidateStrategy", p.candidate_strategy}}));
  for (uint64_t limit : normalized_candidate_limits(p.candidate_limits)) {
    std::string l = std::to_string(limit);
    builder.push(bind("candidate.rank_select", "candidate.rank_select." + l, {"candidate.signal_scan"},
                      default_weight("candidate.rank_select"),
                      Json{{"candidateMaxPerHour", limit}, {"visionFrameBudget", p.vision_frame_budget}}));
    builder.push(bind("candidate.refine", "candidate.refine." + l, {"candidate.rank_select." + l},
                      default_weight("candidate.refine"),
                      Json{{"maxWindowSeconds", p.max_window_seconds},
                           {"mergeGapSeconds", p.merge_gap_seconds},
                           {"maxMembers", p.max_members},
                           {"visionFrameBudget", p.vision_frame_budget}}));
    builder.push(bind("highlight_recall.evaluate", "highlight_recall.evaluate." + l, {"candidate.refine." + l},
                      default_weight("highlight_recall.evaluate"),
                      Json{{"groundTruthPath", p.ground_truth_path},
                           {"boundaryToleranceSec", p.boundary_tolerance_sec},
                           {"minimumCoverage", p.minimum_coverage},
                           {"maximumClipDurationSec", p.maximum_clip_duration_sec}}));
  }
  pipeline::graph::GraphSpec graph = std::move(builder).build();
  check(graph, "built-in candidate recall pipeline must be valid",
        "candidate recall pipeline must only use registered client nodes");
  return graph;
}

}  // namespace pipeline::graphs
