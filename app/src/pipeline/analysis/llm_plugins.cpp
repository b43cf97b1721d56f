#include "pipeline/analysis/llm_plugins.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "common/text/utf8.hpp"
#include "pipeline/analysis/input_contract.hpp"
#include "speech/asr.hpp"
#include "state/task_store.hpp"

namespace pipeline::analysis {

namespace {

using local_ai::llm::LlmCapabilities;
using local_ai::llm::LlmError;
using local_ai::llm::LlmProvider;
using local_ai::llm::LlmRequest;
using local_ai::llm::LlmResponse;

constexpr uint64_t kLocalContextTokens = 32768;
constexpr uint64_t kTokensPerImage = 512;
constexpr uint64_t kRequestTimeoutSeconds = 1800;

std::string without_trailing_slashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

}  // namespace

LocalLlmProvider::LocalLlmProvider(const runtime::PauseGate& gate, LlmCapabilities capabilities,
                                   std::shared_ptr<pipeline::graph::LocalAiRuntimeService> runtime)
    : gate_(gate), capabilities_(capabilities), runtime_(std::move(runtime)) {}

common::json::Value LocalLlmProvider::fingerprint() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["candidate_max_per_hour"] = capabilities_.candidate_max_per_hour;
  out["context_window_tokens"] = capabilities_.context_window_tokens;
  out["max_concurrency"] = capabilities_.max_concurrency;
  out["model"] = kLocalLlmModel;
  out["provider"] = "local";
  return common::json::Value(std::move(out));
}

std::expected<LlmResponse, LlmError> LocalLlmProvider::complete(const LlmRequest& request) const {
  if (!runtime_) return std::unexpected(LlmError{.message = kNoLocalLlmRuntime});
  // Asked on every request: a server stopped or restarted since is started again or found anew.
  auto address = runtime_->ensure_llama();
  if (!address) return std::unexpected(LlmError{.message = address.error().message()});
  const local_ai::llm::OpenAiCompatibleLlmProvider client(gate_, {.capabilities = capabilities_,
                                                                  .id = "local",
                                                                  .label = "Gemma",
                                                                  .base_url = without_trailing_slashes(*address),
                                                                  .model = kLocalLlmModel,
                                                                  .api_key = std::nullopt});
  return client.complete(request);
}

void LocalLlmProvider::shutdown() {
  if (runtime_) runtime_->stop_llama();
}

std::expected<std::shared_ptr<LlmProvider>, common::Error> LocalLlmPlugin::prepare() {
  if (!runtime_) return std::unexpected(common::Error::unavailable(kNoLocalLlmRuntime));
  // The address is not kept: the provider asks again on every completion.
  if (auto started = runtime_->ensure_llama(); !started)
    return std::unexpected(common::Error::failed(started.error().message()));
  const LlmCapabilities capabilities{
      .max_images_per_request = std::nullopt,
      .context_window_tokens = runtime_->llama_context_tokens().value_or(kLocalContextTokens),
      .max_concurrency = 1,
      .estimated_tokens_per_image = kTokensPerImage,
      .request_timeout_seconds = kRequestTimeoutSeconds,
      .candidate_max_per_hour = clamp_candidates_per_hour(candidate_max_per_hour_),
      .retry_count = 2,
      .supports_json_schema = true,
      .supports_thinking_control = true};
  return std::make_shared<LocalLlmProvider>(gate_, capabilities, runtime_);
}

std::expected<std::shared_ptr<LlmProvider>, common::Error> RemoteLlmPlugin::prepare() {
  if (common::text::trim_white_space(settings_.base_url).empty())
    return std::unexpected(common::Error::invalid_input(settings_.label + " endpoint is missing"));
  if (common::text::trim_white_space(settings_.api_key).empty())
    return std::unexpected(common::Error::invalid_input(settings_.label + " API key is missing"));
  return std::make_shared<local_ai::llm::OpenAiCompatibleLlmProvider>(
      gate_, local_ai::llm::OpenAiCompatibleConfig{.capabilities = settings_.capabilities,
                                                   .id = settings_.id,
                                                   .label = settings_.label,
                                                   .base_url = without_trailing_slashes(settings_.base_url),
                                                   .model = settings_.model,
                                                   .api_key = settings_.api_key});
}

std::expected<std::shared_ptr<RemoteLlmPlugin>, common::Error> remote_llm_plugin_for(const state::AppConfig& config,
                                                                                     const runtime::PauseGate& gate) {
  switch (provider_mode(config.recognitionMode)) {
    case ProviderMode::OrvaneCloud: {
      auto cloud = speech::orvane_cloud_llm_config(config.orvaneCloudLlmBaseUrl, config.orvaneCloudLlmApiKey,
                                           config.orvaneCloudLlmModel);
      if (!cloud) return std::unexpected(cloud.error());
      auto& [base_url, api_key, model] = *cloud;
      return std::make_shared<RemoteLlmPlugin>(
          gate, RemoteLlmPlugin::Settings{
                    .capabilities = {.max_images_per_request = 30,
                                     .context_window_tokens = clamp_context_tokens(config.orvaneCloudLlmContextTokens),
                                     .max_concurrency = 2,
                                     .estimated_tokens_per_image = kTokensPerImage,
                                     .request_timeout_seconds = config.orvaneCloudLlmTimeoutSeconds,
                                     .candidate_max_per_hour =
                                         clamp_candidates_per_hour(config.orvaneCloudCandidateMaxPerHour),
                                     .retry_count = config.orvaneCloudLlmRetryCount},
                    .id = "orvanecloud",
                    .label = "Orvane Cloud LLM",
                    .base_url = base_url,
                    .api_key = api_key,
                    .model = model});
    }
    case ProviderMode::Custom:
      return std::make_shared<RemoteLlmPlugin>(
          gate, RemoteLlmPlugin::Settings{
                    .capabilities = {.max_images_per_request = std::nullopt,
                                     .context_window_tokens = clamp_context_tokens(config.providerContextTokens),
                                     .max_concurrency = 1,
                                     .estimated_tokens_per_image = kTokensPerImage,
                                     .request_timeout_seconds = kRequestTimeoutSeconds,
                                     .candidate_max_per_hour = kCustomCandidatesPerHour,
                                     .retry_count = 2},
                    .id = "custom",
                    .label = "Custom LLM",
                    .base_url = without_trailing_slashes(common::text::trim_white_space(config.providerBaseUrl)),
                    .api_key = std::string(common::text::trim_white_space(config.providerApiKey)),
                    .model = std::string(common::text::trim_white_space(config.providerModel))});
    case ProviderMode::Local: break;
  }
  return std::shared_ptr<RemoteLlmPlugin>();
}

std::expected<local_ai::llm::LlmPluginRegistry, common::Error> language_model_plugins(
    const state::AppConfig& config, const runtime::PauseGate& gate,
    std::shared_ptr<pipeline::graph::LocalAiRuntimeService> runtime, uint64_t local_candidate_limit) {
  local_ai::llm::LlmPluginRegistry registry;
  registry.register_plugin(std::make_shared<LocalLlmPlugin>(gate, std::move(runtime), local_candidate_limit));
  auto remote = remote_llm_plugin_for(config, gate);
  if (!remote) return std::unexpected(remote.error());
  if (*remote) registry.register_plugin(*remote);
  return registry;
}

}  // namespace pipeline::analysis
