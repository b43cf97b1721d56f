// Fuzz target: the language model's answers as highlight understanding reads them. The input
// is taken as a localization answer (events normalized onto a candidate window, then as a
// key-moment verdict applied to them) and as a scoring answer (highlights grounded on the
// same candidate, enriched and cut into clip events). Whatever the answer holds, the records
// that come out stay inside their windows and ranges and can be written.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "smart_clip/highlights/highlight_grounding.hpp"
#include "smart_clip/highlights/highlight_record.hpp"
#include "smart_clip/understanding/clip_events.hpp"
#include "smart_clip/understanding/event_timeline.hpp"
#include "smart_clip/understanding/event_types.hpp"

namespace {

using nlohmann::json;

constexpr double kStart = 10, kEnd = 40;

void check_timeline_answer(const json& answer, const json& candidate) {
  auto raw = smart_clip::understanding::localization_answer_events(answer, 0);
  if (!raw) return;
  auto events = smart_clip::understanding::normalize_timeline_events(candidate, *raw);
  smart_clip::understanding::apply_key_moment_repairs(events, answer);
  for (const auto& event : events) {
    FUZZ_CHECK(event.start_sec >= kStart && event.end_sec <= kEnd && event.end_sec > event.start_sec,
               event.to_json().dump());
    FUZZ_CHECK(event.confidence >= 0 && event.confidence <= 1, event.to_json().dump());
    FUZZ_CHECK(smart_clip::understanding::canonical_event_type(event.event_type) == event.event_type, event.event_type);
    if (event.key_moment) {
      auto confidence = smart_clip::understanding::number(*event.key_moment, "confidence");
      FUZZ_CHECK(confidence && *confidence >= 0 && *confidence <= 1, event.key_moment->dump());
    }
    (void)event.to_json().dump();
  }
}

void check_scoring_answer(const json& answer, const json& candidate) {
  const json* items = nullptr;
  if (answer.is_array())
    items = &answer;
  else if (answer.is_object() && answer.contains("highlights") && answer["highlights"].is_array())
    items = &answer["highlights"];
  if (!items) return;
  const json timeline = {
      {"candidates",
       {{{"candidate", candidate},
         {"events", answer.is_object() && answer.contains("events") ? answer["events"] : json::array()}}}}};
  const json transcript = answer.is_object() && answer.contains("transcript") ? answer["transcript"] : json::object();
  for (const auto& item : *items) {
    auto grounded = smart_clip::highlights::ground_highlight(item, {candidate}, timeline, transcript, 0.65, 0);
    if (!grounded) continue;
    const double start = (*grounded)["start_sec"].get<double>(), end = (*grounded)["end_sec"].get<double>();
    FUZZ_CHECK(start >= 0 && end <= kEnd && end > start, grounded->dump());
    FUZZ_CHECK((*grounded)["title"].is_string(), grounded->dump());
    if (grounded->contains("key_moments"))
      for (const auto& moment : (*grounded)["key_moments"]) {
        const double t = moment["time_sec"].get<double>();
        FUZZ_CHECK(t >= start - 0.001 && t <= end + 0.001, moment.dump());
      }
    for (const auto& event : smart_clip::understanding::normalize_clip_events(*grounded, start, end)) {
      const uint64_t at = event["source_time_ms"].get<uint64_t>();
      FUZZ_CHECK(double(at) >= std::floor(start * 1000) && double(at) <= std::ceil(end * 1000), event.dump());
    }
    (void)smart_clip::highlights::highlight_score(*grounded);
    (void)grounded->dump();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const json answer = json::parse(text, nullptr, false);
  if (answer.is_discarded()) return 0;
  const json candidate = {{"start_sec", kStart}, {"end_sec", kEnd}, {"session_index", 0}};
  check_timeline_answer(answer, candidate);
  check_scoring_answer(answer, candidate);
  return 0;
}
