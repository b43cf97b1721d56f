#include "smart_clip/llm/llm_request.hpp"

#include <algorithm>
#include <chrono>
#include <sstream>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/json/json_reader.hpp"
#include "common/files/atomic_file.hpp"
#include "common/json/json_record.hpp"
#include "common/text/text.hpp"
#include "local_ai/llm/llm_provider.hpp"
#include "local_ai/runtime/local_llm_hardware_profile.hpp"
#include "local_ai/runtime/model_window_policy.hpp"
#include "runtime/task_cancel.hpp"
#include "runtime/task_pause.hpp"
#include "smart_clip/llm/llm_context.hpp"

namespace smart_clip::llm {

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
  auto value = common::json::parse_or_discarded<nlohmann::ordered_json>(text);
  // A value nested deeper than any reader accepts is no answer: every later copy of it would
  // recurse once per level.
  if (value.is_discarded()) return std::unexpected(std::string(kNoJson));
  return value;
}

}  // namespace

std::string safe_error_summary(std::string_view text) {
  std::string joined;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && common::text::is_ascii_space(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !common::text::is_ascii_space(text[i])) ++i;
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

std::expected<std::pair<nlohmann::ordered_json, bool>, common::Error> normalize_json_object_response(
    nlohmann::ordered_json value, bool unwrap_singleton_array) {
  if (value.is_object()) return std::pair{std::move(value), false};
  if (unwrap_singleton_array && value.is_array() && value.size() == 1 && value[0].is_object())
    return std::pair{std::move(value[0]), true};
  return std::unexpected(common::Error::invalid_input(
      "choices[0].message.content must decode to a JSON object, received " + json_shape(value)));
}

std::expected<nlohmann::ordered_json, common::Error> extract_response_json(std::string_view content) {
  if (auto whole = parse_one(content)) return std::move(*whole);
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
    if (auto value = parse_one(content.substr(i, end - i))) return std::move(*value);
    i = end;
  }
  return std::unexpected(common::Error::invalid_input(std::string(kNoJson)));
}

namespace {

// One call of call_json_with_policy, in the steps it takes: the budget check, fitting the
// request into the model's window, then attempts until one answer keeps the contract, the
// provider refuses the request, the work is interrupted or the attempts are used up. The
// content grows (contract feedback) and shrinks (context overflow) between attempts.
class JsonRequestRun {
 public:
  using Result = std::expected<nlohmann::ordered_json, common::Error>;

  JsonRequestRun(LlmExecutionContext context, std::string_view node, std::string_view system_prompt, LlmContent content,
                 nlohmann::ordered_json schema, uint64_t max_output_tokens, double temperature,
                 const LlmJsonRequestPolicy& policy)
      : context_(std::move(context)),
        provider_(*context_.provider),
        services_(*context_.services),
        task_(context_.task_id),
        node_(node),
        system_prompt_(system_prompt),
        content_(std::move(content)),
        schema_(std::move(schema)),
        max_output_tokens_(max_output_tokens),
        temperature_(temperature),
        policy_(policy),
        capabilities_(provider_.capabilities()),
        model_(provider_.model()),
        provider_id_(provider_.id()),
        label_(provider_.label()),
        // Only the label and the margin are used here: the measured context does not matter.
        window_(local_ai::runtime::model_window_policy(model_,
                                                       [] { return local_ai::runtime::LocalLlmHardwareProfile{}; })),
        request_id_(services_.request_sequence.fetch_add(1)),
        attempts_(std::max<uint32_t>(policy.min_attempts, std::min<uint32_t>(capabilities_.retry_count, 10) + 1)),
        cap_(attempts_ > UINT32_MAX - 3 ? UINT32_MAX : attempts_ + 3) {}

  Result run() {
    if (auto fits = check_image_budget(); !fits) return std::unexpected(fits.error());
    fit_into_window();
    log_started();
    while (calls_ < cap_) {
      if (services_.is_work_paused())
        return std::unexpected(common::Error::paused(std::string(runtime::kProcessingPaused)));
      const uint32_t attempt = ++calls_;
      const auto attempt_start = Clock::now();
      auto answer = provider_.complete(provider_request());
      Decision next = answer ? on_answer(*answer, attempt, attempt_start)
                             : on_failure(answer.error(), attempt, attempt_start);
      if (auto* result = std::get_if<Result>(&next)) return std::move(*result);
      if (std::get<Retry>(next) == Retry::kNow) continue;
      if (failures_ >= attempts_) break;
      if (auto waited = back_off(attempt); !waited) return std::unexpected(waited.error());
    }
    return gave_up();
  }

