#pragma once
// The on-device analysis of one project, from the task's source video up to the candidate
// stages: it chooses the game-classifier release of the data directory (the installed one,
// else the newest valid cached one, else none) and with it the scene model and classifier
// configuration (without a release whose scene model loads: no scene model, every recording
// one gameplay session, and the empty fallback configuration; said in the log), writes the
// input and sampling contracts and deletes
// what a changed contract or a reanalysis request makes stale, starts or resumes the analysis
// and clip-production runs ("node-pipeline.sqlite3", "clip-production.sqlite3"), executes the
// source media nodes itself ("resources.sync", "media.audio_extract", "media.frame_extract",
// "session.segment"; each skipped when it is completed for the same input) and prepares the
// speech provider of the project's mode.
//
//   pipeline_analysis::AnalysisInputs in{.source_video = video, .work_dir = work, .task_id = id, ...};
//   auto prepared = pipeline_analysis::analyze(in, services, callbacks);
//   if (!prepared) return prepared.error();          // kind cancelled when the task was cancelled
//
// A call on a folder that holds an unfinished run resumes it; an unchanged second call
// executes no node. Progress reaches the caller mapped into 0 .. 0.75 and never decreases.
//
// Thread rules: one call runs on the caller's thread; the callbacks are called from it (and,
// for progress, from the media core's reporting thread, one call at a time).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/environment.hpp"
#include "common/error.hpp"
#include "common/log/log_sink.hpp"
#include "local_ai/runtime/model_window_policy.hpp"
#include "media/kestrova_ffi.hpp"
#include "perception/game_scene/game_scene_records.hpp"
#include "perception/game_scene/game_scene_run.hpp"
#include "pipeline/graph/runtime_services.hpp"
#include "pipeline/graphs/clip_production.hpp"
#include "pipeline/graphs/pipelines.hpp"
#include "smart_clip/signal_types.hpp"
#include "speech/asr.hpp"
#include "state/task_store.hpp"

namespace runtime {
class PauseGate;
}
namespace local_ai::llm {
class LlmPlugin;
}
namespace smart_clip::llm {
struct LlmRequestServices;
}
namespace runtime {
class Supervisor;
}
namespace local_ai::resources {
class ResourceStore;
}
namespace perception::game_identity {
struct IdentityLauncher;
}
namespace perception::face_detection {
class FaceDetector;
}

