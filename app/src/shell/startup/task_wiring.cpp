#include "shell/startup/task_wiring.hpp"

#include <nlohmann/json.hpp>

#include "common/json/json_reader.hpp"
#include "common/files/paths.hpp"
#include "local_ai/runtime/local_ai_runtime.hpp"
#include "local_ai/models/model_preparation.hpp"
#include "pipeline/analysis/analyze.hpp"
#include "project/task_progress.hpp"
#include "project/task_services.hpp"
#include "render/render_execution.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_runner.hpp"
#include "service/access_token_bridge.hpp"
#include "service/game_recognition_review.hpp"
#include "service/profanity_sync.hpp"
#include "service/telemetry.hpp"
#include "shell/startup/app_startup.hpp"
#include "smart_clip/llm/llm_context.hpp"

namespace shell::startup {

namespace fs = std::filesystem;
using local_ai::runtime::LocalAiRuntime;

namespace {

using Weak = std::weak_ptr<desktop::Backend>;

local_ai::runtime::LocalAiBackendPreference preference(const state::TaskStore& store) {
  return local_ai::runtime::configured_backend_preference(&store);
}

// The supervisor as a graph run's nodes use it.
class RunLocalAi final : public pipeline::graph::LocalAiRuntimeService {
 public:
  RunLocalAi(std::shared_ptr<LocalAiRuntime> ai, std::shared_ptr<state::TaskStore> store)
      : ai_(std::move(ai)), store_(std::move(store)) {}
  std::expected<std::string, common::Error> ensure_llama() override {
    return ai_->ensure_llama_with_preference(preference(*store_));
  }
  std::optional<uint64_t> llama_context_tokens() override { return ai_->llama_context_tokens(); }
  void stop_llama() override { ai_->stop_llama(); }
  std::expected<std::string, common::Error> ensure_whisper(const std::string& model) override {
    return ai_->ensure_whisper_with_preference(model, preference(*store_));
  }
  bool whisper_can_fallback() override { return ai_->whisper_can_fallback(); }
  std::expected<std::string, common::Error> restart_whisper_with_fallback(const std::string& model) override {
    return ai_->restart_whisper_with_fallback(model);
  }
  void stop_whisper() override { ai_->stop_whisper(); }
  std::optional<std::string> whisper_unavailable(const std::string& model) override {
    if (auto why = ai_->whisper_unavailable(model)) return why->message();
    return std::nullopt;
  }

 private:
  std::shared_ptr<LocalAiRuntime> ai_;
  std::shared_ptr<state::TaskStore> store_;
};

// The supervisor as the task run uses it.
class TaskLocalAi final : public project::LocalAiControl {
 public:
  TaskLocalAi(std::shared_ptr<LocalAiRuntime> ai, std::shared_ptr<state::TaskStore> store)
      : ai_(std::move(ai)), store_(std::move(store)) {}
  std::expected<std::shared_ptr<void>, common::Error> acquire() override {
    auto lease = ai_->acquire();
    if (!lease) return std::unexpected(lease.error());
    return std::static_pointer_cast<void>(std::make_shared<local_ai::runtime::LocalAiRuntimeLease>(std::move(*lease)));
  }
  local_ai::runtime::LocalAiRuntimeVerification verify(const std::string& whisper_model, bool local_model) override {
    return ai_->verify_services_with_preference(whisper_model, local_model, preference(*store_));
  }
  std::expected<void, common::Error> stop_checked() override { return ai_->stop_checked(); }

 private:
  std::shared_ptr<LocalAiRuntime> ai_;
  std::shared_ptr<state::TaskStore> store_;
};

// The usage telemetry as the observer of every project's life: each event is the lifecycle
// report of the same name, sent on the telemetry's own threads.
class TaskTelemetry final : public project::TaskLifeObserver {
 public:
  explicit TaskTelemetry(std::shared_ptr<service::Telemetry> telemetry) : telemetry_(std::move(telemetry)) {}
  void submitted(const state::AppConfig& settings, const state::ClipTask& task,
                 const std::optional<std::string>& access_token) override {
    telemetry_->report_task_analysis_submitted(settings, task, access_token);
  }
  void stage(const state::AppConfig& settings, const state::ClipTask& task, std::string_view stage,
             const std::optional<std::string>& status, const std::optional<std::string>& access_token) override {
    telemetry_->report_task_stage(settings, task, stage, status, access_token);
  }
  void finished(const state::AppConfig& settings, const state::ClipTask& task, bool succeeded,
                const std::optional<std::string>& access_token) override {
    telemetry_->report_task_finished(settings, task, succeeded, access_token);
  }
  void cancelled(const state::AppConfig& settings, const state::ClipTask& task,
                 const std::optional<std::string>& access_token) override {
    telemetry_->report_task_cancelled(settings, task, access_token);
  }

