#include "pipeline/nodes/candidate_nodes.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>

#include "pipeline/graph/node_parameters.hpp"
#include "pipeline/nodes/candidate_refine.hpp"
#include "smart_clip/discovery/candidate_records_codec.hpp"
#include "smart_clip/discovery/candidate_selection.hpp"
#include "smart_clip/discovery/signal_scan.hpp"
#include "smart_clip/numeric.hpp"
#include "smart_clip/recall/highlight_recall.hpp"

using common::json::field;
using common::json::field_default;
using common::json::Presence;
using pipeline::nodes::CandidateRankSelectParameters;
using pipeline::nodes::CandidateRefineParameters;
using pipeline::nodes::CandidateSignalScanParameters;
using pipeline::nodes::HighlightRecallEvaluateParameters;

template <>
struct common::json::RecordDef<CandidateSignalScanParameters> {
  static const RecordDefinition<CandidateSignalScanParameters>& get() {
    static const RecordDefinition<CandidateSignalScanParameters> def{
        "CandidateSignalScanParameters",
        {field("candidateWindowSeconds", &CandidateSignalScanParameters::candidateWindowSeconds, Presence::Required),
         field("candidateStrategy", &CandidateSignalScanParameters::candidateStrategy, Presence::Required)}};
    return def;
  }
};
template <>
struct common::json::RecordDef<CandidateRankSelectParameters> {
  static const RecordDefinition<CandidateRankSelectParameters>& get() {
    static const RecordDefinition<CandidateRankSelectParameters> def{
        "CandidateRankSelectParameters",
        {field("candidateMaxPerHour", &CandidateRankSelectParameters::candidateMaxPerHour, Presence::Required),
         field("visionFrameBudget", &CandidateRankSelectParameters::visionFrameBudget, Presence::Required)}};
    return def;
  }
};
template <>
struct common::json::RecordDef<CandidateRefineParameters> {
  static const RecordDefinition<CandidateRefineParameters>& get() {
    static const RecordDefinition<CandidateRefineParameters> def{
        "CandidateRefineParameters",
        {field("maxWindowSeconds", &CandidateRefineParameters::maxWindowSeconds, Presence::Required),
         field("mergeGapSeconds", &CandidateRefineParameters::mergeGapSeconds, Presence::Required),
         field("maxMembers", &CandidateRefineParameters::maxMembers, Presence::Required),
         field("visionFrameBudget", &CandidateRefineParameters::visionFrameBudget, Presence::Required)}};
    return def;
  }
};
template <>
struct common::json::RecordDef<HighlightRecallEvaluateParameters> {
  static const RecordDefinition<HighlightRecallEvaluateParameters>& get() {
    static const RecordDefinition<HighlightRecallEvaluateParameters> def{
        "HighlightRecallEvaluateParameters",
        {field("groundTruthPath", &HighlightRecallEvaluateParameters::groundTruthPath, Presence::Required),
         field_default("boundaryToleranceSec", &HighlightRecallEvaluateParameters::boundaryToleranceSec,
                       smart_clip::kBoundaryToleranceSec.fallback),
         field_default("minimumCoverage", &HighlightRecallEvaluateParameters::minimumCoverage,
                       smart_clip::kMinimumCoverage.fallback),
         field_default("maximumClipDurationSec", &HighlightRecallEvaluateParameters::maximumClipDurationSec,
                       smart_clip::kMaximumClipDurationSec.fallback)}};
    return def;
  }
};

