#include "smart_clip/understanding/clip_events.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <nlohmann/json.hpp>

#include "common/text/text.hpp"
#include "smart_clip/numeric.hpp"
#include "smart_clip/understanding/understanding_io.hpp"

namespace smart_clip::understanding {

namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 5> kEndMomentWords{"kill", "elimination", "payoff", "final", "win"};

uint64_t to_ms(double seconds) {
  const double ms = std::round(seconds * 1000.0);
  return ms > 0 && std::isfinite(ms) ? static_cast<uint64_t>(ms) : 0;
}

std::string type_text(const json& event) {
  for (std::string_view key : {"event_type", "type", "event"}) {
    auto it = event.find(key);
    if (it != event.end()) return it->is_string() ? it->get<std::string>() : "event";
  }
  return "event";
}

const json* first_object(const json& source, std::initializer_list<std::string_view> keys, bool* any_present) {
  for (std::string_view key : keys) {
    auto it = source.find(key);
    if (it == source.end()) continue;
    if (any_present) *any_present = true;
    return it->is_object() ? &*it : nullptr;
  }
  return nullptr;
}

json string_or_null(const json& event, std::string_view key) {
  auto it = event.find(key);
  return it != event.end() && it->is_string() ? *it : json("");
}

}  // namespace

std::vector<json> normalize_clip_events(const json& highlight, double clip_start, double clip_end) {
  std::vector<json> accepted;
  if (!highlight.is_object()) return accepted;
  for (std::string_view list_key : {"source_events", "events", "timeline"}) {
    auto list = highlight.find(list_key);
    if (list == highlight.end() || !list->is_array()) continue;
    for (const auto& event : *list) {
      if (!event.is_object()) continue;
      auto start = json_number_at(event, "start_sec");
      if (!start) start = json_number_at(event, "time_sec");
      if (!start) continue;
      auto raw_end = json_number_at(event, "end_sec");
      const double end = raw_end ? std::max(*raw_end, *start) : *start;
      if (!(*start <= clip_end && end >= clip_start)) continue;
      const std::string type = type_text(event);
      const double clipped_start = std::max(*start, clip_start), clipped_end = std::min(end, clip_end);
      const json* key_moment =
          event.contains("key_moment") && event["key_moment"].is_object() ? &event["key_moment"] : nullptr;
      double moment;
      if (auto t = key_moment ? json_number_at(*key_moment, "time_sec") : std::nullopt) {
        moment = *t;
      } else {
        const std::string lowered = common::text::to_lower_ascii(type);
        const bool at_end = std::any_of(kEndMomentWords.begin(), kEndMomentWords.end(),
                                        [&](std::string_view w) { return lowered.find(w) != std::string::npos; });
        moment = at_end ? clipped_end : clipped_start;
      }
      moment = clamp_range(moment, clip_start, clip_end);

      json out = {{"event_id", "event-" + item_number(accepted.size() + 1)},
                  {"type", type},
                  {"source_start_ms", to_ms(clipped_start)},
                  {"source_end_ms", to_ms(clipped_end)},
                  {"source_time_ms", to_ms(moment)},
                  {"local_time_ms", to_ms(moment - clip_start)},
                  {"visual_evidence", string_or_null(event, "visual_evidence")},
                  {"audio_evidence", string_or_null(event, "asr_evidence")},
                  {"is_explicit_key_moment", key_moment != nullptr}};
      out["label"] = key_moment && key_moment->contains("label") && (*key_moment)["label"].is_string()
                         ? (*key_moment)["label"]
                         : json(type);
      std::optional<double> confidence = key_moment ? json_number_at(*key_moment, "confidence") : std::nullopt;
      if (!confidence) confidence = json_number_at(event, "confidence");
      out["confidence"] = confidence ? json(static_cast<double>(*confidence)) : json(nullptr);
      if (key_moment && key_moment->contains("type") && (*key_moment)["type"].is_string())
        out["key_moment_type"] = (*key_moment)["type"];
      if (key_moment && key_moment->contains("evidence") && (*key_moment)["evidence"].is_array()) {
        json evidence = json::array();
        for (const auto& item : (*key_moment)["evidence"])
          evidence.push_back(item.is_string() ? item : json(item.dump()));
        out["evidence"] = std::move(evidence);
      }
      bool event_has_box = false;
      const json* box = first_object(event, {"bbox", "box", "region"}, &event_has_box);
      if (!event_has_box && key_moment) box = first_object(*key_moment, {"bbox", "box", "region"}, nullptr);
      if (box) out["bbox"] = *box;

      const bool duplicate = std::any_of(accepted.begin(), accepted.end(), [&](const json& a) {
        return a["type"] == out["type"] && a["source_start_ms"] == out["source_start_ms"] &&
               a["source_end_ms"] == out["source_end_ms"];
      });
      if (!duplicate) accepted.push_back(std::move(out));
    }
  }
  std::stable_sort(accepted.begin(), accepted.end(), [](const json& a, const json& b) {
    const uint64_t ta = a.value("source_time_ms", uint64_t{0}), tb = b.value("source_time_ms", uint64_t{0});
    if (ta != tb) return ta < tb;
    return a.value("type", std::string()) < b.value("type", std::string());
  });
  return accepted;
}

}  // namespace smart_clip::understanding
