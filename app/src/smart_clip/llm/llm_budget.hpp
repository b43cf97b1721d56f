#pragma once
// Fitting a language-model request into the model's context window: a character-based token
// estimate, the input budget, and the reductions the request policy applies until the
// estimate fits (embedded JSON compacted at six strengths, the longest texts cut out of their
// middle, every long text shrunk by a fifth). Only the `text` of content items is ever
// shortened; images, item order and the system prompt stay as they are.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace smart_clip::llm {

using LlmContent = std::vector<nlohmann::ordered_json>;

inline constexpr std::string_view kElisionMarker = "\n[... evidence compressed to fit model context ...]\n";

// 8 + characters at or above U+0080 + the others / 3 (rounded up).
uint64_t text_token_weight(std::string_view text);
uint64_t estimate_request_tokens(std::string_view system_prompt, const LlmContent& content,
                                 const nlohmann::ordered_json& schema, uint64_t tokens_per_image);
// At most `max_chars` characters (Unicode scalars): head, marker, tail when it is longer.
std::string truncate_middle(std::string_view text, uint64_t max_chars);
// Level 1 (mildest) to 6.
void compact_json_value(nlohmann::ordered_json& value, int level);
// Every JSON block embedded in the text, compacted at `level` where that makes it shorter.
std::string compact_embedded_json(std::string_view text, int level);
// Cuts every text item over 128 characters to max(128, 4/5 of it); whether anything changed.
bool shrink_request_context_by_20_percent(LlmContent& content);

// The end (one past the closer) of the bracketed block that opens at `start`: brackets inside
// strings do not count; npos when a closer does not match or the text ends first.
size_t json_block_end(std::string_view text, size_t start);

bool is_image_item(const nlohmann::ordered_json& item);
bool is_text_item(const nlohmann::ordered_json& item);  // a string `text`

struct RequestBudget {
  uint64_t context_tokens = 0;
  uint64_t output_reserve = 0;
  uint64_t prompt_margin = 0;
  uint64_t input_budget = 0;
};
RequestBudget request_budget(uint64_t context_tokens, uint64_t max_output_tokens, uint64_t prompt_margin);

struct BudgetLadderResult {
  uint64_t first_estimate = 0;
  uint64_t final_estimate = 0;
  int levels = 0;
  int text_passes = 0;
  int context_retries = 0;
  // (before, after) of each context retry, for its log line
  std::vector<std::pair<uint64_t, uint64_t>> retry_estimates;
};
// Applies the reductions in order until the estimate fits the input budget (or none is left).
BudgetLadderResult fit_request_to_budget(std::string_view system_prompt, LlmContent& content,
                                         const nlohmann::ordered_json& schema, uint64_t tokens_per_image,
                                         uint64_t input_budget);

}  // namespace smart_clip::llm
