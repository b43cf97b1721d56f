#include "smart_clip/highlights/highlight_grounding.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "common/text/utf8.hpp"
#include "smart_clip/evidence/transcript_evidence.hpp"
#include "smart_clip/highlights/highlight_record.hpp"
#include "smart_clip/numeric.hpp"

namespace smart_clip::highlights {

namespace {

using nlohmann::json;

constexpr double kEventReachSeconds = 30.0;
constexpr double kQuoteReachSeconds = 12.0;
constexpr double kLeadInSeconds = 30.0;
constexpr double kMinimumSeconds = 8.0;
constexpr double kSecondsPerBeat = 20.0 / 3.0;
constexpr double kWarningConfidence = 0.6;
constexpr double kDowngradedConfidence = 0.4;
constexpr double kMinimumCandidateOverlap = 0.5;

constexpr std::array<std::string_view, 14> kVisualWording{
    "visual evidence", "local frames", "frames show", "visible",  "shoots", "shooting",  "tracks",
    "engaging",        "engages",      "eliminating", "opponent", "enemy",  "crosshair", "gameplay"};

double num(const json& object, std::string_view key, double fallback) {
  return json_number_at(object, key).value_or(fallback);
}

void append_quoted(std::string_view text, char mark, std::vector<std::string>& out) {
  bool open = false;
  size_t from = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != mark) continue;
    if (!open) {
      open = true;
      from = i + 1;
      continue;
    }
    open = false;
    auto phrase = common::text::trim_white_space(text.substr(from, i - from));
    if (!phrase.empty()) out.emplace_back(phrase);
  }
}

std::string joined_strings(const json& highlight, std::initializer_list<std::string_view> keys) {
  std::string joined;
  bool first = true;
  for (std::string_view key : keys) {
    auto it = highlight.find(key);
    if (it == highlight.end() || !it->is_string()) continue;
    joined += (first ? "" : " ") + it->get<std::string>();
    first = false;
  }
  return joined;
}

std::vector<std::string> normalized_phrases(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& phrase : quoted_phrases(text))
    if (auto n = normalize_grounding_text(phrase); !n.empty()) out.push_back(std::move(n));
  return out;
}

// The events of the timeline entries whose candidate window overlaps [cs, ce], in document order.
std::vector<json> nearby_events(const json& event_timeline, double cs, double ce) {
  std::vector<json> out;
  if (!event_timeline.is_object() || !event_timeline.contains("candidates") || !event_timeline["candidates"].is_array())
    return out;
  for (const auto& entry : event_timeline["candidates"]) {
    if (!entry.is_object()) continue;
    const json& window = entry.contains("candidate") ? entry["candidate"] : entry;
    const double s = num(window, "start_sec", 0), e = num(window, "end_sec", s);
    if (!(s < ce && e > cs)) continue;
    if (!entry.contains("events") || !entry["events"].is_array()) continue;
    for (const auto& event : entry["events"]) out.push_back(event);
  }
  return out;
}

bool has_item(const json& list, double a, double b, std::string_view key, const std::string& text) {
  return std::any_of(list.begin(), list.end(), [&](const json& item) {
    auto s = json_number_at(item, "start_sec"), e = json_number_at(item, "end_sec");
    auto it = item.find(key);
    return s && e && *s == a && *e == b && it != item.end() && it->is_string() && *it == text;
  });
}

// A time range in seconds.
struct SecondsRange {
  double start = 0;
  double end = 0;
};

// The highlight's own range widened to its own beats, each beat held inside the candidate.
SecondsRange widened_to_own_beats(const json& highlight, const json& own_timeline, SecondsRange candidate) {
  SecondsRange span{num(highlight, "start_sec", candidate.start), num(highlight, "end_sec", candidate.end)};
  for (const auto& item : own_timeline) {
    if (auto a = json_number_at(item, "start_sec"))
      span.start = std::min(span.start, clamp_range(*a, candidate.start, candidate.end));
    if (auto b = json_number_at(item, "end_sec"))
      span.end = std::max(span.end, clamp_range(*b, candidate.start, candidate.end));
  }
  return span;
}

// Widened to every event of the candidate within reach of the range.
SecondsRange widened_to_events(SecondsRange span, const std::vector<json>& events, SecondsRange candidate) {
  for (const auto& event : events) {
    const double a = num(event, "start_sec", candidate.start), b = num(event, "end_sec", a);
    if (!(b >= candidate.start && a <= candidate.end)) continue;
    if (!(a <= span.end + kEventReachSeconds && b >= span.start - kEventReachSeconds)) continue;
    span.start = std::min(span.start, a);
    span.end = std::max(span.end, b);
  }
  return span;
}