 private:
  // What an attempt left to do when it did not end the call.
  enum class Retry { kNow, kAfterBackOff };
  using Decision = std::variant<Result, Retry>;
  using Checked = std::expected<std::pair<nlohmann::ordered_json, bool>, common::Error>;

  std::expected<void, common::Error> check_image_budget() const {
    const uint64_t image_budget = llm_image_budget(provider_);
    const uint64_t images = count_items(content_).images;
    if (images <= image_budget) return {};
    return std::unexpected(common::Error::invalid_input(fill(
        "{} prepared {} images, exceeding the request budget of {}; select frames before constructing the LLM request",
        node_, images, image_budget)));
  }

  // Shrinks the content to the window's input budget and logs each reduction.
  void fit_into_window() {
    const RequestBudget budget =
        request_budget(capabilities_.context_window_tokens, max_output_tokens_, window_.safety_margin_tokens);
    const auto ladder = fit_request_to_budget(system_prompt_, content_, schema_,
                                              capabilities_.estimated_tokens_per_image, budget.input_budget);
    for (size_t r = 0; r < ladder.retry_estimates.size(); ++r)
      services_.write_line("warn", kBudgetCategory,
                           fill("context overflow retry task_id={} request_id={} node={} retry={}/3 "
                                "reduction_percent=20 estimated_tokens={}=>{} input_budget={}",
                                task_, request_id_, node_, r + 1, ladder.retry_estimates[r].first,
                                ladder.retry_estimates[r].second, budget.input_budget));
    if (ladder.final_estimate > budget.input_budget)
      services_.write_line("warn", kBudgetCategory,
                           fill("estimated request remains over input budget; sending to provider task_id={} "
                                "request_id={} node={} model={} estimated_input_tokens={} input_budget={} "
                                "context_tokens={} output_reserve={} provider_attempts=3",
                                task_, request_id_, node_, window_.model, ladder.final_estimate, budget.input_budget,
                                budget.context_tokens, budget.output_reserve));
    if (ladder.final_estimate < ladder.first_estimate)
      services_.write_line(
          "info", kBudgetCategory,
          fill("compressed request task_id={} request_id={} node={} model={} "
               "estimated_tokens={}=>{} input_budget={} output_reserve={} levels={} "
               "text_passes={} context_retries={}",
               task_, request_id_, node_, window_.model, ladder.first_estimate, ladder.final_estimate,
               budget.input_budget, budget.output_reserve, ladder.levels, ladder.text_passes, ladder.context_retries));
  }

  uint64_t estimated_tokens() const {
    return estimate_request_tokens(system_prompt_, content_, schema_, capabilities_.estimated_tokens_per_image);
  }

  void log_started() const {
    const TextCounts counts = count_items(content_);
    services_.write_line(
        "info", kRequestCategory,
        fill("started task_id={} request_id={} node={} provider={} model={} estimated_input_tokens={} "
             "max_output_tokens={} context_tokens={} images={} text_items={} text_chars={} schema_sent={} "
             "thinking_control={}",
             task_, request_id_, node_, provider_id_, model_, estimated_tokens(), max_output_tokens_,
             capabilities_.context_window_tokens, counts.images, counts.text_items, counts.text_bytes,
             flag(capabilities_.supports_json_schema), flag(capabilities_.supports_thinking_control)));
  }

  local_ai::llm::LlmRequest provider_request() const {
    local_ai::llm::LlmRequest request;
    request.node = std::string(node_);
    request.system_prompt = std::string(system_prompt_);
    for (const auto& item : content_) request.user_content.emplace_back(item);
    request.schema = common::json::Value(schema_);
    request.temperature = temperature_;
    request.max_tokens = max_output_tokens_;
    return request;
  }

