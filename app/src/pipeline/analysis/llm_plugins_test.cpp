// The language-model plug-ins: what their prepare steps check and build, the plug-ins each
// recognition mode registers, and the local provider's requests through a runtime handle
// whose language-model server is the OpenAI stand-in on a loopback port.
#include "pipeline/analysis/llm_plugins.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "runtime/task_pause.hpp"
#include "runtime/task_scope.hpp"
#include "state/task_store.hpp"
#include "testing/llama_runtime_stand_in.hpp"
#include "testing/openai_stand_in.hpp"

using namespace pipeline::analysis;
using local_ai::llm::LlmCapabilities;
using nlohmann::json;

namespace {

using ScriptedRuntime = testing_support::LlamaRuntimeStandIn;

local_ai::llm::LlmRequest small_request() {
  local_ai::llm::LlmRequest r;
  r.node = "test";
  r.system_prompt = "system";
  r.user_content.emplace_back(nlohmann::ordered_json{{"type", "text"}, {"text", "hello"}});
  r.max_tokens = 16;
  return r;
}

// The text of a fingerprint as the provider orders its keys.
std::string text_of(const common::json::Value& value) { return value.get().dump(); }

class LanguageModelPlugins : public ::testing::Test {
 protected:
  common::threads::Executor executor;
  runtime::Activities activities;
  runtime::PauseGate gate{activities, executor};
};

TEST_F(LanguageModelPlugins, RemotePrepareChecksEndpointAndKeyOnly) {
  struct Case {
    const char* base_url;
    const char* api_key;
    const char* model;
    std::optional<std::string> error;
    const char* prepared_url;  // what the provider's requests go to
  };
  const Case cases[] = {
      {"", "key", "m", "Custom LLM endpoint is missing", ""},
      {" \t ", "key", "m", "Custom LLM endpoint is missing", ""},
      {"http://h/v1", "", "m", "Custom LLM API key is missing", ""},
      {"", "", "m", "Custom LLM endpoint is missing", ""},  // the endpoint is checked first
      {"http://h/v1", "  ", "m", "Custom LLM API key is missing", ""},
      {"http://h/v1", "key", "", std::nullopt, "http://h/v1"},  // the model is not checked here
      {"http://h/v1///", "key", "m", std::nullopt, "http://h/v1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base_url) + "|" + c.api_key);
    RemoteLlmPlugin plugin(gate, {.capabilities = {.max_concurrency = 1},
                                  .id = "custom",
                                  .label = "Custom LLM",
                                  .base_url = c.base_url,
                                  .api_key = c.api_key,
                                  .model = c.model});
    EXPECT_EQ(plugin.id(), "custom");
    auto provider = plugin.prepare();
    if (c.error) {
      ASSERT_FALSE(provider.has_value());
      EXPECT_EQ(provider.error().message(), *c.error);
      EXPECT_TRUE(provider.error().is_invalid_input());
      continue;
    }
    ASSERT_TRUE(provider.has_value()) << provider.error();
    EXPECT_EQ((*provider)->id(), "custom");
    EXPECT_EQ((*provider)->label(), "Custom LLM");
    EXPECT_EQ((*provider)->model(), c.model);
  }
}

TEST_F(LanguageModelPlugins, LocalPrepareStartsTheServerAndSizesTheProvider) {
  struct Case {
    std::optional<std::string> address;
    std::optional<uint64_t> context;
    uint64_t candidates;
    std::optional<std::string> error;
    uint64_t want_context;
    uint64_t want_candidates;
  };
  const Case cases[] = {
      {"http://127.0.0.1:1/v1", std::nullopt, 90, std::nullopt, 32768, 90},
      {"http://127.0.0.1:1/v1", 49152, 0, std::nullopt, 49152, 1},
      {"http://127.0.0.1:1/v1", 8192, 500, std::nullopt, 8192, 120},
      {"http://127.0.0.1:1/v1", std::nullopt, 120, std::nullopt, 32768, 120},
      {std::nullopt, std::nullopt, 90, ScriptedRuntime::kNotInstalled, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.candidates);
    auto runtime = std::make_shared<ScriptedRuntime>();
    runtime->address = c.address;
    runtime->context = c.context;
    LocalLlmPlugin plugin(gate, runtime, c.candidates);
    EXPECT_EQ(plugin.id(), "local");
    auto provider = plugin.prepare();
    EXPECT_EQ(runtime->ensures.load(), 1);
    if (c.error) {
      ASSERT_FALSE(provider.has_value());
      EXPECT_EQ(provider.error().message(), *c.error);
      EXPECT_TRUE(provider.error().is_failed());
      continue;
    }
    ASSERT_TRUE(provider.has_value()) << provider.error();
    const LlmCapabilities want{.max_images_per_request = std::nullopt,
                               .context_window_tokens = c.want_context,
                               .max_concurrency = 1,
                               .estimated_tokens_per_image = 512,
                               .request_timeout_seconds = 1800,
                               .candidate_max_per_hour = c.want_candidates,
                               .retry_count = 2,
                               .supports_json_schema = true,
                               .supports_thinking_control = true};
    EXPECT_EQ((*provider)->capabilities(), want);
    EXPECT_EQ((*provider)->id(), "local");
    EXPECT_EQ((*provider)->label(), "Gemma");
    EXPECT_EQ((*provider)->model(), "gemma-4-e4b");
    EXPECT_EQ(text_of((*provider)->fingerprint()), json({{"candidate_max_per_hour", c.want_candidates},
                                                         {"context_window_tokens", c.want_context},
                                                         {"max_concurrency", 1},
                                                         {"model", "gemma-4-e4b"},
                                                         {"provider", "local"}})
                                                       .dump());
  }
  // No runtime on this machine: a clear message, not a crash.
  LocalLlmPlugin none(gate, nullptr, 90);
  auto provider = none.prepare();
  ASSERT_FALSE(provider.has_value());
  EXPECT_EQ(provider.error().message(), kNoLocalLlmRuntime);
  EXPECT_TRUE(provider.error().is_unavailable());
}

TEST_F(LanguageModelPlugins, LocalProviderAsksForTheServerOnEveryRequest) {
  testing_support::OpenAiStandIn server;
  server.reply_with({.body = testing_support::OpenAiStandIn::completion("fine")});
  auto runtime = std::make_shared<ScriptedRuntime>();
  runtime->address = server.base_url() + "//";
  LocalLlmPlugin plugin(gate, runtime, 90);
  auto provider = plugin.prepare();
  ASSERT_TRUE(provider.has_value()) << provider.error();
  for (int i = 0; i < 2; ++i) {
    auto answer = (*provider)->complete(small_request());
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(answer->content, "fine");
  }
  EXPECT_EQ(runtime->ensures.load(), 3) << "once when prepared, once per request";
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_TRUE(r.path.ends_with("/chat/completions")) << r.path;
    EXPECT_EQ(r.path.find("//"), std::string::npos) << "trailing slashes of the address are removed";
    EXPECT_EQ(r.header("authorization"), "") << "the local server gets no key";
    EXPECT_EQ(json::parse(r.body)["model"], "gemma-4-e4b");
  }

  // The server cannot be started (again): a failed completion carrying only the runtime's message.
  runtime->address.reset();
  auto failed = (*provider)->complete(small_request());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), (local_ai::llm::LlmError{.message = ScriptedRuntime::kNotInstalled}));
  EXPECT_EQ(server.requests().size(), 2u);

  (*provider)->shutdown();
  EXPECT_EQ(runtime->stops.load(), 1);
}

