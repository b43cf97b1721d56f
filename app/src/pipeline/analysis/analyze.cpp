#include "pipeline/analysis/analyze.hpp"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <system_error>

#include "common/files/file_identity.hpp"
#include "common/files/quiet_files.hpp"
#include "common/text/utf8.hpp"
#include "media/caption_selection.hpp"
#include "perception/classifier_sync/game_classifier_release.hpp"
#include "perception/game_identity/game_identity_worker.hpp"
#include "perception/game_scene/game_scene_model.hpp"
#include "pipeline/documents/artifacts.hpp"
#include "pipeline/analysis/analysis_run.hpp"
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

// ---- progress ----

double AnalysisProgress::report(const std::string& label, double fraction) {
  std::function<void(const std::string&, double)> sink;
  double value = 0;
  {
    std::lock_guard lock(mutex_);
    if (!std::isnan(fraction)) {
      const double f = std::clamp(fraction, 0.0, 1.0);
      const double mapped = aggregate_ ? 0.75 + 0.24 * f : 0.75 * f;
      highest_ = std::max(highest_, mapped);
    }
    value = highest_;
    sink = sink_;
  }
  if (sink) sink(label, value);
  return value;
}

void AnalysisProgress::begin_aggregate_phase() {
  std::lock_guard lock(mutex_);
  aggregate_ = true;
}

double AnalysisProgress::highest() const {
  std::lock_guard lock(mutex_);
  return highest_;
}

namespace {

constexpr const char* kAnalysisStore = "node-pipeline.sqlite3";
constexpr const char* kClipProductionStore = "clip-production.sqlite3";
constexpr const char* kOlderStore = "smart-clip.sqlite3";

// Both runs of a project; both resume a completed run unless a fresh one is requested.
std::expected<std::pair<pipeline::graph::GraphRunner, pipeline::graph::GraphRunner>, common::Error> start_analysis_runs(
    const fs::path& work_dir, const std::string& task_id, const PreparedAnalysis& prepared,
    const pipeline::graph::NodeRegistry& registry, pipeline::graph::RunStart start) {
  const pipeline::graph::StartOptions options{.run = start, .completed = pipeline::graph::CompletedRuns::Resume};
  auto analysis = pipeline::graph::GraphRunner::start(work_dir / kAnalysisStore,
                                                      pipeline::graphs::build(prepared.kind, prepared.parameters),
                                                      registry, task_id, options);
  if (!analysis) return std::unexpected(analysis.error());
  auto production = pipeline::graph::GraphRunner::start(
      work_dir / kClipProductionStore, pipeline::graphs::build_clip_production(prepared.kind, prepared.parameters),
      registry, task_id, options);
  if (!production) return std::unexpected(production.error());
  return std::pair{std::move(*analysis), std::move(*production)};
}
}  // namespace

AnalysisRun::AnalysisRun(const AnalysisInputs& in, const AnalysisServices& services, const AnalysisCallbacks& callbacks)
    : in_(in), services_(services), callbacks_(callbacks), files_(in.work_dir), progress_(callbacks.progress) {
  node_.work_dir = in.work_dir;
  node_.is_cancelled = [this] { return cancelled(); };
  node_.pause_gate = services.pause;
  node_.progress_sink = [this](const std::string& label, double fraction) -> std::expected<void, common::Error> {
    progress_.report(label, fraction);
    return {};
  };
  if (services.workers) {
    own_scene_launcher_.emplace(
        perception::game_scene::WorkerLauncher{.workers = *services.workers, .onnx = services.onnx});
    own_identity_launcher_.emplace(
        perception::game_identity::IdentityLauncher{{.workers = *services.workers, .onnx = services.onnx}});
  }
  scene_launcher_ =
      services.scene_launcher ? services.scene_launcher : (own_scene_launcher_ ? &*own_scene_launcher_ : nullptr);
  identity_launcher_ = services.identity_launcher ? services.identity_launcher
                                                  : (own_identity_launcher_ ? &*own_identity_launcher_ : nullptr);
}

std::expected<PreparedAnalysis, common::Error> AnalysisRun::execute() {
  using Step = std::expected<void, common::Error> (AnalysisRun::*)();
  static constexpr Step kSteps[] = {
      &AnalysisRun::read_preferences,
      &AnalysisRun::check_source,
      &AnalysisRun::invalidate_earlier_work,
      &AnalysisRun::choose_classifier_release,
      &AnalysisRun::choose_scene_model,
      &AnalysisRun::write_contracts,
      &AnalysisRun::start_runs,
      &AnalysisRun::sync_resources,
      &AnalysisRun::extract_audio,
      &AnalysisRun::write_empty_transcript,
      &AnalysisRun::extract_frames,
      &AnalysisRun::segment_sessions,
      &AnalysisRun::prepare_speech,
  };
  if (cancelled()) return std::unexpected(common::Error::cancelled());
  for (Step step : kSteps)
    if (auto r = (this->*step)(); !r) return std::unexpected(r.error());
  return out_;
}