  // A failed provider call: an interruption ends the call, a retryable failure backs off, a
  // context overflow shrinks the content and tries again at once (twice at most), anything
  // else is the provider refusing the request.
  Decision on_failure(const local_ai::llm::LlmError& failure, uint32_t attempt, Clock::time_point attempt_start) {
    if (auto reason = runtime::interruption_reason(common::Error(failure.kind, failure.message), services_.gate)) {
      services_.write_line("info", kRequestCategory,
                           fill("{} task_id={} request_id={} node={} provider={} attempt={}/{} elapsed_ms={}", *reason,
                                task_, request_id_, node_, provider_id_, attempt, cap_, elapsed_ms(attempt_start)));
      return Result(std::unexpected(common::Error::cancelled()));
    }
    if (failure.retryable) {
      ++failures_;
      last_error_ = failure.message;
      services_.write_line(
          "warn", kRequestCategory,
          fill("attempt failed task_id={} request_id={} node={} provider={} attempt={}/{} "
               "status={} elapsed_ms={} retry={} provider_error={}",
               task_, request_id_, node_, provider_id_, attempt, cap_, status_text(failure.status, "network"),
               elapsed_ms(attempt_start), flag(failures_ < attempts_), safe_error_summary(failure.message)));
      return Retry::kAfterBackOff;
    }
    if (failure.context_overflow && overflow_retries_ < 2) {
      const uint64_t before = estimated_tokens();
      if (shrink_request_context_by_20_percent(content_)) {
        ++overflow_retries_;
        last_error_ = failure.message;
        services_.write_line("warn", kRequestCategory,
                             fill("provider context overflow retry task_id={} request_id={} node={} provider={} "
                                  "attempt={}/{} retry={}/2 reduction_percent=20 estimated_tokens={}=>{} status={}",
                                  task_, request_id_, node_, provider_id_, attempt, cap_, overflow_retries_, before,
                                  estimated_tokens(), status_text(failure.status, "unknown")));
        return Retry::kNow;
      }
    }
    services_.write_line("error", kRequestCategory,
                         fill("request rejected task_id={} request_id={} node={} provider={} attempt={}/{} "
                              "status={} elapsed_ms={}",
                              task_, request_id_, node_, provider_id_, attempt, cap_,
                              status_text(failure.status, "unknown"), elapsed_ms(attempt_start)),
                         "provider_error=" + safe_error_summary(failure.message));
    return Result(std::unexpected(
        common::Error::failed(fill("{} pipeline stage failed: {}", label_, common::text::trim(failure.message)))));
  }

  // An answer: the call's result when it keeps the contract, else a contract failure that is
  // kept, logged and fed back before the back-off.
  Decision on_answer(const local_ai::llm::LlmResponse& response, uint32_t attempt, Clock::time_point attempt_start) {
    const std::string_view text = common::text::trim(response.content);
    Checked checked = checked_answer(text);
    if (checked) {
      services_.write_line(
          "info", kRequestCategory,
          fill("attempt succeeded task_id={} request_id={} node={} provider={} attempt={}/{} elapsed_ms={} "
               "body_bytes={} content_chars={} parsed_shape={} normalized_singleton_array={} inference={}",
               task_, request_id_, node_, provider_id_, attempt, cap_, elapsed_ms(attempt_start), response.body_bytes,
               text.size(), json_shape(checked->first), flag(checked->second), response.stats.get().dump()));
      services_.write_line("info", kRequestCategory,
                           fill("completed task_id={} request_id={} node={} total_elapsed_ms={} parsed_shape={}",
                                task_, request_id_, node_, elapsed_ms(call_start_), json_shape(checked->first)));
      return Result(std::move(checked->first));
    }
    last_error_ = checked.error().message();
    keep_invalid_response(response.content, attempt);
    ++failures_;
    services_.write_line(
        "warn", kRequestCategory,
        fill("content contract failed task_id={} request_id={} node={} provider={} "
             "attempt={}/{} elapsed_ms={} body_bytes={} content_chars={} retry={} detail={}",
             task_, request_id_, node_, provider_id_, attempt, cap_, elapsed_ms(attempt_start), response.body_bytes,
             text.size(), flag(failures_ < attempts_), safe_error_summary(last_error_)));
    feed_back_contract_error();
    return Retry::kAfterBackOff;
  }

  // The answer's object, checked against the caller's contract; the text names the model that
  // answered (the provider's display name).
  Checked checked_answer(std::string_view text) const {
    auto extracted = extract_response_json(text);
    Checked checked =
        extracted ? normalize_json_object_response(std::move(*extracted), policy_.unwrap_singleton_array)
                  : std::unexpected(common::Error::invalid_input(label_ + " response did not contain complete JSON"));
    if (checked && policy_.response_validator) {
      if (auto valid = policy_.response_validator(checked->first, schema_); !valid)
        checked = std::unexpected(valid.error());
    }
    return checked;
  }