namespace pipeline::analysis {

struct AnalysisInputs {
  pipeline::graph::PipelineRuntimeServices runtime;
  std::filesystem::path source_video;
  std::filesystem::path work_dir;
  // The run-store job id and the task whose cancellation is checked.
  std::string task_id;
  // 0 when unknown.
  double duration_sec = 0;
  state::AppConfig config;
  uint64_t local_candidate_limit = 90;
  std::string candidate_strategy = "auto";
  // Set by a caller that forces a fresh analysis; the marker "reanalyze-pending" sets it too.
  bool reanalyze = false;
  state::ProductionPreferences preferences;
  media::CancelSource cancel;
};

struct AnalysisCallbacks {
  // A stage label and the task's progress fraction.
  std::function<void(const std::string& label, double fraction)> progress;
  // Null: never cancelled (the headless mode).
  std::function<bool()> is_cancelled;
  // Publishes the first clips of the project (the priority pass's result) before the whole
  // analysis ends; null: nothing is published (the headless mode).
  pipeline::graphs::PriorityResultCallback publish_priority;
};

struct AnalysisServices {
  // The program's pause gate (speech and language-model requests run through it); required
  // for speech and for the modes that use the language model.
  const runtime::PauseGate* pause = nullptr;
  // The store the installed game-classifier release is asked from (start-up's); null: only
  // the releases cached in the data directory are looked at.
  const local_ai::resources::ResourceStore* classifier_store = nullptr;
  // How scene-classifier and game identity workers start; needed only with a classifier
  // release. Null: workers of the running program under `workers`, when that is set.
  const perception::game_scene::WorkerLauncher* scene_launcher = nullptr;
  const perception::game_identity::IdentityLauncher* identity_launcher = nullptr;
  // The speech plugin to resolve instead of the mode's own (tests); null: the mode's.
  std::shared_ptr<speech::AsrPlugin> speech_plugin;
  // A language-model plugin registered after the run's own (the local one, and the remote one
  // of the "orvanecloud" or "custom" mode), replacing the one of its id (tests); none: the
  // run's own. The plugin resolved is the one whose id is the mode; the candidate modes never
  // prepare one.
  std::shared_ptr<local_ai::llm::LlmPlugin> language_model_plugin;
  // What the language-model requests of clip finding share (start-up builds one for the
  // program); none: clip finding makes its own.
  std::shared_ptr<smart_clip::llm::LlmRequestServices> llm_requests;
  // The planning window of a model by identifier; empty: local_ai_runtime::model_window_policy,
  // which measures this machine for the local model.
  std::function<local_ai::runtime::ModelWindowPolicy(std::string_view model)> window_policy;
  // The supervisor the project build's picture probe and the perception workers run under
  // (start-up's); null: the probe is not run and the project records 1920x1080.
  runtime::Supervisor* workers = nullptr;
  // Where the probe's ffmpeg is; null: pipeline_analysis::system_ffmpeg on `search_path`.
  std::function<std::optional<std::filesystem::path>()> find_ffmpeg;
  // The search path (a PATH value) the probe's ffmpeg is looked for on without `find_ffmpeg`:
  // start-up's, from the environment it read once (runtime::Runtime::environment); empty: not
  // searched.
  std::string search_path = common::kDefaultSearchPath;
  // The face detection of clip production's precision step (start-up's, on the face model the
  // user chose); null: the detector of a program without a face model (no face hints).
  std::shared_ptr<const perception::face_detection::FaceDetector> face_detector;
  // Where the run's own ONNX Runtime users (voice activity, the workers' accelerated check)
  // load it from and log to (start-up's resource folder and runtime sink); empty: the
  // executable's folder and the installed session.
  perception::OnnxServices onnx;
  // Where the analysis writes its log lines (start-up's: the runtime's log_sink()); empty: the
  // installed session.
  common::log::LogSink log;
};

// The first executable ffmpeg in the folders of `search_path` (a PATH value); none when there
// is none.
std::optional<std::filesystem::path> system_ffmpeg(std::string_view search_path);

// What the candidate stages start from.
struct PreparedAnalysis {
  std::string input_fingerprint;
  std::string analysis_run_id;
  std::string clip_production_run_id;
  pipeline::graphs::ClientPipelineKind kind = pipeline::graphs::ClientPipelineKind::FullAnalysis;
  pipeline::graphs::ClientPipelineParameters parameters;
  std::vector<smart_clip::TimedFrame> frames;
  std::vector<smart_clip::TimedFrame> vision_frames;
  perception::game_scene::GameSceneOutput scenes;
  // The game classifier's configuration root: the release's "config" folder, or the empty
  // fallback configuration "bundled-game-classifier/config" of the data directory.
  std::filesystem::path classifier_config;
  bool has_audio = false;
  // At least 1.0.
  double duration_sec = 1.0;
  std::optional<double> preferred_clip_duration_sec;
  bool input_contract_changed = false;
  bool sampling_contract_changed = false;
  // The speech provider's id and model, or the reason speech recognition is unavailable;
  // then candidates are found without transcripts.
  std::optional<std::string> speech_provider;
  std::optional<std::string> speech_model;
  std::optional<std::string> speech_unavailable;
};

// Said once per analysis (progress and log) when no speech provider can run; the log line
// adds the reason.
inline constexpr const char* kSpeechUnavailable = "Speech recognition is unavailable; clips get no captions";

// Maps node and stage fractions into the task's progress: 0.75 x f in the priority phase,
// 0.75 + 0.24 x f in the aggregate phase, never below the highest value reported so far.
class AnalysisProgress {
 public:
  explicit AnalysisProgress(std::function<void(const std::string&, double)> sink) : sink_(std::move(sink)) {}
  // The reported value.
  double report(const std::string& label, double fraction);
  void begin_aggregate_phase();
  double highest() const;

 private:
  std::function<void(const std::string&, double)> sink_;
  // --- protected by mutex_
  mutable std::mutex mutex_;
  bool aggregate_ = false;
  double highest_ = 0.0;
};

// Up to the candidate stages (callers whose candidate stages run elsewhere).
std::expected<PreparedAnalysis, common::Error> analyze(const AnalysisInputs& inputs, const AnalysisServices& services,
                                                       const AnalysisCallbacks& callbacks);

// The whole analysis: the steps of `analyze`, then clip finding with the priority clip
// production started from its callback, the aggregate understanding, and the aggregate clip
// production, whose result (manifest, highlight script and video spec of the finished
// project, its status) is returned. Progress: 0 .. 0.75 up to the aggregate pass, then up to 0.99.
std::expected<pipeline::graphs::ClipProductionResult, common::Error> analyze_project(
    const AnalysisInputs& inputs, const AnalysisServices& services, const AnalysisCallbacks& callbacks);

// Records both runs of a prepared analysis as completed (every binding not completed for the
// input recorded skipped with `reason`), for a caller whose candidate
// stages run elsewhere (the headless recall workspace). A later analyze resumes them.
std::expected<void, common::Error> mark_runs_completed(const std::filesystem::path& work_dir,
                                                       const std::string& task_id, const PreparedAnalysis& prepared,
                                                       std::string_view reason);

}  // namespace pipeline::analysis
