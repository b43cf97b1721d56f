#include "smart_clip/understanding/clip_intent.hpp"

#include <algorithm>
#include <string>
#include <vector>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/text/text.hpp"
#include "common/text/text_lists.hpp"
#include "smart_clip/numeric.hpp"
#include "smart_clip/understanding/clip_understanding.hpp"
#include "smart_clip/understanding/understanding_io.hpp"

namespace smart_clip::understanding {

using nlohmann::json;

namespace {

struct Rule {
  std::vector<std::string_view> words;
  const char* value;
};

using common::text::contains_any;

// The value of the first rule whose words the lowered text contains.
const char* classify(std::string_view lowered, const std::vector<Rule>& rules, const char* fallback) {
  for (const Rule& rule : rules)
    if (contains_any(lowered, rule.words)) return rule.value;
  return fallback;
}

const std::vector<Rule> kIntentRules = {
    {{"clutch", "final"}, "clutch_moment"},
    {{"reaction", "quote"}, "reaction_quote"},
    {{"loot", "item", "discover"}, "item_discovery"},
    {{"funny", "fail"}, "funny_moment"},
    {{"kill", "elimination", "payoff"}, "combat_payoff"},
};
const std::vector<Rule> kRoleRules = {
    {{"kill", "elimination", "payoff", "final", "win"}, "payoff"},
    {{"reaction", "react"}, "reaction"},
    {{"quote", "dialog", "speech"}, "quote"},
    {{"loot", "item", "discover"}, "discovery"},
    {{"setup", "engage", "approach", "aim"}, "setup"},
};

std::string string_or(const json& object, const char* key, std::string fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

uint64_t sub_or_zero(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

json beats_from_timeline(const json& timeline, uint64_t clip_start_ms, uint64_t clip_end_ms) {
  json beats = json::array();
  uint64_t position = 0;
  for (const json& entry : timeline) {
    ++position;
    auto start = json_number_at(entry, "start_sec");
    if (!start) continue;
    auto end_sec = json_number_at(entry, "end_sec");
    double entry_end = end_sec ? std::max(*end_sec, *start) : *start;
    uint64_t beat_start = std::max(seconds_to_ms(*start), clip_start_ms);
    uint64_t beat_end = std::min(seconds_to_ms(entry_end), clip_end_ms);
    if (beat_end < beat_start) continue;
    std::string text = "beat";
    for (const char* key : {"event", "event_type", "label"}) {
      if (!entry.is_object() || !entry.contains(key)) continue;
      if (entry[key].is_string()) text = entry[key].get<std::string>();
      break;
    }
    beats.push_back(json{{"beat_id", "beat-" + item_number(position)},
                         {"role", clip_beat_role(text)},
                         {"label", text},
                         {"source_start_ms", beat_start},
                         {"source_end_ms", beat_end},
                         {"local_start_ms", sub_or_zero(beat_start, clip_start_ms)},
                         {"local_end_ms", sub_or_zero(beat_end, clip_start_ms)}});
  }
  return beats;
}

json beats_from_events(const std::vector<json>& events, uint64_t clip_start_ms, uint64_t clip_duration_ms) {
  json beats = json::array();
  uint64_t position = 0;
  for (const json& event : events) {
    ++position;
    uint64_t start = json_unsigned_at(event, "source_start_ms").value_or(0);
    uint64_t end = json_unsigned_at(event, "source_end_ms").value_or(start);
    std::string type = string_or(event, "type", "event");
    beats.push_back(json{{"beat_id", "beat-" + item_number(position)},
                         {"role", clip_beat_role(type)},
                         {"label", string_or(event, "label", type)},
                         {"source_start_ms", start},
                         {"source_end_ms", end},
                         {"local_start_ms", sub_or_zero(start, clip_start_ms)},
                         {"local_end_ms", std::min(clip_duration_ms, sub_or_zero(end, clip_start_ms))}});
  }
  return beats;
}

}  // namespace

uint8_t event_priority(std::string_view text) {
  static constexpr std::pair<std::string_view, uint8_t> kTable[] = {
      {"final", 100},   {"clutch", 95}, {"kill", 90},      {"elimination", 90}, {"payoff", 85},
      {"reaction", 75}, {"quote", 70},  {"explosion", 65}, {"loot", 55},
  };
  const std::string lowered = common::text::to_lower_ascii(text);
  for (const auto& [word, priority] : kTable)
    if (lowered.find(word) != std::string::npos) return priority;
  return 0;
}

std::string infer_clip_intent(const json& highlight, const std::vector<json>& events) {
  std::string type;
  if (highlight.is_object()) {
    auto it = highlight.find("highlight_type");
    if (it == highlight.end()) it = highlight.find("type");
    if (it != highlight.end() && it->is_string()) type = it->get<std::string>();
  }
  std::string examined = common::text::to_lower_ascii(type);
  bool keyword = false;
  for (const Rule& rule : kIntentRules) keyword = keyword || contains_any(examined, rule.words);
  if (!keyword) {
    examined += " " + string_or(highlight, "reason", "");
    for (const json& event : events) examined += " " + string_or(event, "type", "");
    examined = common::text::to_lower_ascii(examined);
  }
  return classify(examined, kIntentRules, "generic_highlight");
}

std::string clip_beat_role(std::string_view text) {
  return classify(common::text::to_lower_ascii(text), kRoleRules, "context");
}

json normalize_clip_beats(const json& highlight, const std::vector<json>& events, double start, double end) {
  const uint64_t clip_start_ms = seconds_to_ms(start);
  const uint64_t clip_duration_ms = seconds_to_ms(end - start);
  if (highlight.is_object()) {
    auto timeline = highlight.find("timeline");
    if (timeline != highlight.end() && timeline->is_array() && !timeline->empty())
      return beats_from_timeline(*timeline, clip_start_ms, seconds_to_ms(end));
  }
  return beats_from_events(events, clip_start_ms, clip_duration_ms);
}

}  // namespace smart_clip::understanding
