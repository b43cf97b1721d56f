#pragma once
// The run of one analysis (not part of the analysis's interface): AnalysisRun, one method per
// step. The run's preparation (preferences, source, classifier, scene model, runs, speech) is in
// analyze.cpp, its input contracts in analysis_contracts.cpp, its media steps in
// analysis_media.cpp and the clip stages after it in clip_stages.cpp.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/analysis/analyze.hpp"
#include "common/files/file_identity.hpp"
#include "common/files/quiet_files.hpp"
#include "common/text/utf8.hpp"
#include "media/caption_selection.hpp"
#include "perception/classifier_sync/game_classifier_release.hpp"
#include "perception/game_identity/game_identity_worker.hpp"
#include "perception/game_scene/game_scene_model.hpp"
#include "pipeline/documents/artifacts.hpp"
#include "pipeline/analysis/input_contract.hpp"
#include "pipeline/analysis/llm_plugins.hpp"
#include "pipeline/documents/project_build.hpp"
#include "pipeline/analysis/source_check.hpp"
#include "pipeline/graph/artifact.hpp"
#include "pipeline/graph/runner.hpp"
#include "local_ai/llm/llm_provider.hpp"
#include "pipeline/clip_finding/clip_finding.hpp"
#include "pipeline/nodes/clip_understand.hpp"
#include "pipeline/nodes/frame_index.hpp"
#include "pipeline/nodes/media_audio_extract.hpp"
#include "pipeline/nodes/media_frame_extract.hpp"
#include "pipeline/nodes/registry.hpp"
#include "pipeline/nodes/resources_sync.hpp"
#include "pipeline/nodes/session_segment.hpp"
#include "runtime/task_pause.hpp"
#include "smart_clip/llm/llm_context.hpp"
#include "smart_clip/recall_settings.hpp"
#include "runtime/task_scope.hpp"
#include "speech/asr_sanitizer.hpp"
#include "speech/speech_setup.hpp"

namespace pipeline::analysis {

namespace fs = std::filesystem;
using nlohmann::json;
using pipeline::graphs::ClipProductionExecutor;
using pipeline::graphs::ClipProductionResult;

using common::files::is_file;

// The work folder's files the driver names.
struct WorkFiles {
  fs::path contract, sampling, audio, availability, asr, frames_dir, preprocess, scenes;
  explicit WorkFiles(const fs::path& w)
      : contract(w / kInputContractName),
        sampling(w / kSamplingContractName),
        audio(w / "analysis-audio.wav"),
        availability(w / "audio-availability.json"),
        asr(w / "asr.json"),
        frames_dir(w / "analysis-frames"),
        preprocess(w / "preprocess.json"),
        scenes(w / "game-scene-output.json") {}
};

// One call of analyze:
//
//   AnalysisRun run(inputs, services, callbacks);
//   return run.execute();
//
// Each step is a method; execute() runs them in order and stops at the first failure.
class AnalysisRun {
 public:
  AnalysisRun(const AnalysisInputs& in, const AnalysisServices& services, const AnalysisCallbacks& callbacks);

  std::expected<ClipProductionResult, common::Error> execute_with_clip_stages();

  std::expected<PreparedAnalysis, common::Error> execute();

 private:
  static common::Error failed(std::string message) { return common::Error::failed(std::move(message)); }
  bool cancelled() const { return callbacks_.is_cancelled && callbacks_.is_cancelled(); }
  std::expected<void, common::Error> check_cancelled() const {
    if (cancelled()) return std::unexpected(common::Error::cancelled());
    return {};
  }

  // Graph kind, language code, preferred clip duration.
  std::expected<void, common::Error> read_preferences();

  // A damaged or degenerate source fails here, before any work.
  std::expected<void, common::Error> check_source();

  std::expected<void, common::Error> invalidate_earlier_work();

  // The release the analysis works with: the installed one, else the newest valid cached
  // one (said in the log); why none was taken is kept for the fallback's log line.
  std::expected<void, common::Error> choose_classifier_release();

  // The release's scene model and configuration. Without a release, or when its scene model
  // does not load, the program has no scene model of its own (every recording is one gameplay
  // session) and takes the empty fallback configuration.
  std::expected<void, common::Error> choose_scene_model();

  // Whether the stored contract differed; then what it governs is cleaned first and the new
  // one written, so that a failure leaves the old (or none) to be compared again.
  static std::expected<bool, common::Error> refresh_contract(
      const fs::path& path, const json& contract, std::expected<void, common::Error> (*clean)(const fs::path&));

  std::expected<void, common::Error> write_contracts();