 private:
  std::shared_ptr<service::Telemetry> telemetry_;
};

// The on-device analysis of a project through its clip production: the priority pass's first
// clips go to the run's clips-ready callback, the aggregate pass's documents are the result.
class LocalAnalyser final : public project::TaskAnalyser {
 public:
  LocalAnalyser(std::shared_ptr<runtime::Runtime> rt, fs::path data_dir,
                std::shared_ptr<pipeline::graph::LocalAiRuntimeService> local_ai,
                std::shared_ptr<smart_clip::llm::LlmRequestServices> llm_requests,
                std::shared_ptr<const local_ai::resources::ResourceStore> classifier_store,
                std::shared_ptr<const perception::face_detection::FaceDetector> face_detector)
      : rt_(std::move(rt)),
        data_dir_(std::move(data_dir)),
        local_ai_(std::move(local_ai)),
        llm_requests_(std::move(llm_requests)),
        classifier_store_(std::move(classifier_store)),
        face_detector_(std::move(face_detector)) {}

  std::expected<project::AnalysisResult, common::Error> analyze(const project::AnalysisRun& run) override {
    pipeline::analysis::AnalysisInputs in;
    in.runtime = {data_dir_, local_ai_};
    in.source_video = run.source_video;
    in.work_dir = run.work_dir;
    in.task_id = run.task_id;
    in.duration_sec = run.duration_sec;
    in.config = run.config;
    in.local_candidate_limit = run.local_candidate_limit;
    in.candidate_strategy = run.candidate_strategy;
    in.reanalyze = run.reanalyze;
    in.preferences = run.preferences;
    in.cancel.tasks = &rt_->cancels;
    in.cancel.native = &rt_->pause.native_cancel;
    pipeline::analysis::AnalysisServices services;
    services.classifier_store = classifier_store_.get();
    services.pause = &rt_->pause;
    services.llm_requests = llm_requests_;
    services.workers = &rt_->workers;
    services.find_ffmpeg = [rt = rt_] { return rt->ffmpeg.find_ffmpeg_executable(); };
    services.search_path = rt_->environment.search_path.value_or("");
    services.face_detector = face_detector_;
    services.onnx = {rt_->app_paths.resource, rt_->log_sink()};
    services.log = rt_->log_sink();
    pipeline::analysis::AnalysisCallbacks callbacks;
    callbacks.progress = [&run](const std::string& label, double fraction) { (void)run.report_stage(fraction, label); };
    callbacks.is_cancelled = run.is_cancelled;
    callbacks.publish_priority = [&run](const pipeline::graphs::ClipProductionResult& first,
                                        size_t count) -> std::expected<void, common::Error> {
      return run.clips_ready(partial_of(first), count);
    };
    auto produced = pipeline::analysis::analyze_project(in, services, callbacks);
    if (!produced) return std::unexpected(produced.error());
    project::AnalysisResult r;
    r.upstream_job_id = produced->execution_id;
    r.manifest_path = produced->manifest_path;
    r.highlight_script_path = produced->highlight_script_path;
    r.video_spec_path = produced->video_spec_path;
    r.status = produced->analysis_status;
    r.message = produced->reason;
    return r;
  }

 private:
  static project::PartialAnalysis partial_of(const pipeline::graphs::ClipProductionResult& result) {
    return {result.execution_id, result.manifest_path, result.highlight_script_path, result.video_spec_path};
  }

