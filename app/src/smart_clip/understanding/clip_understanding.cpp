#include "smart_clip/understanding/clip_understanding.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "common/text/utf8.hpp"
#include "smart_clip/evidence/frame_image.hpp"
#include "smart_clip/evidence/transcript_evidence.hpp"
#include "smart_clip/numeric.hpp"
#include "smart_clip/understanding/clip_events.hpp"
#include "smart_clip/understanding/clip_intent.hpp"
#include "smart_clip/understanding/understanding_io.hpp"
#include "smart_clip/understanding/visual_regions.hpp"

namespace smart_clip::understanding {

using nlohmann::json;

namespace {

json clone_or(const json& object, const char* key, json fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  return it == object.end() ? fallback : *it;
}

// An item's end: `end_sec` when a number, else `end`.
std::optional<double> end_of(const json& item) {
  if (auto e = json_number_at(item, "end_sec")) return e;
  return json_number_at(item, "end");
}

// The size of the first frame whose image header can be read.
std::optional<FrameSize> analysis_frame_size(const std::vector<TimedFrame>& frames) {
  for (const TimedFrame& frame : frames)
    if (auto size = smart_clip::evidence::image_header_size(frame.path)) return FrameSize{size->first, size->second};
  return std::nullopt;
}

uint64_t source_duration_ms(const nlohmann::json& transcript, const std::vector<std::vector<json>>& lists) {
  double longest = 0;
  auto consider = [&](const json& item) {
    if (auto e = end_of(item); e && std::isfinite(*e)) longest = std::max(longest, *e);
  };
  for (const auto& list : lists)
    for (const json& item : list) consider(item);
  if (transcript.is_object() && transcript.contains("segments") && transcript["segments"].is_array())
    for (const json& segment : transcript["segments"]) consider(segment);
  return seconds_to_ms(longest);
}

// The key of the key-event order: priority, confidence, source time.
struct KeyRank {
  uint8_t priority = 0;
  double confidence = 0;
  uint64_t time = 0;
};

KeyRank key_rank(const json& event) {
  KeyRank r;
  if (event.contains("key_moment_type"))
    r.priority =
        event_priority(event["key_moment_type"].is_string() ? event["key_moment_type"].get<std::string>() : "");
  else
    r.priority =
        event_priority(event.contains("type") && event["type"].is_string() ? event["type"].get<std::string>() : "");
  r.confidence = json_number_at(event, "confidence").value_or(0);
  r.time = json_unsigned_at(event, "source_time_ms").value_or(0);
  return r;
}

bool rank_less(const KeyRank& a, const KeyRank& b) {
  if (a.priority != b.priority) return a.priority < b.priority;
  if (int c = total_order_compare(a.confidence, b.confidence); c != 0) return c < 0;
  return a.time < b.time;
}

bool is_explicit(const json& event) {
  return event.is_object() && event.contains("is_explicit_key_moment") && event["is_explicit_key_moment"] == true;
}

bool non_empty_array(const json& object, const char* key) {
  return object.is_object() && object.contains(key) && object[key].is_array() && !object[key].empty();
}

json clip_record(const json& highlight, const std::vector<json>& candidates, const json& transcript,
                 std::optional<FrameSize> frame) {
  const double start = json_number_at(highlight, "start_sec").value_or(0);
  const double end = json_number_at(highlight, "end_sec").value_or(start);
  const std::vector<json> events = normalize_clip_events(highlight, start, end);
  const auto best = best_overlapping_candidate(candidates, start, end);

  double score = 0;
  if (auto s = json_number_at(highlight, "highlight_score"))
    score = *s;
  else if (auto t = json_number_at(highlight, "score"))
    score = *t;
  else if (best)
    score = json_number_at(*best, "score").value_or(0);
  score = round_to(std::isnan(score) ? 0 : clamp01(score), 4);

  json clip = json::object();
  clip["clip_id"] = clone_or(highlight, "id", nullptr);
  clip["title"] = clone_or(highlight, "title", nullptr);
  clip["summary"] = clone_or(highlight, "description", nullptr);
  clip["source_start_ms"] = seconds_to_ms(start);
  clip["source_end_ms"] = seconds_to_ms(end);
  clip["duration_ms"] = end < start ? 0 : seconds_to_ms(end - start);
  clip["score"] = score;
  clip["intent"] = infer_clip_intent(highlight, events);
  clip["signals"] = best ? clone_or(*best, "signals", json::object()) : json::object();
  clip["events"] = events;
  clip["transcript"] = normalize_clip_transcript(transcript, start, end);
  clip["beats"] = normalize_clip_beats(highlight, events, start, end);
  clip["key_moment"] = clip_key_moment(events);
  clip["visual_regions"] = normalize_clip_visual_regions(highlight, events, frame, start, end);
  for (const char* key : {"motion_profile", "reaction_windows"})
    clip[key] =
        highlight.is_object() && highlight.contains(key) && highlight[key].is_array() ? highlight[key] : json::array();
  clip["editing_actions"] = json::array();
  clip["caption_refinement"] = json::object();
  clip["precision"] = json::object();

  const json& regions = clip["visual_regions"];
  bool any_region = false;
  for (const auto& [kind, list] : regions.items()) any_region = any_region || (list.is_array() && !list.empty());
  json coverage = {
      {"events", !events.empty()},
      {"key_moment", !clip["key_moment"].is_null()},
      {"transcript", !clip["transcript"].empty()},
      {"visual_regions", any_region},
      {"facecam", non_empty_array(regions, "facecam")},
      {"gameplay_region", non_empty_array(regions, "gameplay")},
      {"target_roi", non_empty_array(regions, "target")},
      {"beats", clip["beats"].size() > 1},
      {"motion_profile", !clip["motion_profile"].empty()},
      {"reaction_windows", !clip["reaction_windows"].empty()},
      {"editing_actions", false},
  };
  json diagnostics = json::array();
  for (const auto& [key, present] : coverage.items())  // alphabetical
    if (key != "facecam" && present != true) diagnostics.push_back(key + "_unavailable");
  clip["evidence_coverage"] = std::move(coverage);
  clip["diagnostics"] = std::move(diagnostics);
  return clip;
}

}  // namespace

uint64_t seconds_to_ms(double seconds) {
  const double ms = std::round(seconds * 1000.0);
  if (!(ms > 0)) return 0;
  if (ms >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(ms);
}

json clip_key_moment(const std::vector<json>& events) {
  std::vector<const json*> pool;
  for (const json& e : events)
    if (is_explicit(e)) pool.push_back(&e);
  if (pool.empty())
    for (const json& e : events) pool.push_back(&e);
  if (pool.empty()) return nullptr;
  const json* key = pool.front();
  KeyRank best = key_rank(*key);
  for (size_t i = 1; i < pool.size(); ++i) {
    KeyRank r = key_rank(*pool[i]);
    if (!rank_less(r, best)) {  // a complete tie: the later event wins
      key = pool[i];
      best = r;
    }
  }
  const json& event = *key;
  const bool typed = event.contains("type") && event["type"].is_string();
  if (!is_explicit(event) && event_priority(typed ? event["type"].get<std::string>() : "") == 0) return nullptr;
  json moment = json::object();
  if (event.contains("key_moment_type"))
    moment["type"] = event["key_moment_type"].is_string() ? event["key_moment_type"] : json("key_moment");
  else
    moment["type"] = typed ? event["type"] : json("key_moment");
  moment["source_time_ms"] = clone_or(event, "source_time_ms", nullptr);
  moment["local_time_ms"] = clone_or(event, "local_time_ms", nullptr);
  moment["label"] = clone_or(event, "label", "Key moment");
  moment["confidence"] = clone_or(event, "confidence", nullptr);
  moment["evidence"] = clone_or(event, "evidence", json::array());
  if (event.contains("bbox")) moment["bbox"] = event["bbox"];
  return moment;
}

std::optional<json> best_overlapping_candidate(const std::vector<json>& candidates, double start, double end) {
  const json* best = nullptr;
  double best_overlap = 0;
  for (const json& candidate : candidates) {
    const double cs = json_number_at(candidate, "start_sec").value_or(0);
    const double ce = json_number_at(candidate, "end_sec").value_or(cs);
    const double overlap = std::max(0.0, std::min(end, ce) - std::max(start, cs));
    if (!best || overlap >= best_overlap) {
      best = &candidate;
      best_overlap = overlap;
    }
  }
  if (!best) return std::nullopt;
  const double cs = json_number_at(*best, "start_sec").value_or(0);
  const double ce = json_number_at(*best, "end_sec").value_or(cs);
  if (!(std::min(end, ce) > std::max(start, cs))) return std::nullopt;
  return *best;
}

json normalize_clip_transcript(const json& transcript, double start, double end) {
  json out = json::array();
  const auto segments = smart_clip::evidence::strict_asr_segments_for_windows(transcript, {{start, end}});
  uint64_t position = 0;
  for (const json& segment : segments) {
    ++position;
    auto s = json_number_at(segment, "start_sec");
    auto e = json_number_at(segment, "end_sec");
    if (!s || !e || !(*e > *s)) continue;
    json words = json::array();
    if (segment.contains("words") && segment["words"].is_array()) {
      for (const json& word : segment["words"]) {
        if (!word.is_object()) continue;
        const char* key = word.contains("word") ? "word" : (word.contains("text") ? "text" : nullptr);
        if (!key || !word[key].is_string()) continue;
        const std::string text(common::text::trim_white_space(word[key].get_ref<const std::string&>()));
        auto ws = json_number_at(word, "start");
        auto we = json_number_at(word, "end");
        if (text.empty() || !ws || !we) continue;
        const double from = std::max(*ws, start), to = std::min(*we, end);
        if (!(from < to)) continue;
        words.push_back(
            json{{"word", text}, {"source_start_ms", seconds_to_ms(from)}, {"source_end_ms", seconds_to_ms(to)}});
      }
    }
    json item = {{"segment_id", "asr-" + item_number(position)},
                 {"text", clone_or(segment, "text", "").is_string() ? segment["text"] : json("")},
                 {"source_start_ms", seconds_to_ms(*s)},
                 {"source_end_ms", seconds_to_ms(*e)},
                 {"local_start_ms", seconds_to_ms(*s - start)},
                 {"local_end_ms", seconds_to_ms(*e - start)},
                 {"granularity", words.empty() ? "segment" : "word"}};
    if (segment.contains("speaker") && segment["speaker"].is_string()) item["speaker"] = segment["speaker"];
    if (segment.contains("is_local_speaker") && segment["is_local_speaker"].is_boolean())
      item["is_local_speaker"] = segment["is_local_speaker"];
    if (!words.empty()) item["words"] = std::move(words);
    out.push_back(std::move(item));
  }
  return out;
}

json build_single_clip_understanding(const std::vector<TimedFrame>& frames, uint64_t sampled_frame_count,
                                     const json& transcript, const std::vector<json>& sessions,
                                     const std::vector<json>& candidates, const std::vector<json>& highlights) {
  const std::optional<FrameSize> frame = analysis_frame_size(frames);
  json clips = json::array();
  for (const json& highlight : highlights) clips.push_back(clip_record(highlight, candidates, transcript, frame));
  json proxy = {{"width", frame ? json(frame->first) : json(nullptr)},
                {"height", frame ? json(frame->second) : json(nullptr)},
                {"frame_count", frames.size()},
                {"sampled_frame_count", sampled_frame_count}};
  json source = {{"source_media_id", "main"},
                 {"timebase", "source_video"},
                 {"duration_ms", source_duration_ms(transcript, {sessions, candidates, highlights})},
                 {"speaker_tracks", clone_or(transcript, "speaker_tracks", json::array())},
                 {"local_speaker_id", clone_or(transcript, "local_speaker_id", nullptr)},
                 {"analysis_proxy", std::move(proxy)}};
  return json{{"schema_version", "1.0"}, {"mode", "single_clip"}, {"source", std::move(source)}, {"clips", clips}};
}

void merge_prepared_clip_understanding(json& document, const json& prepared) {
  if (!document.is_object() || !document.contains("clips") || !document["clips"].is_array()) return;
  std::map<std::string, const json*> index;
  if (prepared.is_object() && prepared.contains("clips") && prepared["clips"].is_array())
    for (const json& clip : prepared["clips"])
      if (clip.is_object() && clip.contains("clip_id") && clip["clip_id"].is_string())
        index[clip["clip_id"].get<std::string>()] = &clip;
  for (json& clip : document["clips"]) {
    if (!clip.is_object() || !clip.contains("clip_id") || !clip["clip_id"].is_string()) continue;
    auto twin = index.find(clip["clip_id"].get<std::string>());
    if (twin != index.end()) clip = *twin->second;
  }
}

}  // namespace smart_clip::understanding
