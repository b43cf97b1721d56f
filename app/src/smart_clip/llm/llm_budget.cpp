#include "smart_clip/llm/llm_budget.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/json/json_reader.hpp"
#include "common/json/json_record.hpp"
#include "smart_clip/evidence/evidence_frames.hpp"

namespace smart_clip::llm {

namespace {

struct CompactionLimits {
  uint64_t elements;
  uint64_t chars;
};
constexpr CompactionLimits kLevels[] = {{64, 640}, {40, 400}, {24, 256}, {12, 160}, {8, 112}, {4, 80}};

// Byte offsets of the characters of a UTF-8 text (a byte that starts no well-formed sequence
// counts as one character), with the text's size at the end.
std::vector<size_t> char_offsets(std::string_view text) {
  std::vector<size_t> offsets;
  offsets.reserve(text.size() + 1);
  size_t i = 0;
  while (i < text.size()) {
    offsets.push_back(i);
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    if (i + length > text.size()) length = 1;
    for (size_t k = 1; k < length; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
        length = 1;
        break;
      }
    i += length;
  }
  offsets.push_back(text.size());
  return offsets;
}

uint64_t char_count(std::string_view text) { return char_offsets(text).size() - 1; }

uint64_t compact_weight(const nlohmann::ordered_json& value) {
  try {
    return text_token_weight(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict));
  } catch (const nlohmann::json::exception&) {
    return 8;
  }
}

}  // namespace

size_t json_block_end(std::string_view text, size_t start) {
  std::vector<char> expected;
  bool in_string = false;
  for (size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"')
      in_string = true;
    else if (c == '{')
      expected.push_back('}');
    else if (c == '[')
      expected.push_back(']');
    else if (c == '}' || c == ']') {
      if (expected.empty() || expected.back() != c) return std::string_view::npos;
      expected.pop_back();
      if (expected.empty()) return i + 1;
    }
  }
  return std::string_view::npos;
}

uint64_t text_token_weight(std::string_view text) {
  const auto offsets = char_offsets(text);
  uint64_t ascii = 0;
  uint64_t other = 0;
  for (size_t k = 0; k + 1 < offsets.size(); ++k)
    (static_cast<unsigned char>(text[offsets[k]]) < 0x80 ? ascii : other) += 1;
  return 8 + other + (ascii + 2) / 3;
}

bool is_image_item(const nlohmann::ordered_json& item) {
  if (!item.is_object()) return false;
  auto it = item.find("type");
  return it != item.end() && it->is_string() && it->get_ref<const std::string&>() == "image_url";
}

bool is_text_item(const nlohmann::ordered_json& item) {
  if (!item.is_object()) return false;
  auto it = item.find("text");
  return it != item.end() && it->is_string();
}

uint64_t estimate_request_tokens(std::string_view system_prompt, const LlmContent& content,
                                 const nlohmann::ordered_json& schema, uint64_t tokens_per_image) {
  uint64_t total = 64;
  for (const auto& item : content) {
    if (is_image_item(item))
      total += tokens_per_image;
    else if (is_text_item(item))
      total += text_token_weight(item["text"].get_ref<const std::string&>());
    else
      total += compact_weight(item);
  }
  total += text_token_weight(system_prompt);
  total += schema.is_null() ? 10 : compact_weight(schema);
  return total;
}

std::string truncate_middle(std::string_view text, uint64_t max_chars) {
  const auto offsets = char_offsets(text);
  const uint64_t count = offsets.size() - 1;
  if (count <= max_chars) return std::string(text);
  const uint64_t room = max_chars > kElisionMarker.size() ? max_chars - kElisionMarker.size() : 0;
  const uint64_t head = 2 * room / 3;
  const uint64_t tail = room - head;
  std::string out(text.substr(0, offsets[head]));
  out += kElisionMarker;
  out += text.substr(offsets[count - tail]);
  return out;
}

void compact_json_value(nlohmann::ordered_json& value, int level) {
  const CompactionLimits limits = kLevels[std::clamp(level, 1, 6) - 1];
  if (value.is_string()) {
    auto& s = value.get_ref<std::string&>();
    if (char_count(s) > limits.chars) s = truncate_middle(s, limits.chars);
  } else if (value.is_array()) {
    if (value.size() > limits.elements) {
      nlohmann::ordered_json kept = nlohmann::ordered_json::array();
      for (uint64_t index : smart_clip::evidence::evenly_spaced_indexes(value.size(), limits.elements))
        kept.push_back(std::move(value[index]));
      value = std::move(kept);
    }
    for (auto& element : value) compact_json_value(element, level);
  } else if (value.is_object()) {
    for (auto& [key, member] : value.items()) compact_json_value(member, level);
  }
}