TEST_F(LanguageModelPlugins, EachModeRegistersItsPlugins) {
  testing_support::OpenAiStandIn server;
  server.reply_with({.body = testing_support::OpenAiStandIn::completion("ok")});
  auto runtime = std::make_shared<ScriptedRuntime>();
  runtime->address = server.base_url();
  struct Case {
    const char* mode;
    std::string base_url, api_key, model;
    std::optional<std::string> setup_error;    // the registry cannot be filled
    std::optional<std::string> prepare_error;  // the resolved plug-in does not prepare
    const char* label;
    LlmCapabilities capabilities;
    const char* bearer;
  };
  const std::string padded = "  " + server.base_url() + "/// ";
  const Case cases[] = {
      {"local",
       "",
       "",
       "",
       std::nullopt,
       std::nullopt,
       "Gemma",
       {.context_window_tokens = 32768,
        .max_concurrency = 1,
        .estimated_tokens_per_image = 512,
        .request_timeout_seconds = 1800,
        .candidate_max_per_hour = 90,
        .retry_count = 2,
        .supports_json_schema = true,
        .supports_thinking_control = true},
       ""},
      {"custom",
       padded,
       " secret ",
       " served-model ",
       std::nullopt,
       std::nullopt,
       "Custom LLM",
       {.context_window_tokens = 65536,
        .max_concurrency = 1,
        .estimated_tokens_per_image = 512,
        .request_timeout_seconds = 1800,
        .candidate_max_per_hour = 30,
        .retry_count = 2},
       "Bearer secret"},
      {"custom", padded, "  ", "m", std::nullopt, "Custom LLM API key is missing", "", {}, ""},
      {"custom", "", "k", "m", std::nullopt, "Custom LLM endpoint is missing", "", {}, ""},
      {"orvanecloud",
       padded,
       "cloud-key",
       "cloud-model",
       std::nullopt,
       std::nullopt,
       "Orvane Cloud LLM",
       {.max_images_per_request = 30,
        .context_window_tokens = 32768,
        .max_concurrency = 2,
        .estimated_tokens_per_image = 512,
        .request_timeout_seconds = 300,
        .candidate_max_per_hour = 1,
        .retry_count = 4},
       "Bearer cloud-key"},
      {"orvanecloud", padded, "cloud-key", " ", "Orvane Cloud LLM credentials are missing", std::nullopt, "", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + "|" + c.api_key + "|" + c.model);
    state::AppConfig config;
    config.recognitionMode = c.mode;
    config.providerBaseUrl = c.base_url;
    config.providerApiKey = c.api_key;
    config.providerModel = c.model;
    config.providerContextTokens = 100000;  // clamped to 65536
    config.orvaneCloudLlmBaseUrl = c.base_url;
    config.orvaneCloudLlmApiKey = c.api_key;
    config.orvaneCloudLlmModel = c.model;
    config.orvaneCloudLlmContextTokens = 1000;  // clamped to 32768
    config.orvaneCloudLlmTimeoutSeconds = 300;
    config.orvaneCloudLlmRetryCount = 4;
    config.orvaneCloudCandidateMaxPerHour = 0;  // becomes 1
    auto registry = language_model_plugins(config, gate, runtime, 90);
    if (c.setup_error) {
      ASSERT_FALSE(registry.has_value());
      EXPECT_EQ(registry.error().message(), *c.setup_error);
      EXPECT_EQ(registry.error().kind(), common::ErrorKind::kInvalidInput);
      continue;
    }
    ASSERT_TRUE(registry.has_value()) << registry.error().message();
    EXPECT_TRUE(registry->resolve("local").has_value()) << "the local plug-in is there in every mode";
    EXPECT_EQ(
        registry->resolve(c.mode == std::string("custom") ? "orvanecloud" : "custom").error().message(),
        std::string("LLM plugin is not registered: ") + (c.mode == std::string("custom") ? "orvanecloud" : "custom"));
    auto plugin = registry->resolve(c.mode);
    ASSERT_TRUE(plugin.has_value()) << plugin.error();
    auto provider = (*plugin)->prepare();
    if (c.prepare_error) {
      ASSERT_FALSE(provider.has_value());
      EXPECT_EQ(provider.error().message(), *c.prepare_error);
      continue;
    }
    ASSERT_TRUE(provider.has_value()) << provider.error();
    EXPECT_EQ((*provider)->id(), c.mode);
    EXPECT_EQ((*provider)->label(), c.label);
    EXPECT_EQ((*provider)->capabilities(), c.capabilities);
    const size_t before = server.requests().size();
    auto answer = (*provider)->complete(small_request());
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().header("authorization"), c.bearer);
    const std::string mode = c.mode;
    EXPECT_EQ(json::parse(requests.back().body)["model"],
              mode == "local" ? "gemma-4-e4b" : (mode == "custom" ? "served-model" : "cloud-model"));
    EXPECT_EQ(requests.back().path.find("//"), std::string::npos) << requests.back().path;
  }
}

}  // namespace
