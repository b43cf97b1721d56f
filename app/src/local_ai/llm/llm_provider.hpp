#pragma once
// The one road of every language-model request: the provider interface that clip finding
// and understanding call, its records, the plug-ins that prepare a provider from a task's
// settings, the session that releases it, and the only client that speaks HTTP,
// OpenAiCompatibleLlmProvider (a chat-completions request to an OpenAI-compatible endpoint).
//
//   llm_provider::OpenAiCompatibleConfig config;      // capabilities, id, label, base, model, key
//   auto provider = std::make_shared<llm_provider::OpenAiCompatibleLlmProvider>(rt.pause, config);
//   auto answer = provider->complete(request);        // LlmResponse or LlmError
//   if (!answer && answer.error().retryable) ...       // retries are the caller's
//
// Thread rules: providers are shared by reference counting and used from several threads at
// once; OpenAiCompatibleLlmProvider holds no mutable state (each request builds its own HTTP
// client). The registry and the session are used by one thread at a time.
//
// The API key is sent as a bearer token and nowhere else: no log line, file or error text
// carries it.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json/json_value.hpp"

namespace runtime {
class PauseGate;
}

namespace local_ai::llm {

// The limits of one provider; a plain value.
struct LlmCapabilities {
  std::optional<uint64_t> max_images_per_request;  // none: no limit of the provider's own
  uint64_t context_window_tokens = 0;
  uint64_t max_concurrency = 1;
  uint64_t estimated_tokens_per_image = 0;
  uint64_t request_timeout_seconds = 0;  // total time of one request, kept within 10..7200 when used
  uint64_t candidate_max_per_hour = 0;
  uint32_t retry_count = 0;
  bool supports_json_schema = false;
  bool supports_thinking_control = false;

  bool operator==(const LlmCapabilities&) const = default;
};

// One completion request.
struct LlmRequest {
  std::string node;  // the requesting step; "game_detection" gets a zero thinking budget
  std::string system_prompt;
  std::vector<common::json::Value> user_content;  // chat-completions content parts, sent unchanged
  common::json::Value schema;                     // null when there is none
  double temperature = 0;
  uint64_t max_tokens = 0;
};

// A successful answer.
struct LlmResponse {
  std::string content;      // the first choice's message text
  common::json::Value stats;  // inference_stats of the answer
  uint64_t body_bytes = 0;  // length of the response body
};

// A failed request. `kind` tells an interruption (paused, cancelled) from a failure.
struct LlmError {
  std::string message;
  std::optional<uint16_t> status;  // the HTTP status when a response arrived
  bool retryable = false;
  bool context_overflow = false;
  common::ErrorKind kind = common::ErrorKind::kFailed;

  bool operator==(const LlmError&) const = default;
};

class LlmProvider {
 public:
  virtual ~LlmProvider() = default;
  virtual std::string id() const = 0;
  virtual std::string label() const = 0;
  virtual std::string model() const = 0;
  virtual LlmCapabilities capabilities() const = 0;
  // Describes the provider for input fingerprints.
  virtual common::json::Value fingerprint() const = 0;
  virtual std::expected<LlmResponse, LlmError> complete(const LlmRequest& request) const = 0;
  // Releases what the provider holds.
  virtual void shutdown() = 0;
};

class LlmPlugin {
 public:
  virtual ~LlmPlugin() = default;
  virtual std::string id() const = 0;
  // The provider, ready for requests; why it cannot be had otherwise (invalid input for
  // settings it cannot use, unavailable when what it needs is missing, failed otherwise).
  virtual std::expected<std::shared_ptr<LlmProvider>, common::Error> prepare() = 0;
};

// The plug-ins of one run, by identifier.
class LlmPluginRegistry {
 public:
  // Stores the plug-in under its id, replacing one stored under the same id.
  void register_plugin(std::shared_ptr<LlmPlugin> plugin);
  // The plug-in stored under exactly `id`, or not found: "LLM plugin is not registered: " + id.
  std::expected<std::shared_ptr<LlmPlugin>, common::Error> resolve(const std::string& id) const;

 private:
  std::map<std::string, std::shared_ptr<LlmPlugin>> plugins_;
};

// Holds the prepared provider of a run; releasing it (or destroying the session) shuts the
// provider down once and drops the reference.
class LlmSession {
 public:
  explicit LlmSession(std::shared_ptr<LlmProvider> provider) : provider_(std::move(provider)) {}
  ~LlmSession() { release(); }
  LlmSession(const LlmSession&) = delete;
  LlmSession& operator=(const LlmSession&) = delete;

  // None once released.
  const std::shared_ptr<LlmProvider>& provider() const { return provider_; }
  void release();

 private:
  std::shared_ptr<LlmProvider> provider_;
};

// One OpenAI-compatible endpoint.
struct OpenAiCompatibleConfig {
  LlmCapabilities capabilities;
  std::string id;
  std::string label;
  std::string base_url;  // without trailing "/": whoever builds the config removes them
  std::string model;
  std::optional<std::string> api_key;  // none when blank, and always for the local server
};

class OpenAiCompatibleLlmProvider final : public LlmProvider {
 public:
  // `gate` decides whether requests may run; it must outlive the provider.
  OpenAiCompatibleLlmProvider(const ::runtime::PauseGate& gate, OpenAiCompatibleConfig config);

  std::string id() const override { return config_.id; }
  std::string label() const override { return config_.label; }
  std::string model() const override { return config_.model; }
  LlmCapabilities capabilities() const override { return config_.capabilities; }
  common::json::Value fingerprint() const override;
  std::expected<LlmResponse, LlmError> complete(const LlmRequest& request) const override;
  void shutdown() override {}

 private:
  // One exchange; `complete` cleans its errors of the key.
  std::expected<LlmResponse, LlmError> exchange(const LlmRequest& request) const;
  // The texts no error may show: the API key when there is one.
  std::vector<std::string> secrets() const;

  const ::runtime::PauseGate& gate_;
  const OpenAiCompatibleConfig config_;
};

// ---- the pieces of one request, apart for their tests and the fuzz target -------------------

// The fingerprint object of an OpenAI-compatible provider (sorted keys).
common::json::Value fingerprint_of(const OpenAiCompatibleConfig& config);
// The request body text: a JSON object written with its keys sorted.
std::string chat_completion_body(const OpenAiCompatibleConfig& config, const LlmRequest& request);
// The total time one request may take: `request_timeout_seconds` kept within 10..7200.
uint64_t client_timeout_seconds(uint64_t request_timeout_seconds);
// The answer of one exchange, judged: a success reads the first choice's content, any other
// status becomes "HTTP {status} {reason}: {detail}" with its retry and overflow flags. The
// detail quotes at most a few hundred bytes of the body, after `secrets` (the API key) and any
// bearer token in it were replaced by "<redacted>": endpoints echo requests.
std::expected<LlmResponse, LlmError> read_chat_completion(uint16_t status, std::string_view body,
                                                          std::span<const std::string> secrets = {});
// The usage and timing figures of a parsed answer that are numbers, under their own keys.
common::json::Value inference_stats(const common::json::Value& answer);

}  // namespace local_ai::llm
