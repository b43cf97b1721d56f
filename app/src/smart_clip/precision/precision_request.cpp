#include "smart_clip/precision/precision_request.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "smart_clip/llm/llm_context.hpp"
#include "smart_clip/llm/llm_jpeg.hpp"
#include "smart_clip/llm/llm_request.hpp"
#include "smart_clip/numeric.hpp"
#include "smart_clip/precision/precision_schema.hpp"
#include "smart_clip/precision/precision_validation.hpp"
#include "smart_clip/understanding/clip_understanding.hpp"

namespace smart_clip::precision {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Compact text with sorted keys; the writer refuses text that is not UTF-8.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::strict); }

uint64_t bound_of(const json& evidence, const char* key) { return json_unsigned_at(evidence, key).value_or(0); }

// The words of one segment as {"columns", "rows"} when every word has the key set of the
// first; none otherwise.
std::optional<json> word_table(const json& words) {
  const json& first = words.front();
  if (!first.is_object() || first.empty()) return std::nullopt;
  json columns = json::array();
  for (const auto& [key, value] : first.items()) columns.push_back(key);  // sorted already
  json rows = json::array();
  for (const json& word : words) {
    if (!word.is_object() || word.size() != columns.size()) return std::nullopt;
    json row = json::array();
    for (const json& column : columns) {
      auto it = word.find(column.get_ref<const std::string&>());
      if (it == word.end()) return std::nullopt;
      row.push_back(*it);
    }
    rows.push_back(std::move(row));
  }
  return json{{"columns", std::move(columns)}, {"rows", std::move(rows)}};
}

struct Evidence {
  json value;
  bool tables = false;
};

// The evidence as sent: without its earlier precision result, transcript words as tables
// when the whole text gets shorter by more than the note that explains them.
Evidence evidence_to_send(const json& existing) {
  Evidence out{existing, false};
  if (out.value.is_object()) out.value.erase("precision");
  if (!out.value.is_object() || !out.value.contains("transcript")) return out;
  const json& transcript = out.value["transcript"];
  if (!transcript.is_array() || transcript.empty()) return out;
  const size_t starting = compact(out.value).size();
  json tabled = out.value;
  for (json& segment : tabled["transcript"]) {
    if (!segment.is_object() || !segment.contains("words")) continue;
    json& words = segment["words"];
    if (!words.is_array() || words.empty() || !words.front().is_object() || words.front().empty()) continue;
    auto table = word_table(words);
    if (table && compact(*table).size() < compact(words).size()) words = std::move(*table);
  }
  if (compact(tabled).size() + kPrecisionWordTableNote.size() < starting) {
    out.value = std::move(tabled);
    out.tables = true;
  }
  return out;
}

ordered_json text_item(std::string text) { return ordered_json{{"type", "text"}, {"text", std::move(text)}}; }

}  // namespace

std::expected<local_ai::llm::LlmRequest, common::Error> build_precision_analysis_request(
    const smart_clip::llm::LlmExecutionContext& llm, const std::string& label, const std::vector<TimedFrame>& frames,
    const std::string& game, const json& existing_evidence, const std::vector<std::string>& requested_fields) {
  std::vector<std::string> prompt_fields;
  std::copy_if(requested_fields.begin(), requested_fields.end(), std::back_inserter(prompt_fields),
               [](const std::string& f) { return f != "facecam"; });

  smart_clip::llm::LlmContent content;
  auto services = llm.services ? llm.services : std::make_shared<smart_clip::llm::LlmRequestServices>();
  if (auto appended = smart_clip::llm::append_frames(*services, content, frames); !appended)
    return std::unexpected(appended.error());

  json frame_times = json::array();
  for (const TimedFrame& frame : frames)
    frame_times.push_back(smart_clip::understanding::seconds_to_ms(frame.time_sec));
  const uint64_t start = bound_of(existing_evidence, "source_start_ms");
  const uint64_t end = bound_of(existing_evidence, "source_end_ms");
  ordered_json schema = precision_analysis_schema(start, end);

  try {
    Evidence evidence = evidence_to_send(existing_evidence);
    std::string prompt = "Game: " + (game.empty() ? std::string("unknown") : game);
    prompt += "\nClip bounds: " + std::to_string(start) + "-" + std::to_string(end);
    prompt += " ms\nAttached temporal frame source timestamps: " + compact(frame_times);
    prompt += "\nFill these requested fields: " + compact(json(prompt_fields));
    prompt += "\nExisting evidence to preserve: " + compact(evidence.value);
    prompt += kPrecisionPromptClosing;
    content.push_back(text_item(std::move(prompt)));
    if (evidence.tables) content.push_back(text_item(std::string(kPrecisionWordTableNote)));
    content.push_back(text_item(std::string(kPrecisionSchemaLeadIn) + compact(json(schema))));
  } catch (const json::exception& e) {
    return std::unexpected(common::Error::failed(e.what()));
  }

  local_ai::llm::LlmRequest request;
  request.node = label;
  request.system_prompt = std::string(kPrecisionSystemPrompt);
  for (auto& item : content) request.user_content.emplace_back(std::move(item));
  request.schema = common::json::Value(std::move(schema));
  request.temperature = kPrecisionTemperature;
  request.max_tokens = kPrecisionMaxOutputTokens;
  return request;
}

std::expected<ordered_json, common::Error> generate_precision_analysis(
    const smart_clip::llm::LlmExecutionContext& llm, const local_ai::llm::LlmRequest& request,
    const std::filesystem::path& invalid_response_path) {
  smart_clip::llm::LlmJsonRequestPolicy policy;
  policy.invalid_response_path = invalid_response_path;
  policy.response_validator = [](const ordered_json& response,
                                 const ordered_json& schema) -> std::expected<void, common::Error> {
    return validate_precision_response(json(response), json(schema));
  };
  policy.min_attempts = 2;
  policy.unwrap_singleton_array = true;
  smart_clip::llm::LlmContent content;
  for (const auto& item : request.user_content) content.push_back(item.get());
  return smart_clip::llm::call_json_with_policy(llm, request.node, request.system_prompt, std::move(content),
                                                request.schema.get(), request.max_tokens, request.temperature, policy);
}

}  // namespace smart_clip::precision
