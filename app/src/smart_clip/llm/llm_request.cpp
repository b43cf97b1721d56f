#include "smart_clip/llm/llm_request.hpp"

#include <algorithm>
#include <chrono>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/atomic_file.hpp"
#include "common/json_record.hpp"
#include "common/text.hpp"
#include "local_ai/llm_provider.hpp"
#include "local_ai/local_llm_hardware_profile.hpp"
#include "local_ai/model_window_policy.hpp"
#include "runtime/task_cancel.hpp"
#include "runtime/task_pause.hpp"
#include "smart_clip/llm/llm_context.hpp"

namespace smart_clip {

namespace {

constexpr std::string_view kRequestCategory = "llm-request";
constexpr std::string_view kBudgetCategory = "local-ai-budget";
constexpr std::string_view kNoJson = "Gemma response did not contain complete JSON";
constexpr std::string_view kFixedReminder =
    "Your previous response violated the response contract. Return exactly one JSON object at the top level. "
    "Do not return a JSON array, Markdown, or surrounding text.";

using Clock = std::chrono::steady_clock;

// The pattern with each "{}" replaced by the next argument, in order.
template <class... Args>
std::string fill(std::string_view pattern, const Args&... args) {
  std::ostringstream out;
  size_t at = 0;
  auto put = [&](const auto& arg) {
    const size_t hole = pattern.find("{}", at);
    if (hole == std::string_view::npos) return;
    out << pattern.substr(at, hole - at) << arg;
    at = hole + 2;
  };
  (put(args), ...);
  out << pattern.substr(at);
  return out.str();
}

uint64_t elapsed_ms(Clock::time_point since) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

const char* flag(bool value) { return value ? "true" : "false"; }

std::string status_text(const std::optional<uint16_t>& status, std::string_view none) {
  return status ? std::to_string(*status) : std::string(none);
}

struct TextCounts {
  uint64_t images = 0, text_items = 0, text_bytes = 0;
};

TextCounts count_items(const LlmContent& content) {
  TextCounts counts;
  for (const auto& item : content) {
    if (is_image_item(item)) ++counts.images;
    if (item.is_object() && item.contains("type") && item["type"] == "text") ++counts.text_items;
    if (is_text_item(item)) counts.text_bytes += item["text"].get_ref<const std::string&>().size();
  }
  return counts;
}

std::expected<nlohmann::ordered_json, std::string> parse_one(std::string_view text) {
  auto value = nlohmann::ordered_json::parse(text, nullptr, false);
  // A value nested deeper than any reader accepts is no answer: every later copy of it would
  // recurse once per level.
  if (value.is_discarded() || json_record::too_deep(value)) return std::unexpected(std::string(kNoJson));
  return value;
}

}  // namespace

std::string safe_error_summary(std::string_view text) {
  std::string joined;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text::is_ascii_space(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !text::is_ascii_space(text[i])) ++i;
    if (i > start) {
      if (!joined.empty()) joined += ' ';
      joined.append(text.substr(start, i - start));
    }
  }
  if (joined.empty()) return "<empty>";
  // 400 characters (not bytes) at most.
  size_t chars = 0;
  for (size_t b = 0; b < joined.size(); ++b) {
    if ((static_cast<unsigned char>(joined[b]) & 0xC0) == 0x80) continue;
    if (chars == 400) return joined.substr(0, b) + "...";
    ++chars;
  }
  return joined;
}

std::string json_shape(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::null: return "null";
    case nlohmann::ordered_json::value_t::boolean: return "boolean";
    case nlohmann::ordered_json::value_t::string: return "string";
    case nlohmann::ordered_json::value_t::array: return fill("array(len={})", value.size());
    case nlohmann::ordered_json::value_t::object: {
      std::vector<std::string> keys;
      for (const auto& [key, member] : value.items()) keys.push_back(key);
      std::sort(keys.begin(), keys.end());
      if (keys.size() > 12) keys.resize(12);
      std::string joined;
      for (const auto& key : keys) joined += (joined.empty() ? "" : ",") + key;
      return "object(keys=" + joined + ")";
    }
    default: return "number";
  }
}

