#pragma once
// Clip production: the two passes that turn the result of clip finding into a finished project
// over the run store "clip-production.sqlite3" of a task's work folder.
//
// The priority pass builds an early project from the priority output of clip finding into
// "clip-production-priority" and hands its result to the caller at once; the aggregate pass
// builds the final project from the complete output into the work folder and completes the
// graph run. Each pass runs its steps as nodes of the graph "clip_production_v1": production
// input, caption refinement, precision, project build and content filter. A step whose input
// fingerprint is unchanged and whose files are current is reused, not run again.
//
//   pipeline::graphs::ClipProductionExecutor executor{
//       .work_dir = work, .source_video = video, ..., .graph_run = runner, ...};
//   if (auto r = executor.run_priority(priority_output, sink, cancelled, on_result); !r) return ...;
//   auto result = executor.run_aggregate(std::move(final_output), sink, cancelled);
//
// Thread rules: both passes run on the caller's thread (the analysis job); the executor takes
// no lock and keeps no state between calls: all state lives in the run store and the files.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "pipeline/documents/project_build.hpp"
#include "pipeline/graph/node.hpp"
#include "pipeline/graph/runner.hpp"
#include "pipeline/graphs/pipelines.hpp"
#include "pipeline/precision/refine.hpp"

namespace speech {
class AsrProvider;
class AsrSession;
}  // namespace speech
namespace smart_clip::highlights {
struct LocalSmartClipOutput;
}

namespace pipeline::graphs {

inline constexpr const char* kPriorityFolder = "clip-production-priority";
// The reason local analysis records for a priority pass that never completed.
inline constexpr const char* kPrioritySkipReason = "Priority analysis produced no publishable clips";

// The outcome of a pass, read back from the "manifest.json" of the project folder it wrote.
struct ClipProductionResult {
  std::string execution_id;
  std::filesystem::path manifest_path;
  std::filesystem::path highlight_script_path;
  // "video-spec.json": the filtered render specification.
  std::filesystem::path video_spec_path;
  // The manifest's "analysis_status", "completed" when it has none.
  std::string analysis_status = "completed";
  std::optional<std::string> reason;
  // Set by the analysis that ran the production: why speech recognition could not run (the
  // clips then have no captions); none when it could.
  std::optional<std::string> speech_unavailable;

  bool operator==(const ClipProductionResult&) const = default;
};

// Called once by the priority pass with its result and the number of highlights.
using PriorityResultCallback = std::function<std::expected<void, common::Error>(const ClipProductionResult&, size_t)>;

// One analysis run's clip production. Borrows everything but the two provider handles, which
// it shares; built by local analysis once per run and dropped after the aggregate pass.
struct ClipProductionExecutor {
  std::filesystem::path work_dir;
  std::filesystem::path source_video;
  std::filesystem::path frames_index;
  // "analysis-audio.wav".
  std::filesystem::path audio_path;
  // The input fingerprint of the analysis graph's final clip-understanding step.
  std::string analysis_fingerprint;
  // Written into "manifest.json" by the project build.
  std::string execution_id;
  // None: no speech recognition; caption refinement is then recorded skipped.
  std::shared_ptr<speech::AsrProvider> speech_provider;
  std::shared_ptr<local_ai::llm::LlmProvider> language_model_provider;
  double source_duration_sec = 0;
  const pipeline::graph::GraphRunner& graph_run;
  // {"speaker_tracks", "local_speaker_id"} of the analysis (or its transcript document).
  const nlohmann::json& speaker_document;
  const state::ProductionPreferences& preferences;
  // Ended when the caption step is over; null: nothing to end.
  speech::AsrSession* speech = nullptr;
  // Released when the precision step is over; null: nothing to release.
  local_ai::llm::LlmSession* language_model = nullptr;
  bool audio_available = false;
  // analysisMode is exactly "candidates_only".
  bool candidates_only_mode = false;

  // The priority pass over the priority clip-finding output (changed in place). Calls
  // `on_result` once with the result of "clip-production-priority". The passes fail with the
  // error of the node that failed (a cancellation or pause as such), cancelled when the check
  // says so between steps, and failed with the texts of the run store and `on_result`.
  std::expected<void, common::Error> run_priority(smart_clip::highlights::LocalSmartClipOutput& output,
                                                  const pipeline::graph::ProgressSink& progress,
                                                  const std::function<bool()>& is_cancelled,
                                                  const PriorityResultCallback& on_result) const;
  // The aggregate pass over the complete output; completes the graph run.
  std::expected<ClipProductionResult, common::Error> run_aggregate(smart_clip::highlights::LocalSmartClipOutput output,
                                                                   const pipeline::graph::ProgressSink& progress,
                                                                   const std::function<bool()>& is_cancelled) const;
  // Records the five priority nodes skipped with `reason` (kPrioritySkipReason).
  std::expected<void, common::Error> mark_priority_skipped(std::string_view reason) const;

  // The same passes over the serialised clip-finding output; the priority form replaces it with
  // the serialised output after the pass (its "highlights" and "single_clip_understanding"
  // refined), the aggregate form takes a copy.
  std::expected<void, common::Error> run_priority_document(nlohmann::json& output,
                                                           const pipeline::graph::ProgressSink& progress,
                                                           const std::function<bool()>& is_cancelled,
                                                           const PriorityResultCallback& on_result) const;
  std::expected<ClipProductionResult, common::Error> run_aggregate_document(
      nlohmann::json& output, const pipeline::graph::ProgressSink& progress,
      const std::function<bool()>& is_cancelled) const;

  // --- what the steps hand on besides the fields above (defaults: none)
  // Face detection, request services and sample extraction of the precision step; its
  // source, frames and game are filled by the pass.
  pipeline::precision::PrecisionRefinementInputs precision_tools;
  // The picture probe and the caption preset chooser of the project build.
  pipeline::documents::ProjectBuildTools project_tools;
};

// The clip-production graph before the registry check (pipelines::build_clip_production
// adds it).
pipeline::graph::GraphSpec clip_production_graph(ClientPipelineKind kind, const ClientPipelineParameters& p);

// The seven files of a project folder, in the order the project build lists them:
// "manifest.json", "highlight-script.json", "video-spec.base.json",
// "single-clip-understanding.json", "sessions.json", "highlight-candidates.json",
// "event-timeline.json".
std::vector<std::filesystem::path> project_artifacts(const std::filesystem::path& folder);

// The result of a project folder, or none when its "manifest.json" cannot be read or parsed
// or has no string "execution_id".
std::optional<ClipProductionResult> load_completed_result(const std::filesystem::path& folder);

// Copies each clip's refined "share_copy" (and its "title" and "description") onto the
// highlight of the same id.
void sync_refined_clip_copy(smart_clip::highlights::LocalSmartClipOutput& output);

}  // namespace pipeline::graphs