std::string compact_embedded_json(std::string_view text, int level) {
  struct Replacement {
    size_t start, end;
    std::string text;
  };
  std::vector<Replacement> replacements;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '{' && text[i] != '[') {
      ++i;
      continue;
    }
    const size_t end = json_block_end(text, i);
    if (end == std::string_view::npos) {
      ++i;
      continue;
    }
    const std::string_view block = text.substr(i, end - i);
    if (common::json::nests_too_deep(block)) {
      i = end;  // left as it stands: converting it would recurse once per level
      continue;
    }
    auto parsed = common::json::parse_or_discarded<nlohmann::json>(block);  // sorted keys
    if (parsed.is_discarded()) {
      ++i;
      continue;
    }
    nlohmann::ordered_json value = parsed;
    compact_json_value(value, level);
    std::string compact = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (compact.size() < block.size()) replacements.push_back({i, end, std::move(compact)});
    i = end;
  }
  std::string out(text);
  for (auto it = replacements.rbegin(); it != replacements.rend(); ++it)
    out.replace(it->start, it->end - it->start, it->text);
  return out;
}

bool shrink_request_context_by_20_percent(LlmContent& content) {
  bool changed = false;
  for (auto& item : content) {
    if (!is_text_item(item)) continue;
    auto& text = item["text"].get_ref<std::string&>();
    const uint64_t count = char_count(text);
    if (count <= 128) continue;
    std::string shorter = truncate_middle(text, std::max<uint64_t>(128, 4 * count / 5));
    if (shorter != text) {
      text = std::move(shorter);
      changed = true;
    }
  }
  return changed;
}

RequestBudget request_budget(uint64_t context_tokens, uint64_t max_output_tokens, uint64_t prompt_margin) {
  RequestBudget budget;
  budget.context_tokens = context_tokens;
  budget.output_reserve = std::max<uint64_t>(256, std::min(context_tokens / 2, max_output_tokens));
  budget.prompt_margin = prompt_margin;
  uint64_t left = context_tokens > budget.output_reserve ? context_tokens - budget.output_reserve : 0;
  budget.input_budget = left > prompt_margin ? left - prompt_margin : 0;
  return budget;
}

BudgetLadderResult fit_request_to_budget(std::string_view system_prompt, LlmContent& content,
                                         const nlohmann::ordered_json& schema, uint64_t tokens_per_image,
                                         uint64_t input_budget) {
  auto estimate = [&] { return estimate_request_tokens(system_prompt, content, schema, tokens_per_image); };
  BudgetLadderResult result;
  result.first_estimate = result.final_estimate = estimate();
  auto fits = [&] { return result.final_estimate <= input_budget; };
  if (fits()) return result;

  for (int level = 1; level <= 6 && !fits(); ++level) {
    for (auto& item : content)
      if (is_text_item(item)) item["text"] = compact_embedded_json(item["text"].get_ref<const std::string&>(), level);
    result.levels = level;
    result.final_estimate = estimate();
  }
  for (int pass = 0; pass < 8 && !fits(); ++pass) {
    nlohmann::ordered_json* longest = nullptr;
    uint64_t longest_chars = 0;
    for (auto& item : content) {
      if (!is_text_item(item)) continue;
      const uint64_t count = char_count(item["text"].get_ref<const std::string&>());
      if (longest == nullptr || count >= longest_chars) {
        longest = &item;
        longest_chars = count;
      }
    }
    if (longest == nullptr || longest_chars <= 512) break;
    auto& text = (*longest)["text"].get_ref<std::string&>();
    text = truncate_middle(text, std::max<uint64_t>(512, 3 * longest_chars / 4));
    result.text_passes = pass + 1;
    result.final_estimate = estimate();
  }
  for (int retry = 0; retry < 3 && !fits(); ++retry) {
    const uint64_t before = result.final_estimate;
    if (!shrink_request_context_by_20_percent(content)) break;
    result.context_retries = retry + 1;
    result.final_estimate = estimate();
    result.retry_estimates.emplace_back(before, result.final_estimate);
  }
  return result;
}

}  // namespace smart_clip::llm
