#include "local_ai/llm/llm_provider.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>

#include "common/json/json_record.hpp"
#include "common/text/redaction.hpp"
#include "common/text/text.hpp"
#include "common/text/utf8.hpp"
#include "local_ai/llm/llm_chat_exchange.hpp"
#include "runtime/async_http.hpp"
#include "runtime/task_pause.hpp"

namespace local_ai::llm {

namespace {

using Json = nlohmann::ordered_json;
using SortedJson = nlohmann::json;

constexpr uint64_t kMinTimeoutSeconds = 10;
constexpr uint64_t kMaxTimeoutSeconds = 7200;
constexpr std::string_view kChatCompletionsPath = "/chat/completions";
constexpr std::string_view kEmptyResponse = "<empty response>";
constexpr std::string_view kNoContent = "LLM response did not contain message content";

struct StatRow {
  const char* key;
  std::array<const char*, 2> path;
};
constexpr StatRow kStatRows[] = {
    {"prompt_tokens", {"usage", "prompt_tokens"}},  {"completion_tokens", {"usage", "completion_tokens"}},
    {"cached_tokens", {"timings", "cache_n"}},      {"processed_tokens", {"timings", "prompt_n"}},
    {"prompt_ms", {"timings", "prompt_ms"}},        {"generated_tokens", {"timings", "predicted_n"}},
    {"generation_ms", {"timings", "predicted_ms"}},
};

// One step of a JSON pointer: an object member, or an array element by its decimal index
// (no sign, no leading zero).
const Json* step(const Json* value, std::string_view token) {
  if (value == nullptr) return nullptr;
  if (value->is_object()) {
    auto it = value->find(std::string(token));
    return it == value->end() ? nullptr : &*it;
  }
  if (!value->is_array() || token.empty() || (token.size() > 1 && token[0] == '0')) return nullptr;
  size_t index = 0;
  for (char c : token) {
    if (c < '0' || c > '9' || index > value->size()) return nullptr;
    index = index * 10 + static_cast<size_t>(c - '0');
  }
  return index < value->size() ? &(*value)[index] : nullptr;
}

bool names_context_overflow(uint16_t status, std::string_view body) {
  if (status != 400 && status != 413) return false;
  const std::string lower = common::text::to_lower_ascii(body);
  auto has = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
  if (!has("context") && !has("token")) return false;
  return has("exceed") || has("too long") || has("too large") || has("maximum") || has("max context");
}

LlmError http_error(uint16_t status, std::string_view body, std::span<const std::string> secrets) {
  const std::string_view trimmed = common::text::trim_white_space(body);
  LlmError error;
  const std::string detail =
      trimmed.empty() ? std::string(kEmptyResponse) : common::text::quote_redacted(trimmed, secrets);
  error.message = "HTTP " + ::runtime::status_text(status) + ": " + detail;
  error.status = status;
  error.context_overflow = names_context_overflow(status, body);
  error.retryable = status == 429 || (status >= 500 && status <= 599) || (status == 404 && trimmed.empty());
  return error;
}

LlmError failure(std::string message, std::optional<uint16_t> status = std::nullopt, bool retryable = false) {
  LlmError error;
  error.message = std::move(message);
  error.status = status;
  error.retryable = retryable;
  return error;
}

}  // namespace

// ---- registry and session ----------------------------------------------------------------------

void LlmPluginRegistry::register_plugin(std::shared_ptr<LlmPlugin> plugin) {
  const std::string id = plugin->id();
  plugins_[id] = std::move(plugin);
}

std::expected<std::shared_ptr<LlmPlugin>, common::Error> LlmPluginRegistry::resolve(const std::string& id) const {
  auto it = plugins_.find(id);
  if (it == plugins_.end()) return std::unexpected(common::Error::not_found("LLM plugin is not registered: " + id));
  return it->second;
}

void LlmSession::release() {
  if (!provider_) return;
  provider_->shutdown();
  provider_.reset();
}

// ---- the request --------------------------------------------------------------------------------

uint64_t client_timeout_seconds(uint64_t request_timeout_seconds) {
  return std::clamp(request_timeout_seconds, kMinTimeoutSeconds, kMaxTimeoutSeconds);
}

common::json::Value fingerprint_of(const OpenAiCompatibleConfig& config) {
  const LlmCapabilities& c = config.capabilities;
  Json out = Json::object();
  out["candidate_max_per_hour"] = c.candidate_max_per_hour;
  out["context_window_tokens"] = c.context_window_tokens;
  out["estimated_tokens_per_image"] = c.estimated_tokens_per_image;
  out["max_concurrency"] = c.max_concurrency;
  out["max_images_per_request"] = c.max_images_per_request ? Json(*c.max_images_per_request) : Json(nullptr);
  out["model"] = config.model;
  out["provider"] = config.id;
  out["supports_json_schema"] = c.supports_json_schema;
  out["supports_thinking_control"] = c.supports_thinking_control;
  return common::json::Value(std::move(out));
}

std::string chat_completion_body(const OpenAiCompatibleConfig& config, const LlmRequest& request) {
  // A plain (sorted) object writes every object's keys in order, at every depth.
  SortedJson format = {{"type", "json_object"}};
  if (config.capabilities.supports_json_schema) format["schema"] = SortedJson(request.schema.get());
  SortedJson content = SortedJson::array();
  for (const auto& part : request.user_content) content.push_back(SortedJson(part.get()));

  SortedJson body = SortedJson::object();
  body["chat_template_kwargs"] = {{"enable_thinking", false}};
  body["max_tokens"] = request.max_tokens;
  body["messages"] = SortedJson::array({
      SortedJson{{"content", request.system_prompt}, {"role", "system"}},
      SortedJson{{"content", std::move(content)}, {"role", "user"}},
  });
  body["model"] = config.model;
  body["response_format"] = std::move(format);
  body["temperature"] = std::isfinite(request.temperature) ? SortedJson(request.temperature) : SortedJson(nullptr);
  if (config.capabilities.supports_thinking_control && request.node == "game_detection")
    body["thinking_budget_tokens"] = 0;
  return body.dump(-1, ' ', false, SortedJson::error_handler_t::replace);
}

common::json::Value inference_stats(const common::json::Value& answer) {
  SortedJson stats = SortedJson::object();
  for (const auto& row : kStatRows) {
    const Json* value = step(step(&answer.get(), row.path[0]), row.path[1]);
    if (value != nullptr && value->is_number()) stats[row.key] = SortedJson(*value);
  }
  return common::json::Value(Json(stats));
}

std::expected<LlmResponse, LlmError> read_chat_completion(uint16_t status, std::string_view body,
                                                          std::span<const std::string> secrets) {
  if (status < 200 || status > 299) return std::unexpected(http_error(status, body, secrets));
  auto parsed = common::json::parse_node(body);
  if (!parsed) return std::unexpected(failure("Invalid LLM response JSON: " + parsed.error().message, status));
  common::json::Value answer(common::json::to_json(*parsed));
  const Json* content = step(step(step(step(&answer.get(), "choices"), "0"), "message"), "content");
  if (content == nullptr || !content->is_string()) return std::unexpected(failure(std::string(kNoContent), status));
  LlmResponse response;
  response.content = content->get<std::string>();
  response.stats = inference_stats(answer);
  response.body_bytes = body.size();
  return response;
}

// ---- the provider ----------------------------------------------------------------------------

OpenAiCompatibleLlmProvider::OpenAiCompatibleLlmProvider(const ::runtime::PauseGate& gate,
                                                         OpenAiCompatibleConfig config)
    : gate_(gate), config_(std::move(config)) {}

common::json::Value OpenAiCompatibleLlmProvider::fingerprint() const { return fingerprint_of(config_); }

std::expected<LlmResponse, LlmError> OpenAiCompatibleLlmProvider::complete(const LlmRequest& request) const {
  auto answer = exchange(request);
  if (answer) return answer;
  // Whatever the failure, its text leaves this client without the key.
  LlmError error = std::move(answer.error());
  error.message = common::text::redact_secrets(error.message, secrets());
  return std::unexpected(std::move(error));
}

std::vector<std::string> OpenAiCompatibleLlmProvider::secrets() const {
  if (!config_.api_key || config_.api_key->empty()) return {};
  return {*config_.api_key};
}

std::expected<LlmResponse, LlmError> OpenAiCompatibleLlmProvider::exchange(const LlmRequest& request) const {
  auto prepared = ChatCompletionRequest::prepare(config_.base_url + std::string(kChatCompletionsPath),
                                                 chat_completion_body(config_, request), config_.api_key,
                                                 client_timeout_seconds(config_.capabilities.request_timeout_seconds));
  if (!prepared) return std::unexpected(failure(prepared.error().message()));

  auto exchanged = gate_.run_async<ChatCompletionResult>(
      [exchange = std::move(*prepared)](common::threads::JobContext& ctx) mutable {
        return exchange_chat_completion(ctx, exchange);
      });
  if (!exchanged) {
    const common::Error& e = exchanged.error();
    const bool interrupted = e.is_paused() || e.is_cancelled();
    LlmError error = failure(e.message(), std::nullopt, !interrupted && !gate_.is_work_paused());
    error.kind = e.kind();
    return std::unexpected(std::move(error));
  }
  return read_chat_completion(exchanged->status, exchanged->text, secrets());
}

}  // namespace local_ai::llm
