#include "smart_clip/highlights/highlight_record.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/text/text.hpp"
#include "common/text/utf8.hpp"
#include "smart_clip/numeric.hpp"
#include "smart_clip/understanding/understanding_io.hpp"

namespace smart_clip::highlights {

namespace {

using nlohmann::json;

constexpr double kSameMomentSeconds = 0.5;
constexpr size_t kTitleMaxChars = 80;
constexpr const char* kDecisiveWarning = "warning: decisive outcome could not be localized reliably";
constexpr std::array<std::string_view, 9> kDecisiveClaimWords{"kill", "elimination", "eliminated", "finish", "knock",
                                                              "wipe", "death",       "击杀",       "淘汰"};

bool non_blank(const json& value) {
  return value.is_string() && !common::text::trim_white_space(value.get_ref<const std::string&>()).empty();
}

int key_moment_priority(const json& moment) {
  auto it = moment.find("type");
  if (it == moment.end() || !it->is_string()) return 0;
  const std::string& type = it->get_ref<const std::string&>();
  if (type == "team_wipe" || type == "squad_wipe") return 5;
  if (type == "kill" || type == "elimination") return 4;
  if (type == "finish") return 3;
  if (type == "knock") return 2;
  if (type == "death") return 1;
  return 0;
}

std::string highlight_type_title(const json& highlight) {
  static const std::array<std::pair<std::string_view, std::string_view>, 9> kTitles{{
      {"ace", "ACE Moment"},
      {"kill", "Kill Moment"},
      {"setup", "Setup"},
      {"combat", "Combat Highlight"},
      {"combat_payoff", "Combat Highlight"},
      {"clutch", "Clutch Moment"},
      {"gameplay", "Gameplay Highlight"},
      {"objective", "Objective Highlight"},
      {"team_fight", "Team Fight Highlight"},
  }};
  auto it = highlight.find("highlight_type");
  if (it != highlight.end() && it->is_string())
    for (const auto& [type, title] : kTitles)
      if (type == it->get_ref<const std::string&>()) return std::string(title);
  return "Highlight";
}

std::string detail_text(const json& highlight) {
  const std::string r = smart_clip::understanding::trimmed_string_at(highlight, "reason"),
                    e = smart_clip::understanding::trimmed_string_at(highlight, "evidence_summary");
  if (!r.empty() && !e.empty()) return e == r || e.starts_with(r) ? e : r + ": " + e;
  if (!r.empty()) return r;
  if (!e.empty()) return e;
  const json* value = nullptr;
  if (highlight.contains("description"))
    value = &highlight["description"];
  else if (highlight.contains("highlight_type"))
    value = &highlight["highlight_type"];
  if (value && non_blank(*value))
    return std::string(common::text::trim_white_space(value->get_ref<const std::string&>()));
  return "Highlight";
}

// Items inside [start, end] with a text, clamped, rounded and labelled; `text_keys` are tried in order.
json clean_items(const json& highlight, std::string_view key, std::initializer_list<std::string_view> text_keys,
                 std::string_view text_key_out, double start, double end) {
  json out = json::array();
  auto list = highlight.find(key);
  if (list == highlight.end() || !list->is_array()) return out;
  for (const auto& item : *list) {
    auto s = json_number_at(item, "start_sec"), e = json_number_at(item, "end_sec");
    if (!s || !e) continue;
    const double cs = clamp_range(*s, start, end), ce = clamp_range(*e, start, end);
    if (!(ce > cs)) continue;
    const json* text = nullptr;
    for (std::string_view k : text_keys)
      if (item.contains(k)) {
        text = &item[k];
        break;
      }
    if (!text || !non_blank(*text)) continue;
    json kept = item;
    kept["start_sec"] = round_to(cs, 3);
    kept["end_sec"] = round_to(ce, 3);
    kept[text_key_out] = std::string(common::text::trim_white_space(text->get_ref<const std::string&>()));
    kept["time_range"] = time_range_label(cs, ce);
    out.push_back(std::move(kept));
  }
  return out;
}

std::optional<json> normalized_key_moment(const json& candidate, double start, double end) {
  if (!candidate.is_object()) return std::nullopt;
  auto time = json_number_at(candidate, "time_sec");
  if (!time) return std::nullopt;
  json moment = candidate;
  moment["time_sec"] = round_to(clamp_range(*time, start, end), 3);
  if (!moment.contains("type")) moment["type"] = "key_moment";
  if (!moment.contains("label")) moment["label"] = "Key moment";
  if (auto confidence = json_number_at(moment, "confidence")) moment["confidence"] = clamp01(*confidence);
  return moment;
}

bool same_type(const json& a, const json& b) {
  const json* ta = a.contains("type") ? &a["type"] : nullptr;
  const json* tb = b.contains("type") ? &b["type"] : nullptr;
  const bool sa = ta && ta->is_string(), sb = tb && tb->is_string();
  if (sa && sb) return *ta == *tb;
  return !sa && !sb;
}

double confidence_of(const json& moment) { return json_number_at(moment, "confidence").value_or(0); }

std::vector<json> collect_key_moments(const json& highlight, const json& timeline, const json& source_events,
                                      double start, double end) {
  std::vector<const json*> candidates;
  if (highlight.contains("key_moment") && highlight["key_moment"].is_object())
    candidates.push_back(&highlight["key_moment"]);
  if (highlight.contains("key_moments") && highlight["key_moments"].is_array())
    for (const auto& item : highlight["key_moments"]) candidates.push_back(&item);
  for (const json* list : {&source_events, &timeline})
    for (const auto& item : *list)
      if (item.contains("key_moment") && item["key_moment"].is_object()) candidates.push_back(&item["key_moment"]);
  std::vector<json> accepted;
  for (const json* candidate : candidates) {
    auto moment = normalized_key_moment(*candidate, start, end);
    if (!moment) continue;
    const double t = json_number_at(*moment, "time_sec").value_or(0);
    auto match = std::find_if(accepted.begin(), accepted.end(), [&](const json& a) {
      return same_type(a, *moment) && std::abs(json_number_at(a, "time_sec").value_or(0) - t) <= kSameMomentSeconds;
    });
    if (match == accepted.end())
      accepted.push_back(std::move(*moment));
    else if (confidence_of(*moment) > confidence_of(*match))
      *match = std::move(*moment);
  }
  std::stable_sort(accepted.begin(), accepted.end(), [](const json& a, const json& b) {
    return total_less(json_number_at(a, "time_sec").value_or(0), json_number_at(b, "time_sec").value_or(0));
  });
  return accepted;
}

bool unverified_decisive_claim(const json& highlight, const json& source_events) {
  const bool unlocalized_combat = std::any_of(source_events.begin(), source_events.end(), [](const json& event) {
    const std::string type = event.value("event_type", "");
    return (type == "combat" || type == "other") && !(event.contains("key_moment") && event["key_moment"].is_object());
  });
  if (!unlocalized_combat) return false;
  std::string joined;
  for (std::string_view key : {"highlight_type", "title", "reason", "evidence_summary", "description"})
    if (highlight.contains(key) && highlight[key].is_string())
      joined += (joined.empty() ? "" : " ") + highlight[key].get<std::string>();
  joined = common::text::to_lower_ascii(joined);
  return std::any_of(kDecisiveClaimWords.begin(), kDecisiveClaimWords.end(),
                     [&](std::string_view word) { return joined.find(word) != std::string::npos; });
}

bool acceptable_title(const std::string& text, bool reject_strategy) {
  if (text.empty() || looks_like_internal_highlight_identifier(text)) return false;
  return !(reject_strategy && text.starts_with("strategy:"));
}

std::string first_chars(std::string_view text, size_t count) {
  size_t at = 0;
  for (size_t n = 0; n < count && at < text.size(); ++n) at += common::text::utf8_sequence_length(text, at);
  return std::string(text.substr(0, std::min(at, text.size())));
}

}  // namespace

double highlight_score(const json& highlight) {
  for (std::string_view key : {"highlight_score", "score", "confidence"})
    if (auto value = json_number_at(highlight, key)) return *value;
  return 0;
}

void sort_highlights_by_score(std::vector<json>& highlights) {
  std::stable_sort(highlights.begin(), highlights.end(),
                   [](const json& a, const json& b) { return total_less(highlight_score(b), highlight_score(a)); });
}

bool highlights_represent_same_window(const json& a, const json& b) {
  const double as = json_number_at(a, "start_sec").value_or(0), ae = json_number_at(a, "end_sec").value_or(as);
  const double bs = json_number_at(b, "start_sec").value_or(0), be = json_number_at(b, "end_sec").value_or(bs);
  const double overlap = std::max(0.0, std::min(ae, be) - std::max(as, bs));
  const double shorter = std::max(1e-9, std::min(ae - as, be - bs));
  return overlap / shorter >= 0.5;
}

std::string time_label(double seconds) {
  // Times past what a whole number of seconds holds (a language model may write 1e308) saturate.
  constexpr double kPastLargest = 18446744073709551616.0;  // 2^64
  const double rounded = std::round(seconds);
  const uint64_t s = !(rounded > 0) || !std::isfinite(rounded) ? 0
                     : rounded >= kPastLargest                 ? std::numeric_limits<uint64_t>::max()
                                                               : static_cast<uint64_t>(rounded);
  char buffer[64];
  if (s < 3600)
    std::snprintf(buffer, sizeof buffer, "%llu:%02llu", (unsigned long long)(s / 60), (unsigned long long)(s % 60));
  else
    std::snprintf(buffer, sizeof buffer, "%llu:%02llu:%02llu", (unsigned long long)(s / 3600),
                  (unsigned long long)(s / 60 % 60), (unsigned long long)(s % 60));
  return buffer;
}

std::string time_range_label(double start, double end) { return time_label(start) + "-" + time_label(end); }

bool looks_like_internal_highlight_identifier(std::string_view text) {
  std::string key = common::text::to_lower_ascii(common::text::trim_white_space(text));
  return std::all_of(key.begin(), key.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || c == '_' || c == ' ' || c == '-'; });
}