  void fill_parameters(const ContractSettings& s);

  // The local model's planning window, as this machine allows it.
  local_ai::runtime::ModelWindowPolicy local_window() const;

  std::expected<void, common::Error> start_runs();

  bool completed(std::string_view node, const std::vector<fs::path>& outputs) const;

  template <class Kind, class Services>
  std::expected<void, common::Error> run_node(std::string_view node, const Kind& kind, Services& services) {
    auto result = runner_->execute_node(node, out_.input_fingerprint, kind, services);
    if (!result) return std::unexpected(result.error());
    last_metadata_ = result->metadata;
    return {};
  }

  std::expected<void, common::Error> sync_resources();

  // The cached availability answer, when the extracted audio still confirms it.
  std::optional<bool> cached_has_audio() const;

  std::expected<void, common::Error> extract_audio();

  std::expected<void, common::Error> write_empty_transcript();

  std::expected<void, common::Error> extract_frames();

  static std::optional<perception::game_scene::GameSceneOutput> parse_scenes(const json& value);

  std::expected<void, common::Error> segment_sessions();

  // Why no speech provider can run here: the local mode without a speech server runtime, its
  // model or its server program, the remote mode without an address. None when one may.
  std::optional<std::string> speech_unavailable_reason() const;

  // The speech plugin of the mode, or none when no speech provider can run here.
  std::expected<std::shared_ptr<speech::AsrPlugin>, common::Error> speech_plugin();

  std::expected<void, common::Error> prepare_speech();

  // The candidate modes find clips without the language model and produce no priority clips.
  bool candidate_mode() const { return out_.kind != pipeline::graphs::ClientPipelineKind::FullAnalysis; }

  pipeline::graph::ProgressSink progress_sink();

  // The language-model provider of the mode, prepared for this call; none in the candidate modes.
  std::expected<void, common::Error> prepare_language_model();

  std::shared_ptr<local_ai::llm::LlmProvider> language_model() const;

  ClipProductionExecutor production_executor() const;

  pipeline::clip_finding::LocalSmartClipInputs clip_finding_inputs(const ClipProductionExecutor& executor);

  // Clip production's priority pass over the priority material of clip finding, its precision
  // requests under the request services of clip finding (the aggregate pass has services of
  // its own).
  std::expected<void, common::Error> run_priority(const ClipProductionExecutor& production,
                                                  const std::shared_ptr<smart_clip::llm::LlmRequestServices>& requests,
                                                  const smart_clip::highlights::LocalSmartClipOutput& snapshot,
                                                  const pipeline::graph::ProgressSink& progress);

  // Clip finding, the priority skip, the aggregate understanding and the aggregate clip
  // production (the steps after the providers are prepared).
  std::expected<ClipProductionResult, common::Error> produce_clips();

  const AnalysisInputs& in_;
  const AnalysisServices& services_;
  const AnalysisCallbacks& callbacks_;
  const WorkFiles files_;
  AnalysisProgress progress_;
  pipeline::graph::NodeServices node_;
  std::optional<pipeline::graph::GraphRunner> runner_;
  std::optional<pipeline::graph::GraphRunner> production_;
  // The gate of the language-model requests when the caller has none (the headless mode):
  // never paused, with its own executor. It outlives the providers below.
  common::threads::Executor own_executor_;
  runtime::Activities own_activities_;
  runtime::PauseGate own_gate_{own_activities_, own_executor_};
  // The prepared providers live until the call ends; ending a session shuts its provider down.
  std::unique_ptr<speech::AsrSession> speech_session_;
  std::unique_ptr<local_ai::llm::LlmSession> language_model_;
  common::json::Value last_metadata_;
  std::optional<std::string> language_;
  std::optional<perception::game_scene::GameSceneModel> model_;
  std::optional<fs::path> release_;             // the classifier release folder
  std::optional<std::string> release_failure_;  // why no release (or its scene model) is used
  // Workers of the running program under the caller's supervisor, unless launchers are given.
  std::optional<perception::game_scene::WorkerLauncher> own_scene_launcher_;
  std::optional<perception::game_identity::IdentityLauncher> own_identity_launcher_;
  const perception::game_scene::WorkerLauncher* scene_launcher_ = nullptr;
  const perception::game_identity::IdentityLauncher* identity_launcher_ = nullptr;
  bool reanalyze_ = false;
  double probed_duration_sec_ = 0;  // the source check's figure
  bool priority_published_ = false;
  json transcript_ = json::object();
  PreparedAnalysis out_;
};

}  // namespace pipeline::analysis