  std::shared_ptr<runtime::Runtime> rt_;
  fs::path data_dir_;
  std::shared_ptr<pipeline::graph::LocalAiRuntimeService> local_ai_;
  std::shared_ptr<smart_clip::llm::LlmRequestServices> llm_requests_;
  std::shared_ptr<const local_ai::resources::ResourceStore> classifier_store_;     // none: cached releases only
  std::shared_ptr<const perception::face_detection::FaceDetector> face_detector_;  // none: no face hints
};

void emit_to(const Weak& weak, const std::string& event, const nlohmann::ordered_json& payload) {
  if (auto app = weak.lock()) app->emit(event, payload);
}

}  // namespace

std::shared_ptr<project::TaskLifeObserver> make_task_telemetry(std::shared_ptr<service::Telemetry> telemetry) {
  if (!telemetry) return nullptr;
  return std::make_shared<TaskTelemetry>(std::move(telemetry));
}

std::shared_ptr<pipeline::graph::LocalAiRuntimeService> make_run_local_ai(
    std::shared_ptr<local_ai::runtime::LocalAiRuntime> ai, std::shared_ptr<state::TaskStore> store) {
  return std::make_shared<RunLocalAi>(std::move(ai), std::move(store));
}

std::shared_ptr<project::TaskAnalyser> make_local_analyser(
    std::shared_ptr<runtime::Runtime> rt, fs::path data_dir,
    std::shared_ptr<pipeline::graph::LocalAiRuntimeService> local_ai,
    std::shared_ptr<smart_clip::llm::LlmRequestServices> llm_requests,
    std::shared_ptr<const local_ai::resources::ResourceStore> classifier_store,
    std::shared_ptr<const perception::face_detection::FaceDetector> face_detector) {
  return std::make_shared<LocalAnalyser>(std::move(rt), std::move(data_dir), std::move(local_ai),
                                         std::move(llm_requests), std::move(classifier_store),
                                         std::move(face_detector));
}

std::shared_ptr<project::TaskServices> make_task_services(const desktop::AppHandle& app,
                                                          const shell::startup::AppObjects& objects) {
  auto s = std::make_shared<project::TaskServices>();
  s->rt = objects.rt;
  s->store = objects.store;
  s->running = objects.runtime;
  s->queue = objects.queue;
  const Weak weak = app;
  s->emit = [weak](const std::string& event, const nlohmann::ordered_json& payload) { emit_to(weak, event, payload); };
  s->allow_asset = [weak](const fs::path& file) -> std::expected<void, common::Error> {
    auto backend = weak.lock();
    if (!backend || !backend->services().scope)
      return std::unexpected(common::Error::failed("Cannot access asset scope"));
    backend->services().scope->allow_file(file);
    return {};
  };
  const fs::path data_dir = objects.rt->app_paths.data;
  if (objects.local_ai) {
    s->local_ai = std::make_shared<TaskLocalAi>(objects.local_ai, objects.store);
    s->analyser = make_local_analyser(objects.rt, data_dir, make_run_local_ai(objects.local_ai, objects.store),
                                      objects.llm_requests, objects.resources, objects.face_detector);
  }
  if (auto diagnostics = objects.diagnostics)
    s->upload_recognition_review =
        [diagnostics](const state::AppConfig& settings, const std::string& task_id, const fs::path& work_dir,
                      const std::optional<std::string>& token) -> std::expected<uint64_t, common::Error> {
      auto sent = service::upload_if_needed(*diagnostics, settings, task_id, work_dir, token);
      if (!sent) return std::unexpected(sent.error());
      return static_cast<uint64_t>(*sent);
    };
  if (auto downloads = objects.model_downloads) {
    s->prepare_models = [downloads](const project::PipelineJob& job) {
      return local_ai::models::prepare_task_models(*downloads,
                                                   {.whisper_model = job.config.whisperModel,
                                                    .recognition_mode = job.config.recognitionMode,
                                                    .proxy_mode = job.config.proxyMode,
                                                    .signals_only = project::analysis_from_signals(job.task)});
    };
  }
  s->life = make_task_telemetry(objects.telemetry);
  if (auto tokens = objects.tokens) {
    s->access_token = [tokens, weak]() -> std::expected<std::string, common::Error> {
      auto token = tokens->fetch_access_token(
          [weak](const std::string& event, const std::string& payload) -> std::expected<void, common::Error> {
            auto backend = weak.lock();
            if (!backend) return std::unexpected(common::Error::failed("the application has ended"));
            auto value = common::json::parse<nlohmann::ordered_json>(payload);
            if (!value) return std::unexpected(value.error());
            backend->emit(event, *value);
            return {};
          });
      if (!token) return std::unexpected(token.error());
      return std::move(*token);
    };
  }
  if (auto http = objects.http) {
    s->sync_profanity_list = [http, data_dir = objects.rt->app_paths.data, log = objects.rt->log_sink()](
                                 const state::AppConfig& config,
                                 const fs::path& work_dir) -> std::expected<void, common::Error> {
      auto synced = service::sync_profanity_list(*http, config, work_dir, {.data_dir = data_dir, .log = log});
      if (!synced) return std::unexpected(synced.error());
      return {};
    };
  }
  if (auto renders = objects.renders)
    s->project_renders_active = [renders](const std::string& id) { return renders->has_active_for(id); };
  return s;
}

}  // namespace shell::startup
