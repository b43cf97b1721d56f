#include "speech/speech_setup.hpp"

#include "speech/asr_providers.hpp"
#include "state/task_store.hpp"

namespace speech {

namespace {

// The cloud speech plug-in's id, the mode's own text.
constexpr const char* kCloudPlugin = "orvanecloud";

bool cloud_speech(const state::AppConfig& config) {
  return config.recognitionMode == state::RecognitionKind::OrvaneCloud;
}

}  // namespace

std::expected<std::shared_ptr<AsrPlugin>, common::Error> speech_plugin_for(
    const state::AppConfig& config, const SpeechContext& speech, std::shared_ptr<SpeechServerRuntime> runtime) {
  if (!cloud_speech(config)) {
    return std::make_shared<LocalAsrPlugin>(speech, config.whisperModel, std::move(runtime));
  }
  auto cloud =
      orvane_cloud_asr_config(config.orvaneCloudAsrBaseUrl, config.orvaneCloudAsrApiKey, config.orvaneCloudAsrModel);
  if (!cloud) return std::unexpected(cloud.error());
  auto& [base_url, api_key, model] = *cloud;
  return std::make_shared<RemoteAsrPlugin>(
      speech, RemoteAsrPlugin::Settings{.id = kCloudPlugin,
                                        .label = "Orvane Cloud ASR",
                                        .base_url = base_url,
                                        .api_key = api_key,
                                        .model = model,
                                        .capabilities = {.timeout_seconds = config.orvaneCloudAsrTimeoutSeconds,
                                                         .max_concurrency = 2,
                                                         .retry_count = config.orvaneCloudAsrRetryCount,
                                                         .word_timestamps = true}});
}

std::expected<std::unique_ptr<AsrSession>, common::Error> prepare_speech_session(
    const state::AppConfig& config, const SpeechContext& speech, std::shared_ptr<SpeechServerRuntime> runtime) {
  auto plugin = speech_plugin_for(config, speech, std::move(runtime));
  if (!plugin) return std::unexpected(plugin.error());
  AsrPluginRegistry registry;
  registry.register_plugin(*plugin);
  auto resolved = registry.resolve(cloud_speech(config) ? kCloudPlugin : "local");
  if (!resolved) return std::unexpected(resolved.error());
  auto provider = (*resolved)->prepare();
  if (!provider) return std::unexpected(provider.error());
  return std::make_unique<AsrSession>(std::move(*provider));
}

}  // namespace speech