// Widened, by at most kQuoteReachSeconds each way, to the speech the highlight's texts quote.
SecondsRange widened_to_quoted_speech(SecondsRange span, const json& highlight, const json& transcript, SecondsRange candidate) {
  const auto phrases = normalized_phrases(joined_strings(highlight, {"reason", "evidence_summary", "description"}));
  if (phrases.empty()) return span;
  for (const auto& segment :
       smart_clip::evidence::strict_asr_segments_for_windows(transcript, {{candidate.start, candidate.end}})) {
    const std::string spoken = normalize_grounding_text(segment.value("text", std::string()));
    const bool quoted = std::any_of(phrases.begin(), phrases.end(),
                                    [&](const std::string& p) { return spoken.find(p) != std::string::npos; });
    if (!quoted) continue;
    const double seg_start = num(segment, "start_sec", span.start), seg_end = num(segment, "end_sec", span.end);
    const double new_start = std::min(span.start, std::max(seg_start, span.start - kQuoteReachSeconds));
    const double new_end = std::max(span.end, std::min(seg_end, span.end + kQuoteReachSeconds));
    span = {new_start, new_end};
  }
  return span;
}

// The range held between the lead-in before the candidate and the candidate's end, at least
// kMinimumSeconds long and kSecondsPerBeat for each beat of its own, and at least 1 s.
SecondsRange fitted_to_length(SecondsRange span, const json& own_timeline, SecondsRange candidate) {
  size_t valid_beats = 0;
  for (const auto& item : own_timeline) {
    const double a = num(item, "start_sec", 0), b = num(item, "end_sec", a);
    if (b > a) ++valid_beats;
  }
  const double m = std::max(kMinimumSeconds, double(valid_beats) * kSecondsPerBeat);
  const double lo = std::max(candidate.start - kLeadInSeconds, 0.0), hi = candidate.end;
  double start = std::max(span.start, lo);
  double end = std::min(std::max(span.end, span.start + m), hi);
  if (end - start < m) {
    const double c = (start + end) / 2;
    start = std::max(c - m / 2, lo);
    end = std::min(c + m / 2, hi);
  }
  if (end - start < m) end = std::min(start + m, hi);
  if (end - start < m) start = std::max(end - m, lo);
  end = std::min(std::max(end, start + 1), hi);
  return {start, end};
}

// The first five beat texts, "; " between them.
std::string beat_summary(const std::vector<json>& beats) {
  std::string summary;
  size_t taken = 0;
  for (const auto& beat : beats) {
    if (taken == 5) break;
    auto it = beat.find("event");
    if (it == beat.end() || !it->is_string() ||
        common::text::trim_white_space(it->get_ref<const std::string&>()).empty())
      continue;
    summary += (taken++ ? "; " : "") + it->get<std::string>();
  }
  return summary;
}

// Writes the range (to milliseconds), the beats sorted by start with the events inside the
// range added, the events among the source events, and a description from the beats when an
// event was added.
void write_range_and_beats(json& highlight, const json& own_timeline, const std::vector<json>& events, SecondsRange range) {
  json timeline = own_timeline;
  json source_events = highlight.contains("source_events") && highlight["source_events"].is_array()
                           ? highlight["source_events"]
                           : json::array();
  bool added_beat = false;
  for (const auto& event : events) {
    const double a = num(event, "start_sec", 0), b = num(event, "end_sec", a);
    if (!(a <= range.end && b >= range.start)) continue;
    const std::string text = event.contains("event_type") && event["event_type"].is_string()
                                 ? event["event_type"].get<std::string>()
                                 : "event";
    if (!has_item(timeline, a, b, "event", text)) {
      // The event's own numbers, not rounded again.
      timeline.push_back(json{{"start_sec", json_number_at(event, "start_sec") ? event["start_sec"] : json(a)},
                              {"end_sec", json_number_at(event, "end_sec") ? event["end_sec"] : json(b)},
                              {"event", text}});
      added_beat = true;
    }
    if (!has_item(source_events, a, b, "event_type", text)) source_events.push_back(event);
  }
  std::vector<json> sorted = timeline.get<std::vector<json>>();
  std::stable_sort(sorted.begin(), sorted.end(), [](const json& x, const json& y) {
    return total_less(num(x, "start_sec", 0), num(y, "start_sec", 0));
  });
  highlight["start_sec"] = round_to(range.start, 3);
  highlight["end_sec"] = round_to(range.end, 3);
  highlight["timeline"] = sorted;
  highlight["source_events"] = source_events;
  if (added_beat)
    if (std::string summary = beat_summary(sorted); !summary.empty()) highlight["description"] = summary;
}

