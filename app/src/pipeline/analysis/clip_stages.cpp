#include "pipeline/analysis/analysis_run.hpp"

namespace pipeline::analysis {

std::expected<ClipProductionResult, common::Error> AnalysisRun::execute_with_clip_stages() {
  if (auto prepared = execute(); !prepared) return std::unexpected(prepared.error());
  auto produced = produce_clips();
  if (produced) produced->speech_unavailable = out_.speech_unavailable;
  return produced;
}

pipeline::graph::ProgressSink AnalysisRun::progress_sink() {
  return [this](const std::string& label, double fraction) -> std::expected<void, common::Error> {
    progress_.report(label, fraction);
    return {};
  };
}

std::expected<void, common::Error> AnalysisRun::prepare_language_model() {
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

std::shared_ptr<local_ai::llm::LlmProvider> AnalysisRun::language_model() const {
  return language_model_ ? language_model_->provider() : nullptr;
}

ClipProductionExecutor AnalysisRun::production_executor() const {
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
      .project_tools = {.find_ffmpeg = services_.find_ffmpeg
                                           ? services_.find_ffmpeg
                                           : [path = services_.search_path] { return system_ffmpeg(path); },
                        .workers = services_.workers,
                        .choose_preset = media::select_preset}};
}

pipeline::clip_finding::LocalSmartClipInputs AnalysisRun::clip_finding_inputs(const ClipProductionExecutor& executor) {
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

std::expected<void, common::Error> AnalysisRun::run_priority(
    const ClipProductionExecutor& production, const std::shared_ptr<smart_clip::llm::LlmRequestServices>& requests,
    const smart_clip::highlights::LocalSmartClipOutput& snapshot, const pipeline::graph::ProgressSink& progress) {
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

std::expected<ClipProductionResult, common::Error> AnalysisRun::produce_clips() {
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

}  // namespace pipeline::analysis
