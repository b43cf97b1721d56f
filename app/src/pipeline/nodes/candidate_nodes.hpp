#pragma once
// The node kinds of candidate discovery that the recall graph runs: the signal scan, rank and
// select, refinement, and the highlight-recall evaluation.
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/graph/node.hpp"
#include "smart_clip/recall/highlight_recall.hpp"
#include "smart_clip/recall_settings.hpp"
#include "smart_clip/signal_types.hpp"

namespace pipeline::nodes {

using smart_clip::TimedFrame;

struct CandidateSignalScanParameters {
  double candidateWindowSeconds = 0;
  std::string candidateStrategy;
};
struct CandidateRankSelectParameters {
  uint64_t candidateMaxPerHour = 0;
  uint64_t visionFrameBudget = 0;
};
struct CandidateRefineParameters {
  double maxWindowSeconds = 0;
  double mergeGapSeconds = 0;
  uint64_t maxMembers = 0;
  uint64_t visionFrameBudget = 0;
};
struct HighlightRecallEvaluateParameters {
  std::string groundTruthPath;
  double boundaryToleranceSec = smart_clip::kBoundaryToleranceSec.fallback;
  double minimumCoverage = smart_clip::kMinimumCoverage.fallback;
  double maximumClipDurationSec = smart_clip::kMaximumClipDurationSec.fallback;
};

struct CandidateSignalsServices : pipeline::graph::NodeServiceAccess {
  const nlohmann::json& transcript;
  std::filesystem::path audio_path;
  const std::vector<TimedFrame>& frames;
  const nlohmann::json& sessions;
  std::filesystem::path output_path;
};
struct CandidateSignalsNode {
  static std::string_view node_type() { return "candidate.signal_scan"; }
  std::expected<pipeline::graph::NodeResult, common::Error> execute(const pipeline::graph::NodeExecutionContext& ctx,
                                                                    const CandidateSignalsServices& services) const;
};

struct CandidateRankSelectServices : pipeline::graph::NodeServiceAccess {
  std::vector<nlohmann::json>& pool;  // taken by the node, left empty
  const nlohmann::json& transcript;
  const std::vector<TimedFrame>& frames;
  const nlohmann::json& sessions;
  std::filesystem::path output_path;
};
struct CandidateRankSelectNode {
  static std::string_view node_type() { return "candidate.rank_select"; }
  std::expected<pipeline::graph::NodeResult, common::Error> execute(const pipeline::graph::NodeExecutionContext& ctx,
                                                                    const CandidateRankSelectServices& services) const;
};

struct CandidateRefineServices : pipeline::graph::NodeServiceAccess {
  std::vector<nlohmann::json>& candidates;  // taken by the node, left empty
  const nlohmann::json& transcript;
  const std::vector<TimedFrame>& frames;
  std::filesystem::path output_path;
};
struct CandidateRefineNode {
  static std::string_view node_type() { return "candidate.refine"; }
  std::expected<pipeline::graph::NodeResult, common::Error> execute(const pipeline::graph::NodeExecutionContext& ctx,
                                                                    const CandidateRefineServices& services) const;
};

struct HighlightRecallEvaluateServices : pipeline::graph::NodeServiceAccess {
  const std::vector<nlohmann::json>& candidates;
  std::filesystem::path predictions_path;
  std::filesystem::path report_path;
};
struct HighlightRecallEvaluateNode {
  static std::string_view node_type() { return "highlight_recall.evaluate"; }
  std::expected<pipeline::graph::NodeResult, common::Error> execute(
      const pipeline::graph::NodeExecutionContext& ctx, const HighlightRecallEvaluateServices& services) const;
};

// The predictions manifest of a candidate list ("candidate-001", … ids, windows copied; a
// window end that is not a number is 0).
smart_clip::recall::PredictionManifest candidate_prediction_manifest(const std::vector<nlohmann::json>& candidates);

}  // namespace pipeline::nodes
