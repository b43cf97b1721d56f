#include "project/exports/highlight_text.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <limits>
#include <string_view>
#include <vector>

#include "common/text/text.hpp"
#include "common/text/utf8.hpp"
#include "project/exports/json_fields.hpp"

namespace project::exports {

namespace {

using Json = nlohmann::json;
using project::exports::first_text;
using project::exports::number;
using project::exports::text_value;

// What was said in a timeline entry or an editing action.
std::optional<std::string> spoken_text(const Json& entry) {
  return first_text(entry, {"transcript", "speech", "quote", "dialogue", "asr_text"});
}

size_t char_count(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size();) {
    size_t n = common::text::utf8_sequence_length(text, i);
    i += n ? n : 1;
    ++count;
  }
  return count;
}

// The title of the highlight's type, by exact match; other types with "_" read as spaces.
std::string type_title(const std::string& type) {
  static const std::pair<std::string_view, std::string_view> kTitles[] = {
      {"ace", "ACE moment"},          {"kill", "Kill moment"},
      {"setup", "Opening segment"},   {"other", "Highlight clip"},
      {"combat", "Combat highlight"}, {"combat_payoff", "Combat highlight"},
      {"clutch", "Clutch play"},      {"gameplay", "Gameplay highlight"},
      {"objective", "Key objective"}, {"team_fight", "Team fight highlight"},
  };
  for (const auto& [key, title] : kTitles)
    if (type == key) return std::string(title);
  std::string out = type;
  for (char& c : out)
    if (c == '_') c = ' ';
  return out;
}

std::string section_title(const Json& highlight, const Json* segment, size_t index) {
  if (auto t = text_value(highlight, "title")) return *t;
  if (auto t = text_value(highlight, "name")) return *t;
  if (segment) {
    if (auto t = text_value(*segment, "title")) return *t;
    if (auto t = text_value(*segment, "name")) return *t;
  }
  if (auto reason = text_value(highlight, "reason"); reason && char_count(*reason) <= 60) return *reason;
  if (auto type = text_value(highlight, "highlight_type")) return type_title(*type);
  return "Highlight " + three_digit_number(index + 1);
}

std::string section_score(const Json& highlight, const Json* segment) {
  std::optional<double> score = number(highlight, "score");
  if (!score) score = number(highlight, "highlight_score");
  if (!score && segment) score = number(*segment, "score");
  double value = score.value_or(0);
  if (value >= 0 && value <= 1) value *= 100;
  value = std::round(value);
  constexpr double kLimit = 9.2e18;
  if (!(value > -kLimit)) value = -kLimit;
  if (value > kLimit) value = kLimit;
  return std::to_string(static_cast<int64_t>(value));
}

std::vector<HighlightTxtBlock> section_blocks(const Json& highlight, const Json* segment, const std::string& summary) {
  std::vector<HighlightTxtBlock> blocks;
  auto collect = [&blocks](const Json& list, auto builder) {
    for (const auto& entry : list)
      if (auto block = builder(entry)) blocks.push_back(std::move(*block));
  };
  if (highlight.is_object()) {
    auto timeline = highlight.find("timeline");
    if (timeline != highlight.end() && timeline->is_array()) collect(*timeline, timeline_entry_txt_block);
  }
  if (blocks.empty() && segment && segment->is_object()) {
    auto actions = segment->find("editing_actions");
    if (actions != segment->end() && actions->is_array()) collect(*actions, editing_action_txt_block);
  }
  if (blocks.empty() && !summary.empty()) {
    double start = number(highlight, "start_sec").value_or(0);
    double end = number(highlight, "end_sec").value_or(start);
    blocks.push_back({summary, std::nullopt, start, end});
  }
  return blocks;
}

}  // namespace

std::string three_digit_number(size_t value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%03zu", value);
  return buffer;
}

std::optional<HighlightTxtBlock> timeline_entry_txt_block(const Json& entry) {
  auto start = number(entry, "start_sec");
  if (!start) return std::nullopt;
  double end = number(entry, "end_sec").value_or(*start);
  if (!(*start < end)) return std::nullopt;
  auto quote = spoken_text(entry);
  auto description = first_text(entry, {"description", "event", "text", "reason"});
  if (description) return HighlightTxtBlock{*description, quote, *start, end};
  if (quote) return HighlightTxtBlock{*quote, std::nullopt, *start, end};
  return std::nullopt;
}

std::optional<HighlightTxtBlock> editing_action_txt_block(const Json& action) {
  auto start = number(action, "start_sec");
  if (!start) return std::nullopt;
  double end = number(action, "end_sec").value_or(*start);
  if (auto quote = spoken_text(action)) {
    std::string text = first_text(action, {"notes", "target", "text", "material"}).value_or("");
    if (text == *quote) text.clear();
    return HighlightTxtBlock{text, quote, *start, end};
  }
  std::string type;
  if (action.is_object()) {
    auto it = action.find("action_type");
    if (it != action.end() && it->is_string()) type = common::text::to_lower_ascii(it->get_ref<const std::string&>());
  }
  bool spoken = type.find("subtitle") != std::string::npos || type.find("caption") != std::string::npos ||
                type.find("speech") != std::string::npos;
  if (spoken) {
    auto detail = first_text(action, {"text", "material"});
    auto text = first_text(action, {"notes", "target"});
    if (!detail && !text) return std::nullopt;
    return HighlightTxtBlock{text.value_or(""), detail, *start, end};
  }
  auto text = first_text(action, {"text", "notes", "target", "material", "action_type"});
  if (!text) return std::nullopt;
  return HighlightTxtBlock{*text, std::nullopt, *start, end};
}

std::string resolve_highlight_txt_summary(const Json& value) {
  return first_text(value, {"description", "reason", "evidence_summary"}).value_or("");
}

std::string format_clock_time(double seconds) {
  if (!(seconds > 0)) seconds = 0;
  double rounded = std::round(seconds);
  uint64_t s = rounded >= 1.8e19 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(rounded);
  uint64_t h = s / 3600, m = (s % 3600) / 60, c = s % 60;
  char buffer[64];
  if (s < 3600)
    std::snprintf(buffer, sizeof buffer, "%llu:%02llu", static_cast<unsigned long long>(m),
                  static_cast<unsigned long long>(c));
  else
    std::snprintf(buffer, sizeof buffer, "%llu:%02llu:%02llu", static_cast<unsigned long long>(h),
                  static_cast<unsigned long long>(m), static_cast<unsigned long long>(c));
  return buffer;
}

std::string format_highlight_txt_section(const Json& highlight, const Json* editing_segment, size_t index) {
  std::string summary = resolve_highlight_txt_summary(highlight);
  std::vector<std::string> lines;
  lines.push_back(section_title(highlight, editing_segment, index) + "\u3010" +
                  section_score(highlight, editing_segment) + "\u3011");
  if (!summary.empty()) lines.push_back(summary);
  auto blocks = section_blocks(highlight, editing_segment, summary);
  if (!blocks.empty() && !summary.empty()) lines.emplace_back();
  for (const auto& block : blocks) {
    lines.push_back("[" + format_clock_time(block.start_sec) + "-" + format_clock_time(block.end_sec) + "]");
    if (!block.text.empty()) lines.push_back(block.text);
    if (block.detail && !block.detail->empty()) lines.push_back(*block.detail);
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace project::exports