std::expected<std::pair<nlohmann::ordered_json, bool>, std::string> normalize_json_object_response(
    nlohmann::ordered_json value, bool unwrap_singleton_array) {
  if (value.is_object()) return std::pair{std::move(value), false};
  if (unwrap_singleton_array && value.is_array() && value.size() == 1 && value[0].is_object())
    return std::pair{std::move(value[0]), true};
  return std::unexpected("choices[0].message.content must decode to a JSON object, received " + json_shape(value));
}

std::expected<nlohmann::ordered_json, std::string> extract_response_json(std::string_view content) {
  if (auto whole = parse_one(content)) return whole;
  // The outermost value wins: a bracketed block that does not parse as a whole (a NaN in one
  // of its members, say) is passed over together with everything inside it, so a member of a
  // broken answer is never mistaken for the answer.
  size_t i = 0;
  while (i < content.size()) {
    if (content[i] != '{' && content[i] != '[') {
      ++i;
      continue;
    }
    const size_t end = json_block_end(content, i);
    if (end == std::string_view::npos) {
      ++i;
      continue;
    }
    if (auto value = parse_one(content.substr(i, end - i))) return value;
    i = end;
  }
  return std::unexpected(std::string(kNoJson));
}

std::expected<nlohmann::ordered_json, error::Error> call_json_with_policy(
    std::string_view node, std::string_view system_prompt, LlmContent content, nlohmann::ordered_json schema,
    uint64_t max_output_tokens, double temperature, const LlmJsonRequestPolicy& policy) {
  const auto context = current_llm_execution_context();
  if (!context || !context->provider || !context->services)
    return std::unexpected(error::Error::failed("LLM provider context is not installed"));
  const llm_provider::LlmProvider& provider = *context->provider;
  LlmRequestServices& services = *context->services;
  const std::string& task = context->task_id;

  const auto capabilities = provider.capabilities();
  const std::string model = provider.model();
  // Only the label and the margin are used here: the measured context does not matter.
  const auto window =
      local_ai_runtime::model_window_policy(model, [] { return local_ai_runtime::LocalLlmHardwareProfile{}; });
  const uint64_t request_id = services.request_sequence.fetch_add(1);
  const auto call_start = Clock::now();

  const uint64_t image_budget = llm_image_budget();
  const uint64_t images = count_items(content).images;
  if (images > image_budget)
    return std::unexpected(error::Error::invalid_input(fill(
        "{} prepared {} images, exceeding the request budget of {}; select frames before constructing the LLM request",
        node, images, image_budget)));

  // Fit the request into the window.
  const RequestBudget budget =
      request_budget(capabilities.context_window_tokens, max_output_tokens, window.safety_margin_tokens);
  const auto ladder = fit_request_to_budget(system_prompt, content, schema, capabilities.estimated_tokens_per_image,
                                            budget.input_budget);
  for (size_t r = 0; r < ladder.retry_estimates.size(); ++r)
    services.write_line("warn", kBudgetCategory,
                        fill("context overflow retry task_id={} request_id={} node={} retry={}/3 "
                             "reduction_percent=20 estimated_tokens={}=>{} input_budget={}",
                             task, request_id, node, r + 1, ladder.retry_estimates[r].first,
                             ladder.retry_estimates[r].second, budget.input_budget));
  if (ladder.final_estimate > budget.input_budget)
    services.write_line("warn", kBudgetCategory,
                        fill("estimated request remains over input budget; sending to provider task_id={} "
                             "request_id={} node={} model={} estimated_input_tokens={} input_budget={} "
                             "context_tokens={} output_reserve={} provider_attempts=3",
                             task, request_id, node, window.model, ladder.final_estimate, budget.input_budget,
                             budget.context_tokens, budget.output_reserve));
  if (ladder.final_estimate < ladder.first_estimate)
    services.write_line(
        "info", kBudgetCategory,
        fill("compressed request task_id={} request_id={} node={} model={} "
             "estimated_tokens={}=>{} input_budget={} output_reserve={} levels={} "
             "text_passes={} context_retries={}",
             task, request_id, node, window.model, ladder.first_estimate, ladder.final_estimate, budget.input_budget,
             budget.output_reserve, ladder.levels, ladder.text_passes, ladder.context_retries));

  const TextCounts counts = count_items(content);
  const std::string provider_id = provider.id();
  const std::string label = provider.label();
  services.write_line(
      "info", kRequestCategory,
      fill("started task_id={} request_id={} node={} provider={} model={} estimated_input_tokens={} "
           "max_output_tokens={} context_tokens={} images={} text_items={} text_chars={} schema_sent={} "
           "thinking_control={}",
           task, request_id, node, provider_id, model,
           estimate_request_tokens(system_prompt, content, schema, capabilities.estimated_tokens_per_image),
           max_output_tokens, capabilities.context_window_tokens, counts.images, counts.text_items, counts.text_bytes,
           flag(capabilities.supports_json_schema), flag(capabilities.supports_thinking_control)));

  const uint32_t attempts =
      std::max<uint32_t>(policy.min_attempts, std::min<uint32_t>(capabilities.retry_count, 10) + 1);
  const uint32_t cap = attempts > UINT32_MAX - 3 ? UINT32_MAX : attempts + 3;
  uint32_t calls = 0;
  uint32_t failures = 0;
  int overflow_retries = 0;
  bool reminded = false;
  std::string last_error;

  while (calls < cap) {
    if (services.is_work_paused())
      return std::unexpected(error::Error::paused(std::string(task_pause::kProcessingPaused)));
    const uint32_t attempt = ++calls;
    const auto attempt_start = Clock::now();
    llm_provider::LlmRequest request;
    request.node = std::string(node);
    request.system_prompt = std::string(system_prompt);
    for (const auto& item : content) request.user_content.emplace_back(item);
    request.schema = json_value::Value(schema);
    request.temperature = temperature;
    request.max_tokens = max_output_tokens;
    auto answer = provider.complete(request);

    bool back_off = false;
    if (!answer) {
      const llm_provider::LlmError& failure = answer.error();
      const error::Error as_error(failure.kind, failure.message);
      if (auto reason = task_cancel::interruption_reason(as_error, services.gate)) {
        services.write_line("info", kRequestCategory,
                            fill("{} task_id={} request_id={} node={} provider={} attempt={}/{} elapsed_ms={}", *reason,
                                 task, request_id, node, provider_id, attempt, cap, elapsed_ms(attempt_start)));
        return std::unexpected(error::Error::cancelled());
      }
      if (failure.retryable) {
        ++failures;
        last_error = failure.message;
        services.write_line(
            "warn", kRequestCategory,
            fill("attempt failed task_id={} request_id={} node={} provider={} attempt={}/{} "
                 "status={} elapsed_ms={} retry={} provider_error={}",
                 task, request_id, node, provider_id, attempt, cap, status_text(failure.status, "network"),
                 elapsed_ms(attempt_start), flag(failures < attempts), safe_error_summary(failure.message)));
        back_off = true;
      } else if (failure.context_overflow && overflow_retries < 2) {
        const uint64_t before =
            estimate_request_tokens(system_prompt, content, schema, capabilities.estimated_tokens_per_image);
        if (shrink_request_context_by_20_percent(content)) {
          ++overflow_retries;
          last_error = failure.message;
          services.write_line(
              "warn", kRequestCategory,
              fill("provider context overflow retry task_id={} request_id={} node={} provider={} "
                   "attempt={}/{} retry={}/2 reduction_percent=20 estimated_tokens={}=>{} status={}",
                   task, request_id, node, provider_id, attempt, cap, overflow_retries, before,
                   estimate_request_tokens(system_prompt, content, schema, capabilities.estimated_tokens_per_image),
                   status_text(failure.status, "unknown")));
          continue;
        }
      }
      if (!back_off) {
        services.write_line("error", kRequestCategory,
                            fill("request rejected task_id={} request_id={} node={} provider={} attempt={}/{} "
                                 "status={} elapsed_ms={}",
                                 task, request_id, node, provider_id, attempt, cap,
                                 status_text(failure.status, "unknown"), elapsed_ms(attempt_start)),
                            "provider_error=" + safe_error_summary(failure.message));
        return std::unexpected(
            error::Error::failed(fill("{} pipeline stage failed: {}", label, text::trim(failure.message))));
      }
    } else {
      const llm_provider::LlmResponse& response = *answer;
      const std::string_view text = text::trim(response.content);
      auto extracted = extract_response_json(text);
      // The text names the model that answered: the provider's display name.
      std::expected<std::pair<nlohmann::ordered_json, bool>, std::string> checked =
          extracted ? normalize_json_object_response(std::move(*extracted), policy.unwrap_singleton_array)
                    : std::unexpected(label + " response did not contain complete JSON");
      if (checked && policy.response_validator) {
        if (auto valid = policy.response_validator(checked->first, schema); !valid)
          checked = std::unexpected(valid.error());
      }
      if (checked) {
        services.write_line(
            "info", kRequestCategory,
            fill("attempt succeeded task_id={} request_id={} node={} provider={} attempt={}/{} elapsed_ms={} "
                 "body_bytes={} content_chars={} parsed_shape={} normalized_singleton_array={} inference={}",
                 task, request_id, node, provider_id, attempt, cap, elapsed_ms(attempt_start), response.body_bytes,
                 text.size(), json_shape(checked->first), flag(checked->second), response.stats.get().dump()));
        services.write_line("info", kRequestCategory,
                            fill("completed task_id={} request_id={} node={} total_elapsed_ms={} parsed_shape={}", task,
                                 request_id, node, elapsed_ms(call_start), json_shape(checked->first)));
        return std::move(checked->first);
      }
      last_error = checked.error();
      if (policy.invalid_response_path) {
        nlohmann::ordered_json record = {{"attempt", attempt},
                                         {"error", last_error},
                                         {"raw_content", response.content},
                                         {"request_id", request_id},
                                         {"request_node", node}};
        if (auto written = atomic_file::write(*policy.invalid_response_path,
                                              record.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
            !written)
          services.write_line("warn", kRequestCategory,
                              fill("unable to persist invalid response task_id={} request_id={} node={} "
                                   "path={} detail={}",
                                   task, request_id, node, policy.invalid_response_path->string(),
                                   safe_error_summary(written.error())));
      }
      ++failures;
      services.write_line(
          "warn", kRequestCategory,
          fill("content contract failed task_id={} request_id={} node={} provider={} "
               "attempt={}/{} elapsed_ms={} body_bytes={} content_chars={} retry={} detail={}",
               task, request_id, node, provider_id, attempt, cap, elapsed_ms(attempt_start), response.body_bytes,
               text.size(), flag(failures < attempts), safe_error_summary(last_error)));
      if (policy.response_validator) {
        content.push_back(
            {{"type", "text"},
             {"text", "Your previous response violated the response contract: " + safe_error_summary(last_error) +
                          ". Return one complete JSON object following the supplied schema. Correct "
                          "missing fields and invalid types or timestamps; preserve honest uncertainty "
                          "and do not invent evidence or increase confidence to pass validation."}});
      } else if (!reminded) {
        reminded = true;
        content.push_back({{"type", "text"}, {"text", std::string(kFixedReminder)}});
      }
      back_off = true;
    }

    if (failures >= attempts) break;
    const uint64_t delay_sec = std::min<uint64_t>(5ull << std::min<uint32_t>(failures - 1, 4), 60);
    services.write_line("info", kRequestCategory,
                        fill("retry scheduled task_id={} request_id={} node={} next_attempt={}/{} delay_sec={}", task,
                             request_id, node, attempt + 1, cap, delay_sec));
    if (auto waited = services.wait_for(std::chrono::seconds(delay_sec)); !waited)
      return std::unexpected(waited.error());
  }

  services.write_line("error", kRequestCategory,
                      fill("failed task_id={} request_id={} node={} attempts={} total_elapsed_ms={}", task, request_id,
                           node, calls, elapsed_ms(call_start)),
                      safe_error_summary(last_error));
  return std::unexpected(
      error::Error::failed(fill("{} pipeline stage failed after {} attempts: {}", label, calls, last_error)));
}

}  // namespace smart_clip