  // The last contract breach, written where the caller asked; a failed write is only logged.
  void keep_invalid_response(const std::string& raw_content, uint32_t attempt) const {
    if (!policy_.invalid_response_path) return;
    nlohmann::ordered_json record = {{"attempt", attempt},
                                     {"error", last_error_},
                                     {"raw_content", raw_content},
                                     {"request_id", request_id_},
                                     {"request_node", node_}};
    if (auto written = common::files::write_atomically(
            *policy_.invalid_response_path, record.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
        !written)
      services_.write_line("warn", kRequestCategory,
                           fill("unable to persist invalid response task_id={} request_id={} node={} "
                                "path={} detail={}",
                                task_, request_id_, node_, policy_.invalid_response_path->string(),
                                safe_error_summary(written.error().message())));
  }

  // With a validator, every breach is told to the model; without one, a fixed reminder once.
  void feed_back_contract_error() {
    if (policy_.response_validator) {
      content_.push_back(
          {{"type", "text"},
           {"text", "Your previous response violated the response contract: " + safe_error_summary(last_error_) +
                        ". Return one complete JSON object following the supplied schema. Correct "
                        "missing fields and invalid types or timestamps; preserve honest uncertainty "
                        "and do not invent evidence or increase confidence to pass validation."}});
    } else if (!reminded_) {
      reminded_ = true;
      content_.push_back({{"type", "text"}, {"text", std::string(kFixedReminder)}});
    }
  }

  // 5 s doubling with each failure, 60 s at most; the wait's error (a pause, a cancellation)
  // ends the call.
  std::expected<void, common::Error> back_off(uint32_t attempt) const {
    const uint64_t delay_sec = std::min<uint64_t>(5ull << std::min<uint32_t>(failures_ - 1, 4), 60);
    services_.write_line("info", kRequestCategory,
                         fill("retry scheduled task_id={} request_id={} node={} next_attempt={}/{} delay_sec={}",
                              task_, request_id_, node_, attempt + 1, cap_, delay_sec));
    return services_.wait_for(std::chrono::seconds(delay_sec));
  }

  Result gave_up() const {
    services_.write_line("error", kRequestCategory,
                         fill("failed task_id={} request_id={} node={} attempts={} total_elapsed_ms={}", task_,
                              request_id_, node_, calls_, elapsed_ms(call_start_)),
                         safe_error_summary(last_error_));
    return std::unexpected(
        common::Error::failed(fill("{} pipeline stage failed after {} attempts: {}", label_, calls_, last_error_)));
  }

  const LlmExecutionContext context_;  // keeps the provider and the services alive
  const local_ai::llm::LlmProvider& provider_;
  LlmRequestServices& services_;
  const std::string& task_;
  const std::string_view node_;
  const std::string_view system_prompt_;
  LlmContent content_;
  const nlohmann::ordered_json schema_;
  const uint64_t max_output_tokens_;
  const double temperature_;
  const LlmJsonRequestPolicy& policy_;
  const local_ai::llm::LlmCapabilities capabilities_;
  const std::string model_;
  const std::string provider_id_;
  const std::string label_;
  const local_ai::runtime::ModelWindowPolicy window_;
  const uint64_t request_id_;
  const Clock::time_point call_start_ = Clock::now();
  const uint32_t attempts_;  // failures allowed before the call gives up
  const uint32_t cap_;       // calls at most, overflow retries included
  uint32_t calls_ = 0;
  uint32_t failures_ = 0;
  int overflow_retries_ = 0;
  bool reminded_ = false;
  std::string last_error_;
};

}  // namespace

std::expected<nlohmann::ordered_json, common::Error> call_json_with_policy(
    const LlmExecutionContext& llm, std::string_view node, std::string_view system_prompt, LlmContent content,
    nlohmann::ordered_json schema, uint64_t max_output_tokens, double temperature, const LlmJsonRequestPolicy& policy) {
  if (!llm.provider || !llm.services)
    return std::unexpected(common::Error::failed("LLM provider context is not installed"));
  return JsonRequestRun(llm, node, system_prompt, std::move(content), std::move(schema), max_output_tokens, temperature,
                        policy)
      .run();
}

}  // namespace smart_clip::llm
