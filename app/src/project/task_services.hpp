#pragma once
// What the task commands work with: the shared state objects start-up made, and the small
// interfaces through which they reach what lies outside this layer (the page's events, the
// analysis, the local AI servers, model preparation, the observer of a project's life, renders,
// threads).
//
// Start-up fills one TaskServices and hands a shared copy to every task command; tests fill
// their own with stand-ins (an analyser that completes, one that throws, one that waits for a
// pause). Every member may be used from any thread; a hook left empty means "not part of
// this start" and the step that would call it is skipped.
//
//   auto services = std::make_shared<project::commands::TaskServices>();
//   services->rt = rt; services->store = store; services->running = running; services->queue = queue;
//   services->emit = [app](auto& event, auto& payload) { app->emit(event, payload); };
//   services->analyser = std::make_shared<MyAnalyser>();
//   project::commands::enqueue_pipeline_job(services, std::move(job));
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "common/log/log_sink.hpp"
#include "local_ai/runtime/local_ai_runtime.hpp"
#include "local_ai/models/model_preparation.hpp"
#include "project/pipeline_queue.hpp"
#include "project/task_life_observer.hpp"
#include "state/task_store.hpp"

namespace runtime {
class TaskRuntime;
}
namespace runtime {
struct Runtime;
}

namespace project {

// ---- the analysis of one project, as the task run sees it --------------------------------

// What a first pass of the analysis has ready while the rest still runs.
struct PartialAnalysis {
  std::string upstream_job_id;
  std::filesystem::path manifest_path;
  std::filesystem::path highlight_script_path;
  std::filesystem::path video_spec_path;
};

// What a finished analysis gives back.
struct AnalysisResult {
  std::string upstream_job_id;
  std::filesystem::path manifest_path;
  std::filesystem::path highlight_script_path;
  std::filesystem::path video_spec_path;
  // "completed", or "unsupported_content" when the video holds nothing to clip.
  std::string status;
  std::optional<std::string> message;
};

// One call of the analysis: the task's inputs and the three callbacks of the run.
struct AnalysisRun {
  std::string task_id;
  std::filesystem::path source_video;
  std::filesystem::path work_dir;
  double duration_sec = 0;  // 0 when unknown
  state::AppConfig config;
  std::string candidate_strategy;
  state::ProductionPreferences preferences;
  bool reanalyze = false;
  // The hourly candidate limit of the local mode.
  uint64_t local_candidate_limit = 90;
  // A stage report: the task's progress fraction (0..1) and its text. "cancelled" (kind
  // cancelled) tells the analysis to stop.
  std::function<std::expected<void, common::Error>(double fraction, const std::string& message)> report_stage;
  std::function<bool()> is_cancelled;
  // Clips of a first pass are ready: the record is updated and "task-clips-updated" sent.
  std::function<std::expected<void, common::Error>(const PartialAnalysis& partial, uint64_t clip_count)> clips_ready;
};

// The analysis behind the task run. An error of kind cancelled (message "cancelled") means it
// stopped for the task's cancellation. Called on the job thread; it may call the run's
// callbacks from other threads.
class TaskAnalyser {
 public:
  virtual ~TaskAnalyser() = default;
  virtual std::expected<AnalysisResult, common::Error> analyze(const AnalysisRun& run) = 0;
};

// The local language-model and speech servers as the task run uses them.
class LocalAiControl {
 public:
  virtual ~LocalAiControl() = default;
  // A hold that keeps the servers available until it is destroyed; the last one stops them.
  virtual std::expected<std::shared_ptr<void>, common::Error> acquire() = 0;
  // Starts and checks the language-model server (and the speech server when `local_speech`).
  virtual local_ai::runtime::LocalAiRuntimeVerification verify(const std::string& whisper_model, bool local_speech) = 0;
  // Stops both servers; errors are collected into one message.
  virtual std::expected<void, common::Error> stop_checked() = 0;
  void stop() { (void)stop_checked(); }
};

// Starts `body` on a plain detached thread; false when no thread could be made.
using ThreadStarter = std::function<bool(std::function<void()> body)>;
// The default starter (std::thread, detached).
bool start_detached_thread(std::function<void()> body);

struct TaskServices {
  std::shared_ptr<runtime::Runtime> rt;  // pause gate, cancel words, task scopes, media work lock
  std::shared_ptr<state::TaskStore> store;
  std::shared_ptr<runtime::TaskRuntime> running;  // the running set of job threads
  std::shared_ptr<project::PipelineQueue> queue;

  // A UI event to every window; failures are ignored.
  std::function<void(const std::string& event, const nlohmann::ordered_json& payload)> emit;
  std::shared_ptr<TaskAnalyser> analyser;
  // None: the local AI services are taken as ready and never stopped.
  std::shared_ptr<LocalAiControl> local_ai;
  // Prepares the local models of an analysis job in a local-AI mode (runs on the shared
  // asynchronous runtime). None: no job waits for models.
  std::function<std::expected<local_ai::models::PreparedModels, common::Error>(const project::PipelineJob& job)>
      prepare_models;
  ThreadStarter start_thread = start_detached_thread;

  // Told of each project's submission, stages, end and cancellation; none: nobody is told.
  std::shared_ptr<TaskLifeObserver> life;
  // The page's access token; none (or an error) means no token.
  std::function<std::expected<std::string, common::Error>()> access_token;
  // Makes the project's profanity list available in its work folder.
  std::function<std::expected<void, common::Error>(const state::AppConfig&, const std::filesystem::path&)>
      sync_profanity_list;
  // The uncertain game-recognition samples of a project (frames uploaded, or an error).
  std::function<std::expected<uint64_t, common::Error>(const state::AppConfig&, const std::string& task_id,
                                                       const std::filesystem::path& work_dir,
                                                       const std::optional<std::string>& token)>
      upload_recognition_review;
  // After a completed run: the deferred clip renders, the renders of its highlights when the
  // project renders them by itself (`autoRender`), and the cover prewarm of the project.
  std::function<void(const state::ClipTask&)> enqueue_deferred_clip_renders;
  std::function<void(const state::ClipTask&)> render_highlights_automatically;
  std::function<void(const state::ClipTask&)> prewarm_project_cover;
  // Renders of a project: running (clip renders, promo renders, render workers), and removal
  // of their records before the project is deleted.
  std::function<bool(const std::string& task_id)> project_renders_active;
  std::function<std::expected<void, common::Error>(const std::string& task_id)> remove_project_renders;
  // The start of a deletion: the project's waiting clip renders are dropped and none of its
  // clips starts while the returned hold lives (remove_project_renders ends it for good).
  std::function<std::shared_ptr<void>(const std::string& task_id)> hold_project_renders;
  // Pending automatic-analysis hand-offs of URL imports: validation of an attempt and removal.
  std::function<std::expected<void, common::Error>(const std::string& task_id, const std::string& attempt)>
      validate_import_handoff;
  std::function<bool(const std::string& task_id)> clear_import_handoff;
  // A URL import of the project runs (deletion stops it and waits for its end).
  std::function<bool(const std::string& task_id)> import_active;
  // Adds one local file to the page's asset scope (the start and copy commands).
  std::function<std::expected<void, common::Error>(const std::filesystem::path&)> allow_asset;

  // Where the project's work writes its lines: the runtime's log (the empty sink, which writes
  // to the installed session, without a runtime).
  common::log::LogSink log() const;
};

}  // namespace project
