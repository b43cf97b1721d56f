#include "pipeline/analysis/analysis_run.hpp"

#include "common/files/file_identity.hpp"

namespace pipeline::analysis {

namespace {

constexpr double kMaxWindowSeconds = 84.0;
constexpr double kMergeGapSeconds = 12.0;
constexpr uint64_t kMaxMembers = 2;

}  // namespace

std::expected<bool, common::Error> AnalysisRun::refresh_contract(
    const fs::path& path, const json& contract, std::expected<void, common::Error> (*clean)(const fs::path&)) {
  if (stored_contract_matches(path, contract)) return false;
  if (auto r = clean(path.parent_path()); !r) return std::unexpected(r.error());
  if (auto r = pipeline::graph::write_json_artifact(path, contract); !r) return std::unexpected(r.error());
  return true;
}

std::expected<void, common::Error> AnalysisRun::write_contracts() {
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

void AnalysisRun::fill_parameters(const ContractSettings& s) {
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

local_ai::runtime::ModelWindowPolicy AnalysisRun::local_window() const {
  if (services_.window_policy) return services_.window_policy(local_ai::runtime::kLocalLlmModel);
  return local_ai::runtime::model_window_policy(local_ai::runtime::kLocalLlmModel);
}

}  // namespace pipeline::analysis