json enrich_highlight_detail(json highlight) {
  if (!highlight.is_object()) return highlight;
  const double start = json_number_at(highlight, "start_sec").value_or(0);
  const double end = json_number_at(highlight, "end_sec").value_or(start);
  if (!(end > start)) return highlight;
  highlight["time_range"] = time_range_label(start, end);
  const std::string detail = detail_text(highlight);
  if (!(highlight.contains("description") && non_blank(highlight["description"]))) highlight["description"] = detail;

  json timeline = clean_items(highlight, "timeline", {"event", "description", "text", "reason"}, "event", start, end);
  json source_events = clean_items(highlight, "source_events", {"event_type"}, "event_type", start, end);
  if (timeline.empty())
    timeline.push_back(json{{"start_sec", round_to(start, 3)},
                            {"end_sec", round_to(end, 3)},
                            {"event", detail},
                            {"time_range", highlight["time_range"]}});
  highlight["timeline"] = timeline;
  if (source_events.empty())
    highlight.erase("source_events");
  else
    highlight["source_events"] = source_events;

  std::vector<json> moments = collect_key_moments(highlight, timeline, source_events, start, end);
  if (!moments.empty()) {
    size_t primary = 0;
    for (size_t i = 1; i < moments.size(); ++i) {
      const int p = key_moment_priority(moments[i]), q = key_moment_priority(moments[primary]);
      if (p > q || (p == q && confidence_of(moments[i]) >= confidence_of(moments[primary]))) primary = i;
    }
    highlight["key_moment"] = moments[primary];
    highlight["key_moments"] = moments;
    highlight.erase("key_moment_validation");
  } else {
    highlight.erase("key_moment");
    highlight.erase("key_moments");
    if (unverified_decisive_claim(highlight, source_events)) {
      highlight["confidence"] = std::min(json_number_at(highlight, "confidence").value_or(0), 0.6);
      highlight["key_moment_validation"] = kDecisiveWarning;
      highlight["title"] = "Combat Encounter";
      highlight["reason"] = "Combat is visible, but the decisive outcome could not be localized reliably.";
      highlight["evidence_summary"] = "The available evidence confirms combat, not a precise decisive result.";
    }
  }

  std::string title = smart_clip::understanding::trimmed_string_at(highlight, "title");
  if (!acceptable_title(title, false)) {
    title = smart_clip::understanding::trimmed_string_at(highlight, "reason");
    if (!acceptable_title(title, true)) {
      title = std::string(common::text::trim_white_space(detail));
      if (!acceptable_title(title, true)) title = highlight_type_title(highlight);
    }
  }
  highlight["title"] = first_chars(title, kTitleMaxChars);
  return highlight;
}

}  // namespace smart_clip::highlights
