#include "smart_clip/understanding/event_types.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/text/text.hpp"
#include "common/text/utf8.hpp"
#include "smart_clip/numeric.hpp"

namespace smart_clip::understanding {

namespace {

using nlohmann::json;

constexpr std::array<std::pair<std::string_view, std::string_view>, 29> kEventTypeTable{{
    {"ui", "ui"},
    {"menu", "ui"},
    {"lobby", "ui"},
    {"kill", "elimination"},
    {"killed", "elimination"},
    {"eliminate", "elimination"},
    {"elimination", "elimination"},
    {"player_kill", "elimination"},
    {"wipe", "squad_wipe"},
    {"team_wipe", "squad_wipe"},
    {"squad_wipe", "squad_wipe"},
    {"down", "knock"},
    {"knock", "knock"},
    {"knocked", "knock"},
    {"death", "death"},
    {"player_down", "death"},
    {"player_eliminated", "death"},
    {"finish", "finish"},
    {"fight", "combat"},
    {"action", "combat"},
    {"payoff", "combat"},
    {"combat", "combat"},
    {"combat_payoff", "combat"},
    {"setup", "setup"},
    {"escape", "escape"},
    {"objective", "objective"},
    {"movement", "movement"},
    {"dialogue", "dialogue"},
    {"idle", "idle"},
}};

// The key-moment type a derived event type names, first rule first.
struct KeyMomentRule {
  std::array<std::string_view, 4> needles;
  std::string_view type;
};
constexpr std::array<KeyMomentRule, 4> kKeyMomentRules{{
    {{"team_wipe", "squad_wipe", "enemy_team_wiped", "wipe"}, "squad_wipe"},
    {{"death", "dead", "player_down", "player_eliminated"}, "death"},
    {{"knock", "down", "", ""}, "knock"},
    {{"kill", "elimination", "eliminate", "finish"}, "kill"},
}};

bool non_blank_string(const json& value) {
  return value.is_string() && !common::text::trim_white_space(value.get_ref<const std::string&>()).empty();
}

std::optional<std::string> derived_key_moment_type(std::string_view event_type) {
  std::string derived = common::text::to_lower_ascii(common::text::trim_white_space(event_type));
  std::replace(derived.begin(), derived.end(), '-', '_');
  for (const auto& rule : kKeyMomentRules)
    for (std::string_view needle : rule.needles)
      if (!needle.empty() && derived.find(needle) != std::string::npos) return std::string(rule.type);
  return std::nullopt;
}

}  // namespace

std::string canonical_event_type(std::string_view text) {
  std::string key = common::text::to_lower_ascii(common::text::trim_white_space(text));
  std::replace(key.begin(), key.end(), '-', '_');
  std::replace(key.begin(), key.end(), ' ', '_');
  for (const auto& [from, to] : kEventTypeTable)
    if (from == key) return std::string(to);
  return "other";
}

bool is_decisive_event_type(std::string_view type) {
  return type == "knock" || type == "elimination" || type == "finish" || type == "death" || type == "squad_wipe";
}

std::string key_moment_label(std::string_view type) {
  if (type == "knock") return "Knock";
  if (type == "death") return "Death";
  if (type == "finish") return "Finish";
  if (type == "squad_wipe") return "Squad wipe";
  if (type == "elimination") return "Elimination";
  return "Key moment";
}

std::optional<double> number(const json& object, std::string_view key) { return json_number_at(object, key); }

std::optional<json> normalize_event_key_moment(const json& event, std::string_view event_type, double start, double end,
                                               double confidence) {
  static const json kEmpty = json::object();
  const json& km = event.is_object() && event.contains("key_moment") && event["key_moment"].is_object()
                       ? event["key_moment"]
                       : kEmpty;
  std::string type;
  if (km.contains("type") && non_blank_string(km["type"])) {
    type = km["type"].get<std::string>();
  } else if (auto derived = derived_key_moment_type(event_type)) {
    type = *derived;
  } else {
    return std::nullopt;
  }
  std::optional<double> time;
  for (std::string_view key : {"time_sec", "timestamp_sec", "sec"})
    if (!time) time = number(km, key);
  if (!time) {
    if (event.is_object() && event.contains("key_moment_verified")) return std::nullopt;
    time = end;
  }
  const double at = std::clamp(*time, start, end);
  const double conf = clamp01(number(km, "confidence").value_or(confidence));
  json evidence = json::array();
  if (km.contains("evidence") && km["evidence"].is_array())
    for (const auto& item : km["evidence"])
      if (item.is_string() && !common::text::trimmed(item.get<std::string>()).empty())
        evidence.push_back(common::text::trimmed(item.get<std::string>()));
  if (evidence.empty() && event.is_object())
    for (std::string_view key : {"visual_evidence", "asr_evidence"})
      if (event.contains(key) && non_blank_string(event[key]))
        evidence.push_back(common::text::trimmed(event[key].get<std::string>()));
  std::string label =
      km.contains("label") && non_blank_string(km["label"]) ? km["label"].get<std::string>() : key_moment_label(type);
  return json{{"time_sec", round_to(at, 3)},
              {"type", type},
              {"label", label},
              {"confidence", round_to(conf, 4)},
              {"evidence", std::move(evidence)}};
}

}  // namespace smart_clip::understanding