std::expected<void, common::Error> AnalysisRun::read_preferences() {
  const auto& prefs = in_.preferences;
  out_.kind = pipeline::graphs::kind_for_analysis_mode(prefs.analysisMode);
  language_ = speech::normalize_asr_language(prefs.sourceLanguage);
  out_.preferred_clip_duration_sec = pipeline::documents::preferred_clip_duration_sec(prefs.clipLength);
  const std::string_view raw = common::text::trim_white_space(prefs.sourceLanguage);
  if (!language_ && !raw.empty() && raw != "auto")
    services_.log.log_event("warn", "local-analysis",
                            "ASR language preference is not a supported language; the spoken language is detected "
                            "instead preference=" +
                                prefs.sourceLanguage);
  services_.log.log_event(
      "info", "local-analysis",
      "ASR language preference=" + prefs.sourceLanguage + " request_language=" + language_.value_or("auto"));
  if (!common::text::is_valid_utf8_path(in_.source_video) || !common::text::is_valid_utf8_path(in_.work_dir))
    return std::unexpected(common::Error::invalid_input("The source video or work folder path is not valid UTF-8"));
  std::error_code ec;
  fs::create_directories(in_.work_dir, ec);
  if (ec) return std::unexpected(failed(ec.message()));
  return {};
}

std::expected<void, common::Error> AnalysisRun::check_source() {
  auto duration = pipeline::analysis::check_source_video(in_.source_video, in_.work_dir);
  if (!duration) return std::unexpected(std::move(duration.error()));
  probed_duration_sec_ = *duration;
  return {};
}

std::expected<void, common::Error> AnalysisRun::invalidate_earlier_work() {
  reanalyze_ = in_.reanalyze || pipeline::documents::reanalysis_requested(in_.work_dir);
  const bool clean =
      is_file(in_.work_dir / kAnalysisStore) ? reanalyze_ : (reanalyze_ || is_file(in_.work_dir / kOlderStore));
  if (!clean) return {};
  if (auto r = pipeline::documents::clean_generated_artifacts(in_.work_dir); !r) return std::unexpected(r.error());
  std::error_code ec;
  if (is_file(in_.work_dir / pipeline::documents::kReanalyzeMarker))
    fs::remove(in_.work_dir / pipeline::documents::kReanalyzeMarker, ec);
  if (ec) return std::unexpected(failed(ec.message()));
  return {};
}

std::expected<void, common::Error> AnalysisRun::choose_classifier_release() {
  const fs::path& data_dir = in_.runtime.data_dir;
  if (data_dir.empty()) return std::unexpected(failed("failed to resolve application data directory"));
  if (services_.classifier_store) {
    auto active = perception::classifier_sync::active(*services_.classifier_store, data_dir);
    if (active) {
      release_ = std::move(*active);
      return {};
    }
    release_failure_ = active.error().message();
  }
  if (auto cached = perception::classifier_sync::latest_valid_cached(data_dir)) {
    services_.log.log_event("warn", "game-classifier",
                            "active classifier unavailable; using cached release path=" + cached->string());
    release_ = std::move(*cached);
  }
  return {};
}

std::expected<void, common::Error> AnalysisRun::choose_scene_model() {
  if (release_) {
    auto package = perception::game_scene::load_package(*release_ / "models" / "game_scene");
    if (package) {
      model_ = perception::game_scene::downloaded(std::move(*package));
      out_.classifier_config = *release_ / "config";
      return {};
    }
    release_failure_ = package.error().message();
  }
  services_.log.log_event("warn", "game-classifier",
                          "using bundled generic classifier fallback error=" +
                              release_failure_.value_or("no cached classifier is available"));
  auto fallback = perception::classifier_sync::bundled_fallback_config(in_.runtime.data_dir);
  if (!fallback) return std::unexpected(fallback.error());
  out_.classifier_config = std::move(*fallback);
  return {};
}

std::expected<void, common::Error> AnalysisRun::start_runs() {
  auto registry = pipeline::nodes::registry();
  if (!registry) return std::unexpected(registry.error());
  const bool fresh = reanalyze_ || out_.input_contract_changed || out_.sampling_contract_changed;
  const auto start = fresh ? pipeline::graph::RunStart::Fresh : pipeline::graph::RunStart::ResumeLatest;
  auto analysis = start_analysis_runs(in_.work_dir, in_.task_id, out_, *registry, start);
  if (!analysis) return std::unexpected(analysis.error());
  auto& production = analysis->second;
  out_.analysis_run_id = analysis->first.graph_run_id();
  out_.clip_production_run_id = production.graph_run_id();
  runner_.emplace(std::move(analysis->first));
  production_.emplace(std::move(production));
  return {};
}

