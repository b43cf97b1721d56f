#pragma once
// The one way clip finding asks a language model for JSON: call_json_with_policy fits the
// request into the model's window, numbers it, calls the provider of the context it is handed
// with retries and back-off, recovers from context overflows, extracts one JSON object from
// the model's text, checks it against the caller's contract (feeding the error back to the
// model) and logs every step in "llm-request".
//
//   LlmJsonRequestPolicy policy;                         // no validator, min_attempts 0
//   auto answer = call_json_with_policy(inputs.llm, "event_localize", prompt, std::move(content),
//                                       schema, 2048, 0.2, policy);
//   if (!answer && answer.error().is_cancelled()) ...    // the kinds under "Errors" below
//
// Safe to call from several threads at once with the same context.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "smart_clip/llm/llm_budget.hpp"
#include "smart_clip/llm/llm_context.hpp"

namespace smart_clip::llm {

// The caller's contract check of an answer; its error's message is fed back to the model.
using LlmResponseValidator = std::function<std::expected<void, common::Error>(const nlohmann::ordered_json& response,
                                                                              const nlohmann::ordered_json& schema)>;

struct LlmJsonRequestPolicy {
  std::optional<std::filesystem::path> invalid_response_path;  // the last contract breach, as JSON
  LlmResponseValidator response_validator;
  uint32_t min_attempts = 0;
  bool unwrap_singleton_array = false;
};

// Errors, by kind: failed "LLM provider context is not installed" (a context without a
// provider or services); invalid input "{node} prepared {n} images, exceeding the request
// budget of {b}; ..."; paused, with the paused text, when the work is paused before an
// attempt; cancelled "cancelled" when the provider's call or the wait before a retry was
// interrupted (the wait's own error); failed "{label} pipeline stage failed: {e}" and
// "{label} pipeline stage failed after {n} attempts: {e}".
std::expected<nlohmann::ordered_json, common::Error> call_json_with_policy(
    const LlmExecutionContext& llm, std::string_view node, std::string_view system_prompt, LlmContent content,
    nlohmann::ordered_json schema, uint64_t max_output_tokens, double temperature, const LlmJsonRequestPolicy& policy);

// Words joined by single spaces, cut to 400 characters + "..."; "<empty>" for no words.
std::string safe_error_summary(std::string_view text);
// "null", "boolean", "number", "string", "array(len=N)" or "object(keys=a,b,...)" (12 at most).
std::string json_shape(const nlohmann::ordered_json& value);
// The object (and whether it came out of a one-object array), or the contract error (invalid
// input).
std::expected<std::pair<nlohmann::ordered_json, bool>, common::Error> normalize_json_object_response(
    nlohmann::ordered_json value, bool unwrap_singleton_array);
// The JSON in a model's answer: the whole text, else the first bracketed block, from the start,
// that parses (whatever follows it ignored). A block that does not parse is skipped whole: the
// pieces inside it are never taken. "Gemma response did not contain complete JSON" (invalid
// input) otherwise.
std::expected<nlohmann::ordered_json, common::Error> extract_response_json(std::string_view content);

}  // namespace smart_clip::llm
