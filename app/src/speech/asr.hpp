#pragma once
// The speech-recognition side of an analysis run: plugins that turn settings into prepared
// providers, the providers that transcribe a WAV file into one transcription document, the
// session that holds the run's provider, and the registry the run resolves its plugin from.
//
//   speech::AsrPluginRegistry registry;
//   registry.register_plugin(std::make_shared<speech::LocalAsrPlugin>(...));
//   auto plugin = registry.resolve("local");            // or "ASR plugin is not registered: local"
//   auto provider = (*plugin)->prepare();
//   speech::AsrSession session(*provider);      // ends with provider->shutdown()
//   auto document = session.provider()->transcribe({.audio_path = wav, .work_dir = dir, ...});
//
// The document is a JSON object {"chunks", "duration", "segments", "text"} whose times are
// seconds from the start of the audio file (chunked_transcription.hpp).
//
// Thread rules: a registry is used by one thread (the run's driver). A provider is shared
// between the driver, clip-production nodes and chunk threads, and guards its own state; a
// session is owned by one thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"

namespace speech {

// What a provider can do; copied by value.
struct AsrCapabilities {
  uint64_t timeout_seconds = 0;  // handed to every transcription request
  uint64_t max_concurrency = 1;  // chunks of one transcription sent at the same time
  uint32_t retry_count = 0;      // further attempts after a retryable failure of one chunk
  bool word_timestamps = false;  // the provider returns word timings
  bool operator==(const AsrCapabilities&) const = default;
};

// One call of `transcribe`.
struct AsrRequest {
  // 16 kHz mono 16-bit PCM WAV with the canonical 44-byte header.
  std::filesystem::path audio_path;
  // The chunk files live in its "asr-chunks" folder.
  std::filesystem::path work_dir;
  // A code of normalize_asr_language; none detects the language.
  std::optional<std::string> language;
  // Chunk parallelism; callers pass the provider's own max_concurrency.
  uint64_t max_concurrency = 1;
};

class AsrProvider {
 public:
  virtual ~AsrProvider() = default;
  virtual std::string id() const = 0;
  virtual std::string label() const = 0;
  // The model name the provider stands for (its fingerprint names it too).
  virtual std::string model() const = 0;
  virtual AsrCapabilities capabilities() const = 0;
  // {"model", "provider"}: logged with the selected provider, and recorded beside cached
  // chunk answers so that a change of provider or model transcribes again.
  virtual nlohmann::json fingerprint() const = 0;
  virtual std::expected<nlohmann::json, common::Error> transcribe(const AsrRequest& request) = 0;
  // Releases what the provider started; the default does nothing.
  virtual void shutdown() {}
};

class AsrPlugin {
 public:
  virtual ~AsrPlugin() = default;
  virtual std::string id() const = 0;
  virtual std::expected<std::shared_ptr<AsrProvider>, common::Error> prepare() const = 0;
};

// Holds the prepared provider of a run; ending the session shuts the provider down once.
class AsrSession {
 public:
  explicit AsrSession(std::shared_ptr<AsrProvider> provider) : provider_(std::move(provider)) {}
  ~AsrSession() { end(); }
  AsrSession(const AsrSession&) = delete;
  AsrSession& operator=(const AsrSession&) = delete;

  const std::shared_ptr<AsrProvider>& provider() const { return provider_; }
  // Calls shutdown once and releases the handle; later calls do nothing.
  void end();

 private:
  std::shared_ptr<AsrProvider> provider_;
};

// Plugins by id; one per analysis run.
class AsrPluginRegistry {
 public:
  // Stores the plugin under its id, replacing (and releasing) one stored under the same id.
  void register_plugin(std::shared_ptr<AsrPlugin> plugin);
  // A new handle to the plugin, or "ASR plugin is not registered: " + id (not found).
  std::expected<std::shared_ptr<AsrPlugin>, common::Error> resolve(const std::string& id) const;

 private:
  std::map<std::string, std::shared_ptr<AsrPlugin>> plugins_;
};

// The three cloud settings trimmed, the base URL also without trailing "/": (base URL, key,
// model), or "Orvane Cloud ASR credentials are missing" / "... LLM ..." (invalid input) when
// one of them is empty.
using CloudSettings = std::tuple<std::string, std::string, std::string>;
std::expected<CloudSettings, common::Error> orvane_cloud_asr_config(std::string_view base_url, std::string_view api_key,
                                                                    std::string_view model);
std::expected<CloudSettings, common::Error> orvane_cloud_llm_config(std::string_view base_url, std::string_view api_key,
                                                                    std::string_view model);

// "zh-CN" and "zh-TW" give "zh"; "en", "zh", "ja", "ko", "es", "pt", "fr", "de" themselves
// (after trimming, case-sensitive); anything else none (automatic detection).
std::optional<std::string> normalize_asr_language(std::string_view preference);

// (size - 44) / 32000 s from the file size; none when the size cannot be read or is at most 44.
std::optional<double> wav_duration_sec(const std::filesystem::path& path);

}  // namespace speech
