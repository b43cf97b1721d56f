#pragma once
// The precision refinement of clip production: every clip of the single-clip understanding
// document is refined with one precision request over its analysis frames, local facecam
// samples and evidence, and each clip's work is recorded as shards of the running
// `precision.visual` binding in clip-production.sqlite3:
//
//   <binding>/<safe clip id>           the clip's result, single-clip-precision/<id>/analysis.json
//   <binding>/<safe clip id>/request   the validated answer, single-clip-precision/<id>/response.json
//
// A clip whose evidence input (clip record, frame digests, source identity, game, provider,
// requested fields, face detector, contract version) is unchanged reuses its result; the
// aggregate pass adopts the priority pass's result; a request that fails for good leaves
// failure.json and no completion, so the next run asks again. With a provider that takes
// several requests at once, clips run in batches on worker threads that carry the context.
//
//   smart_clip::PrecisionRefinementInputs inputs{.source = video, .frames = frames, .game = "Apex"};
//   auto done = smart_clip::refine_single_clip_understanding(provider, inputs, workspace, document,
//                                                                  "precision.visual.priority", node, cancelled);
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "local_ai/llm/llm_provider.hpp"
#include "perception/face_detection/face_detection.hpp"
#include "pipeline/graph/node.hpp"
#include "pipeline/precision/facecam.hpp"
#include "smart_clip/llm/llm_context.hpp"
#include "smart_clip/signal_types.hpp"

namespace pipeline::graph {
class GraphRunner;
}

namespace pipeline::precision {

inline constexpr int64_t kPrecisionContractVersion = 13;
// The status of a clip refined by the face step alone: no language model was there to ask, so
// the clip is asked again by a refinement that has one.
inline constexpr const char* kFacecamOnlyStatus = "facecam_only";
inline constexpr const char* kPriorityPrecisionNode = "precision.visual.priority";
inline constexpr const char* kAggregatePrecisionNode = "precision.visual.aggregate";

// What the refinement reads besides the document.
struct PrecisionRefinementInputs {
  std::filesystem::path source;    // the task's source video
  std::vector<smart_clip::TimedFrame> frames;  // the analysis frame index
  std::string game;                // may be empty
  // Face detection; null: the detector of a program without the model (no face hints).
  std::shared_ptr<const perception::face_detection::FaceDetector> face_detector;
  // The request services of the run (pause gate, log sink); null: services of its own.
  std::shared_ptr<smart_clip::llm::LlmRequestServices> request_services;
  // Sample extraction; empty: the media core's thumbnail.
  FrameExtractor extract_frame;
};

// Refines every clip of `document` in place; without a provider (the candidate-render analysis,
// which prepares no language model) only the face step runs, one clip after the other: the
// facecam samples, their consensus region applied as the clip's facecam (kFacecamOnlyStatus).
// Errors: cancelled ("cancelled": the check said
// so, or a request was interrupted by a cancellation or a pause), and failed: "Precision
// refinement produced no clip result" and the texts of the file system, the run store and the
// progress sink, unchanged. A failed request is not an error (the clip records it).
std::expected<void, common::Error> refine_single_clip_understanding(
    std::shared_ptr<local_ai::llm::LlmProvider> provider, const PrecisionRefinementInputs& inputs,
    const std::filesystem::path& workspace, nlohmann::json& document, const std::string& node_id,
    const pipeline::graph::NodeServices& services, const std::function<bool()>& is_cancelled);

// The clips one after the other on this thread, with the given progress sink and check.
std::expected<void, common::Error> refine_single_clip_understanding_serial(
    std::shared_ptr<local_ai::llm::LlmProvider> provider, const PrecisionRefinementInputs& inputs,
    const std::filesystem::path& workspace, nlohmann::json& document, const std::string& node_id,
    const pipeline::graph::NodeServices& services, const std::function<bool()>& is_cancelled);

// The clip's validated answer: a stored response of its own request node (or, in the
// aggregate pass, of the priority pass's) when the run store records it for exactly this
// request, else a new request through the clip's request node.
struct PrecisionResponseInputs {
  std::string clip_id;
  std::vector<smart_clip::TimedFrame> frames;
  std::string game;
  const nlohmann::json& clip;  // without `precision`
  std::vector<std::string> requested_fields;
  // The refinement's provider (required here), task and request services.
  smart_clip::llm::LlmExecutionContext llm;
  std::string request_node_id;
  std::string node_id;
  std::filesystem::path workspace;
  const pipeline::graph::NodeServices& services;
  std::function<bool()> is_cancelled;  // empty: the worker form, never asked
  const pipeline::graph::GraphRunner& runner;
  std::filesystem::path response_path;
};
std::expected<nlohmann::json, common::Error> resolve_precision_response(const PrecisionResponseInputs& inputs);

}  // namespace pipeline::precision
