// Fuzz target: a language model's answer text as the request policy reads it (the JSON found
// in prose, the object contract, the shapes the localization and scoring stages accept) and
// the reductions that rewrite request texts (embedded
// JSON compaction at every level, middle truncation, the token weight).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "smart_clip/llm/answer_shapes.hpp"
#include "smart_clip/llm/llm_budget.hpp"
#include "smart_clip/llm/llm_request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto value = smart_clip::llm::extract_response_json(text)) {
    (void)smart_clip::llm::json_shape(*value);
    (void)smart_clip::llm::validate_event_localization_answer(*value, nlohmann::ordered_json());
    (void)smart_clip::llm::validate_highlight_scoring_answer(*value, nlohmann::ordered_json());
    (void)smart_clip::llm::normalize_json_object_response(*value, size % 2 == 0);
  }
  (void)smart_clip::llm::safe_error_summary(text);
  const uint64_t weight = smart_clip::llm::text_token_weight(text);
  for (int level = 1; level <= 6; ++level) {
    const std::string compacted = smart_clip::llm::compact_embedded_json(text, level);
    if (compacted.size() > text.size()) __builtin_trap();  // compaction never lengthens a text
  }
  const std::string cut = smart_clip::llm::truncate_middle(text, size / 2 + 52);
  if (smart_clip::llm::text_token_weight(cut) > weight + 60) __builtin_trap();
  smart_clip::llm::LlmContent content = {nlohmann::ordered_json{{"type", "text"}, {"text", std::string(text)}}};
  (void)smart_clip::llm::shrink_request_context_by_20_percent(content);
  return 0;
}