std::optional<std::string> AnalysisRun::speech_unavailable_reason() const {
  if (services_.speech_plugin) return std::nullopt;
  if (provider_mode(in_.config.recognitionMode) == ProviderMode::OrvaneCloud) {
    if (common::text::trim_white_space(in_.config.orvaneCloudAsrBaseUrl).empty())
      return "no speech address is configured";
    return std::nullopt;
  }
  if (!in_.runtime.local_ai || !services_.pause) return "no local speech server runtime";
  return in_.runtime.local_ai->whisper_unavailable(in_.config.whisperModel);
}

std::expected<std::shared_ptr<speech::AsrPlugin>, common::Error> AnalysisRun::speech_plugin() {
  if (services_.speech_plugin) return services_.speech_plugin;
  if (auto why = speech_unavailable_reason()) {
    out_.speech_unavailable = *why;
    return std::shared_ptr<speech::AsrPlugin>();
  }
  // Every answer is cleaned before captions or the language-model stages see it.
  return speech_plugin_for(
      in_.config,
      speech::SpeechContext{.pause = services_.pause, .sanitize = speech::sanitize_asr_payload, .onnx = services_.onnx},
      in_.runtime.local_ai);
}

std::expected<void, common::Error> AnalysisRun::prepare_speech() {
  auto plugin = speech_plugin();
  if (!plugin) return std::unexpected(plugin.error());
  if (!*plugin) {
    services_.log.log_event("warn", "asr-provider",
                            std::string(kSpeechUnavailable) + " reason=" + out_.speech_unavailable.value_or(""));
    progress_.report(kSpeechUnavailable, 0.0);
    return {};
  }
  speech::AsrPluginRegistry registry;
  registry.register_plugin(*plugin);
  const std::string id =
      provider_mode(in_.config.recognitionMode) == ProviderMode::OrvaneCloud ? "orvanecloud" : "local";
  auto resolved = registry.resolve(services_.speech_plugin ? services_.speech_plugin->id() : id);
  if (!resolved) return std::unexpected(resolved.error());
  auto provider = (*resolved)->prepare();
  if (!provider) return std::unexpected(provider.error());
  // The provider's session lasts for this call; transcription of the selected clips is
  // the clip stages' work.
  speech_session_ = std::make_unique<speech::AsrSession>(*provider);
  const auto caps = (*provider)->capabilities();
  services_.log.log_event("info", "asr-provider",
                          "selected provider=" + (*provider)->id() + " label=" + (*provider)->label() + " model=" +
                              (*provider)->model() + " word_timestamps=" + (caps.word_timestamps ? "true" : "false") +
                              " max_concurrency=" + std::to_string(caps.max_concurrency) +
                              " fingerprint=" + (*provider)->fingerprint().dump());
  out_.speech_provider = (*provider)->id();
  out_.speech_model = (*provider)->model();
  return {};
}

std::optional<fs::path> system_ffmpeg(std::string_view search_path) {
  if (search_path.empty()) return std::nullopt;
  std::string_view rest = search_path;
  while (true) {
    const size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      fs::path candidate = fs::path(dir) / "ffmpeg";
      std::error_code ec;
      if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

std::expected<void, common::Error> mark_runs_completed(const fs::path& work_dir, const std::string& task_id,
                                                       const PreparedAnalysis& prepared, std::string_view reason) {
  auto registry = pipeline::nodes::registry();
  if (!registry) return std::unexpected(registry.error());
  auto runs = start_analysis_runs(work_dir, task_id, prepared, *registry, pipeline::graph::RunStart::ResumeLatest);
  if (!runs) return std::unexpected(runs.error());
  if (runs->first.graph_run_id() != prepared.analysis_run_id ||
      runs->second.graph_run_id() != prepared.clip_production_run_id)
    return std::unexpected(
        common::Error::failed(std::string("The analysis runs were replaced while the candidates were prepared")));
  for (const pipeline::graph::GraphRunner* runner : {&runs->first, &runs->second}) {
    const auto& store = runner->store();
    for (const auto& binding : runner->graph().nodes) {
      // A sharded binding is finished by its completion shard.
      const std::string key =
          binding.completion_shard.empty() ? binding.id : binding.id + "/" + binding.completion_shard;
      if (!store.is_completed_for_input(key, prepared.input_fingerprint, {}))
        if (auto r = store.mark_skipped(key, prepared.input_fingerprint, reason); !r) return r;
    }
    if (auto r = store.mark_graph_completed(); !r) return r;
  }
  return {};
}

std::expected<PreparedAnalysis, common::Error> analyze(const AnalysisInputs& inputs, const AnalysisServices& services,
                                                       const AnalysisCallbacks& callbacks) {
  AnalysisRun run(inputs, services, callbacks);
  return run.execute();
}

std::expected<ClipProductionResult, common::Error> analyze_project(const AnalysisInputs& inputs,
                                                                   const AnalysisServices& services,
                                                                   const AnalysisCallbacks& callbacks) {
  AnalysisRun run(inputs, services, callbacks);
  return run.execute_with_clip_stages();
}

}  // namespace pipeline::analysis