// Quotes in the reason or evidence that the speech of the range does not hold: a claim that
// leans on the picture keeps its score with a warning, any other loses its score below the
// keep threshold; both cap the confidence.
void check_quoted_claims(json& highlight, const json& transcript, double keep_threshold) {
  highlight.erase("asr_validation");
  const std::string claims = joined_strings(highlight, {"reason", "evidence_summary"});
  const auto quoted = quoted_phrases(claims);
  if (quoted.empty()) return;
  const double ws = highlight["start_sec"].get<double>(), we = highlight["end_sec"].get<double>();
  const std::string spoken =
      normalize_grounding_text(smart_clip::evidence::strict_asr_text_for_windows(transcript, {{ws, we}}));
  const bool confirmed = !spoken.empty() && std::all_of(quoted.begin(), quoted.end(), [&](const std::string& p) {
    return spoken.find(normalize_grounding_text(p)) != std::string::npos;
  });
  if (confirmed) return;
  const std::string normalized_claims = normalize_grounding_text(claims);
  const bool visual = std::any_of(kVisualWording.begin(), kVisualWording.end(), [&](std::string_view w) {
    return normalized_claims.find(w) != std::string::npos;
  });
  const double cap = visual ? kWarningConfidence : kDowngradedConfidence;
  if (!visual) highlight["highlight_score"] = std::min(highlight_score(highlight), std::max(keep_threshold - 0.01, 0.0));
  if (highlight.contains("confidence"))
    highlight["confidence"] = std::min(cap, json_number_at(highlight, "confidence").value_or(0));
  highlight["asr_validation"] = visual ? kAsrWarning : kAsrDowngraded;
}

// Whether the highlight is a range that covers at least kMinimumCandidateOverlap of the
// shorter of it and the candidate.
bool overlaps_candidate(const json& highlight, SecondsRange candidate) {
  const double hs = num(highlight, "start_sec", 0), he = num(highlight, "end_sec", hs);
  if (!(he > hs)) return false;
  const double overlap = std::max(0.0, std::min(he, candidate.end) - std::max(hs, candidate.start));
  const double shorter = std::max(std::min(he - hs, candidate.end - candidate.start), 1e-9);
  return overlap / shorter >= kMinimumCandidateOverlap;
}

}  // namespace

std::vector<std::string> quoted_phrases(std::string_view text) {
  std::vector<std::string> out;
  append_quoted(text, '"', out);
  append_quoted(text, '\'', out);
  return out;
}

std::string normalize_grounding_text(std::string_view text) {
  std::string out;
  bool pending_space = false;
  for (char raw : text) {
    char c = raw >= 'A' && raw <= 'Z' ? static_cast<char>(raw - 'A' + 'a') : raw;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (pending_space && !out.empty()) out += ' ';
      pending_space = false;
      out += c;
    } else {
      pending_space = true;
    }
  }
  return out;
}

std::optional<json> ground_highlight(json highlight, const std::vector<json>& batch, const json& event_timeline,
                                     const json& transcript, double keep_threshold, uint64_t session_position) {
  if (batch.empty() || !highlight.is_object()) return std::nullopt;
  const double cs = num(batch.front(), "start_sec", 0);
  const SecondsRange candidate{cs, num(batch.front(), "end_sec", cs)};
  const json own_timeline =
      highlight.contains("timeline") && highlight["timeline"].is_array() ? highlight["timeline"] : json::array();
  const std::vector<json> events = nearby_events(event_timeline, candidate.start, candidate.end);

  SecondsRange span = widened_to_own_beats(highlight, own_timeline, candidate);
  span = widened_to_events(span, events, candidate);
  span = widened_to_quoted_speech(span, highlight, transcript, candidate);
  write_range_and_beats(highlight, own_timeline, events, fitted_to_length(span, own_timeline, candidate));
  check_quoted_claims(highlight, transcript, keep_threshold);

  highlight = enrich_highlight_detail(std::move(highlight));
  if (!overlaps_candidate(highlight, candidate)) return std::nullopt;
  highlight["session_index"] = session_position;
  return highlight;
}

}  // namespace smart_clip::highlights
