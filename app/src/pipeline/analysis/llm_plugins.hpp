#pragma once
// The language-model plug-ins of an analysis run and the provider of the local language-model
// server. The local provider asks the run's runtime handle for the server's address on every
// request (so a server stopped or restarted in between is started again or found at its new
// address) and sends the request through a transient OpenAI-compatible client; the remote
// plug-in prepares that client for the Orvane Cloud or a custom endpoint.
//
//   auto registry = pipeline_analysis::language_model_plugins(config, pause, runtime, 90);
//   if (!registry) return fail(registry.error());          // e.g. "Orvane Cloud LLM credentials are missing"
//   auto plugin = registry->resolve(config.recognitionMode);
//   auto provider = (*plugin)->prepare();                  // the local one starts the server here
//
// Thread rules: plug-ins are stateless descriptions; providers are shared between threads and
// keep no mutable state of their own (the runtime serialises its server starts).
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "local_ai/llm/llm_provider.hpp"
#include "pipeline/graph/runtime_services.hpp"

namespace runtime {
class PauseGate;
}
namespace state {
struct AppConfig;
}

namespace pipeline::analysis {

// The model the local language-model server serves.
inline constexpr const char* kLocalLlmModel = "gemma-4-e4b";

class LocalLlmProvider final : public local_ai::llm::LlmProvider {
 public:
  // `gate` must outlive the provider.
  LocalLlmProvider(const runtime::PauseGate& gate, local_ai::llm::LlmCapabilities capabilities,
                   std::shared_ptr<pipeline::graph::LocalAiRuntimeService> runtime);

  std::string id() const override { return "local"; }
  std::string label() const override { return "Gemma"; }
  std::string model() const override { return kLocalLlmModel; }
  local_ai::llm::LlmCapabilities capabilities() const override { return capabilities_; }
  // {"candidate_max_per_hour", "context_window_tokens", "max_concurrency", "model", "provider": "local"}.
  common::json::Value fingerprint() const override;
  // A server that cannot be started gives a failed completion with the runtime's message only.
  std::expected<local_ai::llm::LlmResponse, local_ai::llm::LlmError> complete(
      const local_ai::llm::LlmRequest& request) const override;
  // Stops the language-model server.
  void shutdown() override;

 private:
  const runtime::PauseGate& gate_;
  const local_ai::llm::LlmCapabilities capabilities_;
  const std::shared_ptr<pipeline::graph::LocalAiRuntimeService> runtime_;
};

class LocalLlmPlugin final : public local_ai::llm::LlmPlugin {
 public:
  // `runtime` may be null (no local runtime on this machine): prepare then fails clearly.
  LocalLlmPlugin(const runtime::PauseGate& gate, std::shared_ptr<pipeline::graph::LocalAiRuntimeService> runtime,
                 uint64_t candidate_max_per_hour)
      : gate_(gate), runtime_(std::move(runtime)), candidate_max_per_hour_(candidate_max_per_hour) {}
  std::string id() const override { return "local"; }
  // Starts or reuses the server (its error is the result) and sizes the provider from it.
  std::expected<std::shared_ptr<local_ai::llm::LlmProvider>, common::Error> prepare() override;

 private:
  const runtime::PauseGate& gate_;
  const std::shared_ptr<pipeline::graph::LocalAiRuntimeService> runtime_;
  const uint64_t candidate_max_per_hour_;
};

// The message of a local plug-in prepared without a runtime handle.
inline constexpr const char* kNoLocalLlmRuntime = "the local language-model server is not available on this machine";

class RemoteLlmPlugin final : public local_ai::llm::LlmPlugin {
 public:
  struct Settings {
    local_ai::llm::LlmCapabilities capabilities;
    std::string id;
    std::string label;
    std::string base_url;
    std::string api_key;
    std::string model;
  };
  RemoteLlmPlugin(const runtime::PauseGate& gate, Settings settings) : gate_(gate), settings_(std::move(settings)) {}
  std::string id() const override { return settings_.id; }
  // label + " endpoint is missing" / " API key is missing" when blank (invalid input); the model
  // is not checked.
  std::expected<std::shared_ptr<local_ai::llm::LlmProvider>, common::Error> prepare() override;

 private:
  const runtime::PauseGate& gate_;
  const Settings settings_;
};

// The remote plug-in records of the two remote modes ("orvanecloud" after the cloud settings'
// check, "custom"); none for any other mode.
std::expected<std::shared_ptr<RemoteLlmPlugin>, common::Error> remote_llm_plugin_for(const state::AppConfig& config,
                                                                                     const runtime::PauseGate& gate);

// The plug-ins of one run: the local one always, and the remote one of the mode.
std::expected<local_ai::llm::LlmPluginRegistry, common::Error> language_model_plugins(
    const state::AppConfig& config, const runtime::PauseGate& gate,
    std::shared_ptr<pipeline::graph::LocalAiRuntimeService> runtime, uint64_t local_candidate_limit);

}  // namespace pipeline::analysis