namespace pipeline::nodes {

using pipeline::graph::NodeResult;

namespace {

common::json::Value metadata(nlohmann::ordered_json value) { return common::json::Value(std::move(value)); }

}  // namespace

std::expected<NodeResult, common::Error> CandidateSignalsNode::execute(const pipeline::graph::NodeExecutionContext& ctx,
                                                                       const CandidateSignalsServices& services) const {
  if (services.cancelled()) return std::unexpected(common::Error::cancelled());
  if (auto r = services.report_progress("Scanning gameplay signals for highlight candidates", 0.0); !r)
    return std::unexpected(r.error());
  auto params = ctx.parameters_as<CandidateSignalScanParameters>();
  if (!params) return std::unexpected(params.error());
  size_t count = services.sessions.is_array() ? services.sessions.size() : 0;
  std::vector<smart_clip::discovery::CandidateStrategy> strategies(
      count, smart_clip::discovery::strategy_from_name(params->candidateStrategy));
  // A report that failed while the task is cancelled stops the work as a cancellation.
  smart_clip::discovery::ProgressFn progress = [&](const std::string& message,
                                                   double fraction) -> std::expected<void, common::Error> {
    auto r = services.report_progress(message, fraction);
    if (!r && r.error().is_failed() && services.cancelled())
      return std::unexpected(common::Error::cancelled(r.error().message()));
    return r;
  };
  auto pool = smart_clip::discovery::scan_candidate_signals(services.transcript, services.audio_path.string(),
                                                            services.frames, services.sessions, strategies,
                                                            params->candidateWindowSeconds, progress);
  if (!pool) return std::unexpected(pool.error());
  if (auto r = pipeline::graph::write_json_artifact(services.output_path, common::json::write_json(*pool)); !r)
    return std::unexpected(r.error());
  return NodeResult{{services.output_path}};
}

std::expected<NodeResult, common::Error> CandidateRankSelectNode::execute(
    const pipeline::graph::NodeExecutionContext& ctx, const CandidateRankSelectServices& services) const {
  if (services.cancelled()) return std::unexpected(common::Error::cancelled());
  auto params = ctx.parameters_as<CandidateRankSelectParameters>();
  if (!params) return std::unexpected(params.error());
  uint64_t per_hour = smart_clip::kCandidateMaxPerHour.clamp(params->candidateMaxPerHour);
  uint64_t budget = std::max(params->visionFrameBudget, smart_clip::kVisionFrameBudget.lo);
  std::vector<smart_clip::discovery::Candidate> pool = smart_clip::discovery::read_candidates(services.pool);
  services.pool.clear();
  auto selected = smart_clip::discovery::rank_candidate_signals(std::move(pool), services.transcript, services.frames,
                                                                services.sessions, per_hour, budget);
  if (auto r =
          pipeline::graph::write_json_artifact(services.output_path, smart_clip::discovery::write_candidates(selected));
      !r)
    return std::unexpected(r.error());
  return NodeResult{{services.output_path}};
}

std::expected<NodeResult, common::Error> CandidateRefineNode::execute(const pipeline::graph::NodeExecutionContext& ctx,
                                                                      const CandidateRefineServices& services) const {
  if (services.cancelled()) return std::unexpected(common::Error::cancelled());
  auto params = ctx.parameters_as<CandidateRefineParameters>();
  if (!params) return std::unexpected(params.error());
  std::vector<nlohmann::json> candidates = std::move(services.candidates);
  services.candidates.clear();
  RefineLimits limits = effective_refine_limits(params->maxWindowSeconds, params->mergeGapSeconds, params->maxMembers,
                                                params->visionFrameBudget);
  size_t coarse = candidates.size();
  auto refined = refine_candidates(std::move(candidates), limits, services.transcript, services.frames);
  if (!refined) return std::unexpected(refined.error());
  if (auto r = pipeline::graph::write_json_artifact(services.output_path, nlohmann::json(*refined)); !r)
    return std::unexpected(r.error());
  size_t count = refined->size();
  return NodeResult{{services.output_path}}.with_metadata(
      metadata({{"coarseCandidateCount", coarse},
                {"refinedCandidateCount", count},
                {"reductionCount", coarse > count ? coarse - count : 0}}));
}

smart_clip::recall::PredictionManifest candidate_prediction_manifest(const std::vector<nlohmann::json>& candidates) {
  smart_clip::recall::PredictionManifest manifest;
  for (size_t i = 0; i < candidates.size(); ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "candidate-%03zu", i + 1);
    const auto& c = candidates[i];
    manifest.highlights.push_back({id, smart_clip::json_number_at(c, "start_sec").value_or(0.0),
                                   smart_clip::json_number_at(c, "end_sec").value_or(0.0)});
  }
  return manifest;
}

std::expected<NodeResult, common::Error> HighlightRecallEvaluateNode::execute(
    const pipeline::graph::NodeExecutionContext& ctx, const HighlightRecallEvaluateServices& services) const {
  if (services.cancelled()) return std::unexpected(common::Error::cancelled());
  auto params = ctx.parameters_as<HighlightRecallEvaluateParameters>();
  if (!params) return std::unexpected(params.error());
  if (auto r = pipeline::graph::write_json_artifact(
          services.predictions_path, smart_clip::recall::to_json(candidate_prediction_manifest(services.candidates)));
      !r)
    return std::unexpected(r.error());
  auto report =
      smart_clip::recall::evaluate(params->groundTruthPath, services.predictions_path, params->boundaryToleranceSec,
                                   params->minimumCoverage, params->maximumClipDurationSec);
  if (!report) return std::unexpected(common::Error::failed(report.error().message()));
  if (auto r = pipeline::graph::write_json_artifact(services.report_path, *report); !r)
    return std::unexpected(r.error());
  auto copied = [&](const char* key) -> nlohmann::ordered_json {
    if (report->contains(key)) return nlohmann::ordered_json((*report)[key]);
    return nullptr;
  };
  return NodeResult{{services.report_path, services.predictions_path}}.with_metadata(
      metadata({{"recalled", copied("recalled")}, {"expected", copied("expected")}, {"recall", copied("recall")}}));
}

}  // namespace pipeline::nodes
