#pragma once
// The two speech providers and their plugins: the local speech server (started through the
// run's runtime handle, restarted on a fallback backend when inference fails) and an
// OpenAI-compatible transcription endpoint such as the Orvane Cloud.
//
//   auto plugin = std::make_shared<speech::LocalAsrPlugin>(speech, "base", runtime);
//   auto provider = plugin->prepare();      // never fails; the server starts on first use
//
// Thread rules: providers are shared between threads. The local provider's lock guards only
// its remembered server address: it is held while the address is read, while the server is
// started by a call that finds none, and while the address is stored; never during a request
// or a fallback restart.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "speech/asr.hpp"
#include "speech/speech_server_runtime.hpp"
#include "speech/transcription_client.hpp"

namespace speech {

class LocalWhisperAsrProvider : public AsrProvider {
 public:
  // The model name the local server is asked for; requests name "whisper-1".
  static constexpr const char* kRequestModel = "whisper-1";

  LocalWhisperAsrProvider(SpeechContext speech, std::string model, AsrCapabilities capabilities,
                          std::shared_ptr<SpeechServerRuntime> runtime);

  std::string id() const override { return "local"; }
  std::string label() const override { return "local Whisper"; }
  std::string model() const override { return model_; }
  AsrCapabilities capabilities() const override { return capabilities_; }
  nlohmann::json fingerprint() const override;
  std::expected<nlohmann::json, common::Error> transcribe(const AsrRequest& request) override;
  // Stops the speech server and forgets its address.
  void shutdown() override;

 private:
  std::expected<std::string, common::Error> server_address();
  bool remember(std::optional<std::string> address);

  const SpeechContext speech_;
  const std::string model_;
  const AsrCapabilities capabilities_;
  const std::shared_ptr<SpeechServerRuntime> runtime_;
  // --- protected by mutex_; poisoned_ is set when a holder failed while holding it.
  std::mutex mutex_;
  bool poisoned_ = false;
  std::optional<std::string> address_;
};

class OpenAiCompatibleAsrProvider : public AsrProvider {
 public:
  struct Settings {
    std::string id;
    std::string label;
    std::string base_url;
    std::string model;
    std::optional<std::string> api_key;
    AsrCapabilities capabilities;
  };
  OpenAiCompatibleAsrProvider(SpeechContext speech, Settings settings)
      : speech_(std::move(speech)), settings_(std::move(settings)) {}

  std::string id() const override { return settings_.id; }
  std::string label() const override { return settings_.label; }
  std::string model() const override { return settings_.model; }
  AsrCapabilities capabilities() const override { return settings_.capabilities; }
  nlohmann::json fingerprint() const override;
  std::expected<nlohmann::json, common::Error> transcribe(const AsrRequest& request) override;

 private:
  const SpeechContext speech_;
  const Settings settings_;
};

// The local speech server's capabilities: 3600 s, one chunk at a time, 2 retries, word timings.
AsrCapabilities local_whisper_capabilities();

class LocalAsrPlugin : public AsrPlugin {
 public:
  LocalAsrPlugin(SpeechContext speech, std::string model, std::shared_ptr<SpeechServerRuntime> runtime)
      : speech_(std::move(speech)), model_(std::move(model)), runtime_(std::move(runtime)) {}
  std::string id() const override { return "local"; }
  // Never fails and starts nothing.
  std::expected<std::shared_ptr<AsrProvider>, common::Error> prepare() const override;

 private:
  const SpeechContext speech_;
  const std::string model_;
  const std::shared_ptr<SpeechServerRuntime> runtime_;
};

class RemoteAsrPlugin : public AsrPlugin {
 public:
  struct Settings {
    std::string id;
    std::string label;
    std::string base_url;
    std::string api_key;
    std::string model;
    AsrCapabilities capabilities;
  };
  RemoteAsrPlugin(SpeechContext speech, Settings settings)
      : speech_(std::move(speech)), settings_(std::move(settings)) {}
  std::string id() const override { return settings_.id; }
  // label + " configuration is incomplete" (invalid input) when the endpoint or key is blank.
  std::expected<std::shared_ptr<AsrProvider>, common::Error> prepare() const override;

 private:
  const SpeechContext speech_;
  const Settings settings_;
};

}  // namespace speech
