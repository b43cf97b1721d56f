#include "pipeline/analysis/analyze.hpp"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <system_error>

#include "common/files/file_identity.hpp"
#include "common/files/quiet_files.hpp"
#include "common/log/logger.hpp"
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
constexpr double kMaxWindowSeconds = 84.0;
constexpr double kMergeGapSeconds = 12.0;
constexpr uint64_t kMaxMembers = 2;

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

using common::files::is_file;

common::Error failed(std::string message) { return common::Error::failed(std::move(message)); }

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
  AnalysisRun(const AnalysisInputs& in, const AnalysisServices& services, const AnalysisCallbacks& callbacks)
      : in_(in), services_(services), callbacks_(callbacks), files_(in.work_dir), progress_(callbacks.progress) {
    node_.work_dir = in.work_dir;
    node_.is_cancelled = [this] { return cancelled(); };
    node_.pause_gate = services.pause;
    node_.progress_sink = [this](const std::string& label, double fraction) -> std::expected<void, common::Error> {
      progress_.report(label, fraction);
      return {};
    };
    if (services.workers) {
      own_scene_launcher_.emplace(perception::game_scene::WorkerLauncher{*services.workers});
      own_identity_launcher_.emplace(perception::game_identity::IdentityLauncher{{*services.workers}});
    }
    scene_launcher_ =
        services.scene_launcher ? services.scene_launcher : (own_scene_launcher_ ? &*own_scene_launcher_ : nullptr);
    identity_launcher_ = services.identity_launcher ? services.identity_launcher
                                                    : (own_identity_launcher_ ? &*own_identity_launcher_ : nullptr);
  }

  std::expected<ClipProductionResult, common::Error> execute_with_clip_stages() {
    if (auto prepared = execute(); !prepared) return std::unexpected(prepared.error());
    auto produced = produce_clips();
    if (produced) produced->speech_unavailable = out_.speech_unavailable;
    return produced;
  }

  std::expected<PreparedAnalysis, common::Error> execute() {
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

 private:
  bool cancelled() const { return callbacks_.is_cancelled && callbacks_.is_cancelled(); }
  std::expected<void, common::Error> check_cancelled() const {
    if (cancelled()) return std::unexpected(common::Error::cancelled());
    return {};
  }

  // Graph kind, language code, preferred clip duration.
  std::expected<void, common::Error> read_preferences() {
    const auto& prefs = in_.preferences;
    out_.kind = pipeline::graphs::kind_for_analysis_mode(prefs.analysisMode);
    language_ = speech::normalize_asr_language(prefs.sourceLanguage);
    out_.preferred_clip_duration_sec = pipeline::documents::preferred_clip_duration_sec(prefs.clipLength);
    const std::string_view raw = common::text::trim_white_space(prefs.sourceLanguage);
    if (!language_ && !raw.empty() && raw != "auto")
      common::log::log_event("warn", "local-analysis",
                             "ASR language preference is not a supported language; the spoken language is detected "
                             "instead preference=" +
                                 prefs.sourceLanguage);
    common::log::log_event(
        "info", "local-analysis",
        "ASR language preference=" + prefs.sourceLanguage + " request_language=" + language_.value_or("auto"));
    if (!common::text::is_valid_utf8_path(in_.source_video) || !common::text::is_valid_utf8_path(in_.work_dir))
      return std::unexpected(common::Error::invalid_input("The source video or work folder path is not valid UTF-8"));
    std::error_code ec;
    fs::create_directories(in_.work_dir, ec);
    if (ec) return std::unexpected(failed(ec.message()));
    return {};
  }

  // A damaged or degenerate source fails here, before any work.
  std::expected<void, common::Error> check_source() {
    auto duration = pipeline::analysis::check_source_video(in_.source_video, in_.work_dir);
    if (!duration) return std::unexpected(std::move(duration.error()));
    probed_duration_sec_ = *duration;
    return {};
  }

  std::expected<void, common::Error> invalidate_earlier_work() {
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

  // The release the analysis works with: the installed one, else the newest valid cached
  // one (said in the log); why none was taken is kept for the fallback's log line.
  std::expected<void, common::Error> choose_classifier_release() {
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
      common::log::log_event("warn", "game-classifier",
                             "active classifier unavailable; using cached release path=" + cached->string());
      release_ = std::move(*cached);
    }
    return {};
  }

  // The release's scene model and configuration. Without a release, or when its scene model
  // does not load, the program has no scene model of its own (every recording is one gameplay
  // session) and takes the empty fallback configuration.
  std::expected<void, common::Error> choose_scene_model() {
    if (release_) {
      auto package = perception::game_scene::load_package(*release_ / "models" / "game_scene");
      if (package) {
        model_ = perception::game_scene::downloaded(std::move(*package));
        out_.classifier_config = *release_ / "config";
        return {};
      }
      release_failure_ = package.error().message();
    }
    common::log::log_event("warn", "game-classifier",
                           "using bundled generic classifier fallback error=" +
                               release_failure_.value_or("no cached classifier is available"));
    auto fallback = perception::classifier_sync::bundled_fallback_config(in_.runtime.data_dir);
    if (!fallback) return std::unexpected(fallback.error());
    out_.classifier_config = std::move(*fallback);
    return {};
  }

  // Whether the stored contract differed; then what it governs is cleaned first and the new
  // one written, so that a failure leaves the old (or none) to be compared again.
  static std::expected<bool, common::Error> refresh_contract(
      const fs::path& path, const json& contract, std::expected<void, common::Error> (*clean)(const fs::path&)) {
    if (stored_contract_matches(path, contract)) return false;
    if (auto r = clean(path.parent_path()); !r) return std::unexpected(r.error());
    if (auto r = pipeline::graph::write_json_artifact(path, contract); !r) return std::unexpected(r.error());
    return true;
  }

  std::expected<void, common::Error> write_contracts() {
    const auto& c = in_.config;
    ContractSettings s{.source_path = in_.source_video,
                       .whisper_model = c.whisperModel,
                       .recognition_mode = c.recognitionMode,
                       .provider_base_url = c.providerBaseUrl,
                       .provider_model = c.providerModel,
                       .provider_context_tokens = c.providerContextTokens,
                       .cloud_llm_base_url = c.orvaneCloudLlmBaseUrl,
                       .cloud_llm_api_key = c.orvaneCloudLlmApiKey,
                       .cloud_llm_model = c.orvaneCloudLlmModel,
                       .cloud_llm_context_tokens = c.orvaneCloudLlmContextTokens,
                       .cloud_asr_base_url = c.orvaneCloudAsrBaseUrl,
                       .cloud_asr_api_key = c.orvaneCloudAsrApiKey,
                       .cloud_asr_model = c.orvaneCloudAsrModel,
                       .asr_language = language_,
                       .target_clip_duration_sec = out_.preferred_clip_duration_sec,
                       .duration_sec = in_.duration_sec,
                       .local_candidate_limit = in_.local_candidate_limit,
                       .cloud_candidate_max_per_hour = c.orvaneCloudCandidateMaxPerHour,
                       .candidate_strategy = in_.candidate_strategy,
                       .analysis_mode = in_.preferences.analysisMode.text(),
                       .classifier_config = out_.classifier_config,
                       .session_model = model_ ? json(model_->identity()) : json(nullptr)};
    auto contract = pipeline_input_contract(s);
    if (!contract) return std::unexpected(contract.error());
    auto input_changed = refresh_contract(files_.contract, *contract, pipeline::documents::clean_generated_artifacts);
    if (!input_changed) return std::unexpected(input_changed.error());
    out_.input_contract_changed = *input_changed;
    auto sampling_changed =
        refresh_contract(files_.sampling, sampling_contract(), pipeline::documents::clean_sampling_dependent_artifacts);
    if (!sampling_changed) return std::unexpected(sampling_changed.error());
    out_.sampling_contract_changed = *sampling_changed;
    out_.input_fingerprint = pipeline::graph::artifact_fingerprint(*contract);
    // The recording its highlights are cut from, kept after the intermediates are cleaned up.
    auto identity = common::files::identity_of(in_.source_video);
    if (!identity) return std::unexpected(identity.error());
    if (auto recorded = common::files::record_analysed_recording(in_.work_dir, *identity); !recorded)
      return std::unexpected(recorded.error());
    fill_parameters(s);
    return {};
  }

  void fill_parameters(const ContractSettings& s) {
    const auto& c = in_.config;
    uint64_t context = kMinContextTokens;
    uint64_t concurrency = 1;
    switch (provider_mode(c.recognitionMode)) {
      case ProviderMode::Custom: context = clamp_context_tokens(c.providerContextTokens); break;
      case ProviderMode::OrvaneCloud:
        context = clamp_context_tokens(c.orvaneCloudLlmContextTokens);
        concurrency = 2;
        break;
      case ProviderMode::Local: context = clamp_context_tokens(local_window().context_tokens); break;
    }
    auto& p = out_.parameters;
    p.preferences = common::json::Value(nlohmann::ordered_json(state::preferences_to_value(in_.preferences)));
    p.candidate_strategy = in_.candidate_strategy;
    p.asr_language = language_;
    p.candidate_max_per_hour = candidates_per_hour(s);
    p.vision_frame_budget = context * 15 / 32768;
    p.candidate_window_seconds = 2.0 * static_cast<double>(p.vision_frame_budget);
    // Without a language model (the candidate modes) no request is sized by its window, and the
    // local window follows the memory free at this moment: the scan window and the frame
    // evidence keep their fixed defaults, so that one video gives the same clips on every run.
    if (candidate_mode()) {
      p.vision_frame_budget = smart_clip::kVisionFrameBudget.fallback;
      p.candidate_window_seconds = smart_clip::kCandidateWindowSeconds.fallback;
    }
    p.max_window_seconds = kMaxWindowSeconds;
    p.merge_gap_seconds = kMergeGapSeconds;
    p.max_members = kMaxMembers;
    p.max_concurrency = concurrency;
    p.enable_hardware_decode = c.enableHardwareDecode;
  }

  // The local model's planning window, as this machine allows it.
  local_ai::runtime::ModelWindowPolicy local_window() const {
    if (services_.window_policy) return services_.window_policy(local_ai::runtime::kLocalLlmModel);
    return local_ai::runtime::model_window_policy(local_ai::runtime::kLocalLlmModel);
  }

  std::expected<void, common::Error> start_runs() {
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

  bool completed(std::string_view node, const std::vector<fs::path>& outputs) const {
    return runner_->store().is_completed_for_input(node, out_.input_fingerprint, outputs);
  }

  template <class Kind, class Services>
  std::expected<void, common::Error> run_node(std::string_view node, const Kind& kind, Services& services) {
    auto result = runner_->execute_node(node, out_.input_fingerprint, kind, services);
    if (!result) return std::unexpected(result.error());
    last_metadata_ = result->metadata;
    return {};
  }

  std::expected<void, common::Error> sync_resources() {
    if (completed("resources.sync", {files_.contract})) return {};
    pipeline::nodes::ResourcesSyncServices services{{node_}, files_.contract};
    return run_node("resources.sync", pipeline::nodes::ResourcesSyncNode{}, services);
  }

  // The cached availability answer, when the extracted audio still confirms it.
  std::optional<bool> cached_has_audio() const {
    auto availability = pipeline::documents::read_json(files_.availability);
    if (!availability || !availability->is_object()) return std::nullopt;
    auto it = availability->find("has_audio");
    if (it == availability->end() || !it->is_boolean()) return std::nullopt;
    const bool has_audio = it->get<bool>();
    if (has_audio ? pipeline::nodes::usable_audio_file(files_.audio) : is_file(files_.audio)) return has_audio;
    return std::nullopt;
  }

  std::expected<void, common::Error> extract_audio() {
    if (auto cached = cached_has_audio()) {
      out_.has_audio = *cached;
      // Already recorded for this input: nothing to adopt again.
      if (completed("media.audio_extract", {files_.audio, files_.availability})) return {};
      if (auto r = runner_->store().adopt_completed("media.audio_extract", out_.input_fingerprint,
                                                    {files_.audio, files_.availability});
          !r)
        return std::unexpected(r.error());
      return {};
    }
    pipeline::nodes::MediaAudioExtractServices services{
        {node_}, in_.source_video, files_.audio, files_.availability, in_.cancel};
    if (auto r = run_node("media.audio_extract", pipeline::nodes::MediaAudioExtractNode{}, services); !r) return r;
    const auto& meta = last_metadata_.get();
    auto it = meta.find("hasAudio");
    out_.has_audio =
        it != meta.end() && it->is_boolean() ? it->get<bool>() : pipeline::nodes::usable_audio_file(files_.audio);
    return check_cancelled();
  }

  std::expected<void, common::Error> write_empty_transcript() {
    const json asr{{"asr_scope", "selected_clips_only"}, {"segments", json::array()}, {"text", ""}};
    if (auto r = pipeline::graph::write_json_artifact(files_.asr, asr); !r) return std::unexpected(r.error());
    // The caller's figure, else the probe's: a source without audio has no WAV to measure, and
    // a duration of the 1 s floor would leave its sessions, and so its candidates, empty.
    double duration = std::isfinite(in_.duration_sec) && in_.duration_sec > 0 ? in_.duration_sec : probed_duration_sec_;
    if (auto wav = speech::wav_duration_sec(files_.audio); wav && std::isfinite(*wav) && *wav > 0)
      duration = std::max(duration, *wav);
    out_.duration_sec = std::max(duration, 1.0);
    return check_cancelled();
  }

  std::expected<void, common::Error> extract_frames() {
    const std::vector<fs::path> outputs{files_.preprocess, files_.frames_dir};
    if (completed("media.frame_extract", outputs)) {
      if (auto frames = pipeline::nodes::load_cached_preprocessed_frames(files_.preprocess)) {
        out_.frames = std::move(*frames);
        out_.vision_frames = pipeline::nodes::sample_vision_frames(out_.frames);
        return {};
      }
      std::error_code ec;
      if (is_file(files_.preprocess)) fs::remove(files_.preprocess, ec);
      if (fs::is_directory(files_.frames_dir, ec)) fs::remove_all(files_.frames_dir, ec);
      if (ec) return std::unexpected(failed(ec.message()));
    }
    if (auto r = pipeline::documents::clean_downstream_analysis_artifacts(in_.work_dir); !r)
      return std::unexpected(r.error());
    pipeline::nodes::MediaFrameExtractServices services{{node_},           in_.source_video, files_.frames_dir,
                                                        files_.preprocess, files_.audio,     files_.asr,
                                                        in_.cancel,        out_.duration_sec};
    if (auto r = run_node("media.frame_extract", pipeline::nodes::MediaFrameExtractNode{}, services); !r) return r;
    auto frames = pipeline::nodes::load_preprocessed_frames(files_.preprocess);
    if (!frames) return std::unexpected(failed("Frame extraction node produced invalid output"));
    out_.frames = std::move(*frames);
    out_.vision_frames = pipeline::nodes::sample_vision_frames(out_.frames);
    return {};
  }

  static std::optional<perception::game_scene::GameSceneOutput> parse_scenes(const json& value) {
    auto parsed = perception::game_scene::read_output(value);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
  }

  std::expected<void, common::Error> segment_sessions() {
    if (auto stored = runner_->store().load_completed_json("session.segment", out_.input_fingerprint, files_.scenes)) {
      if (auto scenes = parse_scenes(json(*stored))) {
        out_.scenes = std::move(*scenes);
        return check_cancelled();
      }
    }
    pipeline::nodes::SessionSegmentServices services{
        {node_}, {}, model_ ? &*model_ : nullptr, files_.scenes, out_.duration_sec, scene_launcher_};
    // All analysis frames, not the vision sample: the classifier looks at every third frame it
    // is given and a session needs three gameplay frames in 15 s, which the sample (one frame
    // in six) never holds.
    for (const auto& f : out_.frames) services.frames.push_back({f.time_sec, f.path});
    if (auto r = run_node("session.segment", pipeline::nodes::SessionSegmentNode{}, services); !r) return r;
    auto document = pipeline::documents::read_json(files_.scenes);
    auto scenes = document ? parse_scenes(*document) : std::nullopt;
    if (!scenes) return std::unexpected(failed("Session segmentation node produced invalid output"));
    out_.scenes = std::move(*scenes);
    return check_cancelled();
  }

  // Why no speech provider can run here: the local mode without a speech server runtime, its
  // model or its server program, the remote mode without an address. None when one may.
  std::optional<std::string> speech_unavailable_reason() const {
    if (services_.speech_plugin) return std::nullopt;
    if (provider_mode(in_.config.recognitionMode) == ProviderMode::OrvaneCloud) {
      if (common::text::trim_white_space(in_.config.orvaneCloudAsrBaseUrl).empty())
        return "no speech address is configured";
      return std::nullopt;
    }
    if (!in_.runtime.local_ai || !services_.pause) return "no local speech server runtime";
    return in_.runtime.local_ai->whisper_unavailable(in_.config.whisperModel);
  }

  // The speech plugin of the mode, or none when no speech provider can run here.
  std::expected<std::shared_ptr<speech::AsrPlugin>, common::Error> speech_plugin() {
    if (services_.speech_plugin) return services_.speech_plugin;
    if (auto why = speech_unavailable_reason()) {
      out_.speech_unavailable = *why;
      return std::shared_ptr<speech::AsrPlugin>();
    }
    // Every answer is cleaned before captions or the language-model stages see it.
    return speech_plugin_for(in_.config,
                             speech::SpeechContext{.pause = services_.pause, .sanitize = speech::sanitize_asr_payload},
                             in_.runtime.local_ai);
  }

  std::expected<void, common::Error> prepare_speech() {
    auto plugin = speech_plugin();
    if (!plugin) return std::unexpected(plugin.error());
    if (!*plugin) {
      common::log::log_event("warn", "asr-provider",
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
    common::log::log_event("info", "asr-provider",
                           "selected provider=" + (*provider)->id() + " label=" + (*provider)->label() + " model=" +
                               (*provider)->model() + " word_timestamps=" + (caps.word_timestamps ? "true" : "false") +
                               " max_concurrency=" + std::to_string(caps.max_concurrency) +
                               " fingerprint=" + (*provider)->fingerprint().dump());
    out_.speech_provider = (*provider)->id();
    out_.speech_model = (*provider)->model();
    return {};
  }

  // The candidate modes find clips without the language model and produce no priority clips.
  bool candidate_mode() const { return out_.kind != pipeline::graphs::ClientPipelineKind::FullAnalysis; }

  pipeline::graph::ProgressSink progress_sink() {
    return [this](const std::string& label, double fraction) -> std::expected<void, common::Error> {
      progress_.report(label, fraction);
      return {};
    };
  }

  // The language-model provider of the mode, prepared for this call; none in the candidate modes.
  std::expected<void, common::Error> prepare_language_model() {
    if (candidate_mode()) return {};
    // The local plug-in always, the remote one of the mode beside it; an injected plug-in
    // replaces the one of its id.
    auto registry = language_model_plugins(in_.config, services_.pause ? *services_.pause : own_gate_,
                                           in_.runtime.local_ai, in_.local_candidate_limit);
    if (!registry) return std::unexpected(registry.error());
    if (services_.language_model_plugin) registry->register_plugin(services_.language_model_plugin);
    auto plugin = registry->resolve(in_.config.recognitionMode.text());
    if (!plugin) return std::unexpected(plugin.error());
    auto provider = (*plugin)->prepare();
    if (!provider) return std::unexpected(provider.error());
    language_model_ = std::make_unique<local_ai::llm::LlmSession>(*provider);
    return {};
  }

  std::shared_ptr<local_ai::llm::LlmProvider> language_model() const {
    return language_model_ ? language_model_->provider() : nullptr;
  }

  ClipProductionExecutor production_executor() const {
    return ClipProductionExecutor{
        .work_dir = in_.work_dir,
        .source_video = in_.source_video,
        .frames_index = files_.preprocess,
        .audio_path = files_.audio,
        .analysis_fingerprint = out_.input_fingerprint,
        .execution_id = out_.analysis_run_id,
        .speech_provider = speech_session_ ? speech_session_->provider() : nullptr,
        .language_model_provider = language_model(),
        .source_duration_sec = out_.duration_sec,
        .graph_run = *production_,
        .speaker_document = transcript_,
        .preferences = in_.preferences,
        .speech = speech_session_.get(),
        .language_model = language_model_.get(),
        .audio_available = out_.has_audio,
        .candidates_only_mode = in_.preferences.analysisMode == state::AnalysisKind::CandidatesOnly,
        .precision_tools = {.face_detector = services_.face_detector},
        .project_tools = {.find_ffmpeg = services_.find_ffmpeg ? services_.find_ffmpeg : system_ffmpeg,
                          .workers = services_.workers,
                          .choose_preset = media::select_preset}};
  }

  pipeline::clip_finding::LocalSmartClipInputs clip_finding_inputs(const ClipProductionExecutor& executor) {
    pipeline::clip_finding::LocalSmartClipInputs in;
    in.provider = language_model();
    // One set of request services for clip finding and the priority pass it runs.
    in.request_services =
        services_.llm_requests ? services_.llm_requests : std::make_shared<smart_clip::llm::LlmRequestServices>();
    in.candidate_max_per_hour = out_.parameters.candidate_max_per_hour;
    in.scenes = out_.scenes;
    in.source_path = in_.source_video;
    in.analysis_dir = in_.work_dir;
    in.duration_sec = out_.duration_sec;
    in.picture_duration_sec = probed_duration_sec_;
    in.target_clip_duration_sec = out_.preferred_clip_duration_sec;
    in.classifier_release = out_.classifier_config.string();
    in.identity_launcher = identity_launcher_;
    in.frames = out_.frames;
    in.sampled_frame_count = out_.vision_frames.size();
    in.frames_dir = files_.frames_dir;
    in.audio_path = files_.audio;
    in.transcript = transcript_;
    in.candidate_strategy = in_.candidate_strategy;
    in.candidate_only = candidate_mode();
    in.progress = progress_sink();
    in.is_cancelled = [this] { return cancelled(); };
    in.on_priority_output = [this, &executor, requests = in.request_services](
                                const smart_clip::highlights::LocalSmartClipOutput& snapshot,
                                const pipeline::graph::ProgressSink& progress) {
      return run_priority(executor, requests, snapshot, progress);
    };
    return in;
  }

  // Clip production's priority pass over the priority material of clip finding, its precision
  // requests under the request services of clip finding (the aggregate pass has services of
  // its own).
  std::expected<void, common::Error> run_priority(const ClipProductionExecutor& production,
                                                  const std::shared_ptr<smart_clip::llm::LlmRequestServices>& requests,
                                                  const smart_clip::highlights::LocalSmartClipOutput& snapshot,
                                                  const pipeline::graph::ProgressSink& progress) {
    ClipProductionExecutor executor = production;
    if (!executor.precision_tools.request_services) executor.precision_tools.request_services = requests;
    json material = snapshot.serialize();
    const auto publish =
        callbacks_.publish_priority
            ? callbacks_.publish_priority
            : pipeline::graphs::PriorityResultCallback(
                  [](const ClipProductionResult&, size_t) -> std::expected<void, common::Error> { return {}; });
    auto done = executor.run_priority_document(
        material, progress, [this] { return cancelled(); }, publish);
    if (!done) return std::unexpected(common::Error::failed(common::message_only(done.error())));
    priority_published_ = true;
    return {};
  }

  // Clip finding, the priority skip, the aggregate understanding and the aggregate clip
  // production (the steps after the providers are prepared).
  std::expected<ClipProductionResult, common::Error> produce_clips() {
    if (auto r = prepare_language_model(); !r) return std::unexpected(r.error());
    transcript_ = pipeline::documents::read_json(files_.asr).value_or(json::object());
    const ClipProductionExecutor executor = production_executor();
    auto found = pipeline::clip_finding::run(clip_finding_inputs(executor));
    if (!found) return std::unexpected(found.error());
    if (auto r = check_cancelled(); !r) return std::unexpected(r.error());
    if (!candidate_mode() && !priority_published_)
      if (auto r = executor.mark_priority_skipped(pipeline::graphs::kPrioritySkipReason); !r)
        return std::unexpected(r.error());
    const fs::path understanding = in_.work_dir / "single-clip-understanding.base.json";
    if (!completed("clip.understand.aggregate", {understanding})) {
      pipeline::nodes::ClipUnderstandServices services{{node_}, found->single_clip_understanding, understanding};
      if (auto r = run_node("clip.understand.aggregate", pipeline::nodes::ClipUnderstandNode{}, services); !r)
        return std::unexpected(r.error());
    }
    if (auto r = runner_->store().mark_graph_completed(); !r) return std::unexpected(r.error());
    progress_.begin_aggregate_phase();
    json output = found->serialize();
    auto result = executor.run_aggregate_document(output, progress_sink(), [this] { return cancelled(); });
    if (!result) return std::unexpected(result.error());
    return std::move(*result);
  }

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

}  // namespace

std::optional<fs::path> system_ffmpeg() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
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
