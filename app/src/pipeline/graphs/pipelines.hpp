#pragma once
// The built-in processing graphs: the analysis graphs of the three analysis kinds, the
// clip-production graph and the candidate-recall evaluation graph.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json/json_value.hpp"
#include "state/modes.hpp"
#include "smart_clip/recall_settings.hpp"
#include "pipeline/graph/spec.hpp"

namespace pipeline::graphs {

enum class ClientPipelineKind { FullAnalysis, CandidateReview, CandidateRender };

// "candidates_only" → candidate review, "candidate_render" → candidate render, else full.
ClientPipelineKind kind_for_analysis_mode(const state::AnalysisMode& analysis_mode);

struct ClientPipelineParameters {
  // The project's production preferences as their camelCase JSON object; `analysisMode` and
  // `profanityFilter` are read from it.
  common::json::Value preferences;
  std::string candidate_strategy = "auto";
  std::optional<std::string> asr_language;
  uint64_t candidate_max_per_hour = smart_clip::kCandidateMaxPerHour.fallback;
  double candidate_window_seconds = smart_clip::kCandidateWindowSeconds.fallback;
  double max_window_seconds = smart_clip::kRefineMaxWindowSeconds.fallback;
  double merge_gap_seconds = smart_clip::kRefineMergeGapSeconds.fallback;
  uint64_t max_members = smart_clip::kRefineMaxMembers.fallback;
  uint64_t vision_frame_budget = smart_clip::kVisionFrameBudget.fallback;
  uint64_t max_concurrency = 1;
  bool enable_hardware_decode = true;
};

struct CandidateRecallPipelineParameters {
  std::vector<uint64_t> candidate_limits;
  std::string candidate_strategy{smart_clip::kRecallCandidateStrategy};
  std::string ground_truth_path;
  double candidate_window_seconds = smart_clip::kRecallCandidateWindowSeconds.fallback;
  double max_window_seconds = smart_clip::kRefineMaxWindowSeconds.fallback;
  double merge_gap_seconds = smart_clip::kRefineMergeGapSeconds.fallback;
  uint64_t max_members = smart_clip::kRefineMaxMembers.fallback;
  uint64_t vision_frame_budget = smart_clip::kRecallVisionFrameBudget.fallback;
  double boundary_tolerance_sec = smart_clip::kBoundaryToleranceSec.fallback;
  double minimum_coverage = smart_clip::kMinimumCoverage.fallback;
  double maximum_clip_duration_sec = smart_clip::kMaximumClipDurationSec.fallback;
};

// The node lists the built-in analysis graphs are put together from.
std::vector<pipeline::graph::NodeBinding> source_media_nodes(const ClientPipelineParameters& p);
std::vector<pipeline::graph::NodeBinding> candidate_discovery_nodes(const ClientPipelineParameters& p);
std::vector<pipeline::graph::NodeBinding> full_highlight_nodes(const ClientPipelineParameters& p);
std::vector<pipeline::graph::NodeBinding> candidate_project_nodes(const ClientPipelineParameters& p);
std::vector<pipeline::graph::NodeBinding> candidate_render_project_nodes(const ClientPipelineParameters& p);

// Weight scale √(max(limit, 1) ÷ 30) within 0.75..2.0.
double weight_scale(uint64_t candidate_max_per_hour);

pipeline::graph::GraphSpec build(ClientPipelineKind kind, const ClientPipelineParameters& p);
pipeline::graph::GraphSpec build_clip_production(ClientPipelineKind kind, const ClientPipelineParameters& p);
pipeline::graph::GraphSpec client_pipeline(ClientPipelineKind kind);
pipeline::graph::GraphSpec build_candidate_recall(const CandidateRecallPipelineParameters& p);

// The limits as the recall graph runs them: within the range of kCandidateMaxPerHour (0 → 1,
// above 120 → 120), ascending, no repeats.
std::vector<uint64_t> normalized_candidate_limits(std::vector<uint64_t> limits);

}  // namespace pipeline::graphs
