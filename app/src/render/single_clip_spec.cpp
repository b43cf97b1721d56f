#include "render/single_clip_spec.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/text/text.hpp"
#include "media/profanity_filter.hpp"

namespace render {
namespace {

using common::Error;

constexpr uint64_t kMaxMs = std::numeric_limits<uint64_t>::max();

// A time member: none when absent or not a number.
std::optional<uint64_t> time_of(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  double v = it->get<double>();
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 18446744073709551615.0) return kMaxMs;
  return static_cast<uint64_t>(v);
}

uint64_t add(uint64_t a, uint64_t b) { return a > kMaxMs - b ? kMaxMs : a + b; }

std::optional<std::string> string_of(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The camelCase member when present, else the snake_case one.
const Json* either(const Json& object, const char* camel, const char* snake) {
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(camel); it != object.end()) return &*it;
  if (auto it = object.find(snake); it != object.end()) return &*it;
  return nullptr;
}

bool is_numbered_segment_id(const std::string& id) {
  if (!id.starts_with("seg-") || id.size() == 4) return false;
  for (size_t i = 4; i < id.size(); ++i) {
    if (id[i] < '0' || id[i] > '9') return false;
  }
  return true;
}

std::string three_digits(uint64_t n) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%03llu", static_cast<unsigned long long>(n));
  return buffer;
}

// Cuts the timed entries of `array` to [t0, t1), moving them to clip time.
Json cut_spans(const Json& array, uint64_t t0, uint64_t t1, bool keep_other_keys) {
  Json out = Json::array();
  for (const auto& entry : array) {
    auto s = time_of(entry, "startMs"), e = time_of(entry, "endMs");
    if (!s || !e || !(t0 < *e && *s < t1)) continue;
    Json kept = keep_other_keys ? entry : Json::object();
    kept["startMs"] = (*s > t0 ? *s - t0 : 0);
    kept["endMs"] = std::min(*e, t1) - t0;
    out.push_back(std::move(kept));
  }
  return out;
}

}  // namespace

std::string single_clip_highlight_id(const Json& highlight, size_t index) {
  if (auto id = string_of(highlight, "id"); id && !common::text::trimmed(*id).empty())
    return common::text::trimmed(*id);
  return "clip-" + three_digits(index + 1);
}

std::optional<size_t> single_clip_segment_index(const Json& segments, const Json& highlights,
                                                std::string_view clip_id) {
  if (!segments.is_array()) return std::nullopt;
  std::optional<size_t> found;
  for (size_t i = 0; i < segments.size(); ++i) {
    for (const char* key : {"id", "highlight_id", "highlightId"}) {
      auto value = string_of(segments[i], key);
      if (value && common::text::trimmed(*value) == clip_id) {
        if (found) return std::nullopt;  // two segments claim the clip
        found = i;
        break;
      }
    }
  }
  if (found || !highlights.is_array()) return found;
  const Json* highlight = nullptr;
  for (size_t i = 0; i < highlights.size() && !highlight; ++i) {
    if (single_clip_highlight_id(highlights[i], i) == clip_id) highlight = &highlights[i];
  }
  if (!highlight || !highlight->is_object()) return std::nullopt;
  auto start = highlight->find("start_sec"), end = highlight->find("end_sec");
  if (start == highlight->end() || end == highlight->end() || !start->is_number() || !end->is_number()) {
    return std::nullopt;
  }
  const double a = std::round(start->get<double>() * 1000), b = std::round(end->get<double>() * 1000);
  for (size_t i = 0; i < segments.size(); ++i) {
    const Json& seg = segments[i];
    if (string_of(seg, "highlight_id") || string_of(seg, "highlightId")) continue;
    if (auto id = string_of(seg, "id"); id && !is_numbered_segment_id(*id)) continue;
    auto s = seg.find("sourceStartMs"), e = seg.find("sourceEndMs");
    if (s == seg.end() || e == seg.end() || !s->is_number() || !e->is_number()) continue;
    if (std::abs(s->get<double>() - a) < 1 && std::abs(e->get<double>() - b) < 1) {
      if (found) return std::nullopt;
      found = i;
    }
  }
  return found;
}

std::optional<Json> slice_caption_item(const Json& item, uint64_t a, uint64_t b) {
  auto start = time_of(item, "startMs"), end = time_of(item, "endMs");
  if (!start || !end) return std::nullopt;
  const uint64_t s = std::max(*start, a), e = std::min(*end, b);
  if (!(s < e)) return std::nullopt;
  Json out = item;
  out["startMs"] = s - a;
  out["endMs"] = e - a;
  out["timestampMs"] = s - a;
  if (auto words = out.find("words"); words != out.end() && words->is_array()) {
    Json kept = Json::array();
    for (const auto& word : *words) {
      auto ws = time_of(word, "startMs"), we = time_of(word, "endMs");
      if (!ws || !we || !(std::max(*ws, s) < std::min(*we, e))) continue;
      Json w = word;
      w["startMs"] = std::max(*ws, s) - a;
      w["endMs"] = std::min(*we, e) - a;
      kept.push_back(std::move(w));
    }
    *words = std::move(kept);
  }
  return out;
}

namespace {

// The clip's place in the project video (its segment's span of the output timeline) and in the
// source.
struct ClipWindow {
  uint64_t t0 = 0;
  uint64_t t1 = 0;
  uint64_t source_start = 0;
};

ClipWindow clip_window(const Json& segments, size_t k) {
  ClipWindow window;
  for (size_t i = 0; i < k; ++i) window.t0 = add(window.t0, time_of(segments[i], "targetDurationMs").value_or(0));
  window.t1 = add(window.t0, time_of(segments[k], "targetDurationMs").value_or(0));
  window.source_start = time_of(segments[k], "sourceStartMs").value_or(0);
  return window;
}

bool is_local_track(const Json& track) {
  const Json* local = either(track, "isLocal", "is_local");
  return local && local->is_boolean() && local->get<bool>();
}

// The speakers of the local tracks: when there are any, only their captions are kept.
std::vector<std::string> local_speakers_of(const Json& tracks) {
  std::vector<std::string> speakers;
  for (const auto& track : tracks) {
    const Json* speaker = either(track, "speakerId", "speaker_id");
    if (is_local_track(track) && speaker && speaker->is_string()) speakers.push_back(speaker->get<std::string>());
  }
  return speakers;
}

// Whether a caption is kept: its own local-speaker flag decides, else its speaker's track.
bool keeps_speaker(const Json& item, const std::vector<std::string>& local_speakers) {
  if (local_speakers.empty()) return true;
  const Json* flag = either(item, "isLocalSpeaker", "is_local_speaker");
  if (flag && flag->is_boolean()) return flag->get<bool>();
  const Json* speaker = either(item, "speakerId", "speaker_id");
  if (speaker && speaker->is_string()) {
    return std::find(local_speakers.begin(), local_speakers.end(), speaker->get<std::string>()) != local_speakers.end();
  }
  return true;
}

// The caption tracks cut to the clip, tracks left without captions dropped; the source time
// their timing counts from is noted when any remains.
void cut_captions(Json& spec, const ClipWindow& window, const std::vector<std::string>& local_speakers) {
  auto captions = spec.find("captions");
  if (captions == spec.end() || !captions->is_array()) return;
  Json tracks = Json::array();
  for (auto track : *captions) {
    if (!track.is_object() || !track.contains("items") || !track["items"].is_array()) continue;
    Json items = Json::array();
    for (const auto& item : track["items"]) {
      if (!keeps_speaker(item, local_speakers)) continue;
      if (auto cut = slice_caption_item(item, window.t0, window.t1)) items.push_back(std::move(*cut));
    }
    if (items.empty()) continue;
    track["items"] = std::move(items);
    tracks.push_back(std::move(track));
  }
  *captions = std::move(tracks);
  if (!captions->empty()) spec["singleClipCaptionSourceStartMs"] = window.source_start;
}

// The speaker tracks cut to the clip (only the local ones when there are any), each with its
// spoken length; tracks left without segments are dropped.
void cut_speaker_tracks(Json& tracks, const ClipWindow& window) {
  bool any_local = false;
  for (const auto& track : tracks) any_local = any_local || is_local_track(track);
  Json kept = Json::array();
  for (auto track : tracks) {
    if (any_local && !is_local_track(track)) continue;
    if (!track.is_object() || !track.contains("segments") || !track["segments"].is_array()) continue;
    track["segments"] = cut_spans(track["segments"], window.t0, window.t1, true);
    if (track["segments"].empty()) continue;
    double duration = 0;
    for (const auto& seg : track["segments"]) {
      duration += static_cast<double>(seg["endMs"].get<uint64_t>() -
                                      std::min(seg["endMs"].get<uint64_t>(), seg["startMs"].get<uint64_t>()));
    }
    track["durationMs"] = static_cast<uint64_t>(std::round(duration));
    kept.push_back(std::move(track));
  }
  tracks = std::move(kept);
}

// "caption-<clip>-<track>-<item>", both numbers from 001.
void number_caption_items(Json& spec, std::string_view clip_id) {
  auto captions = spec.find("captions");
  if (captions == spec.end() || !captions->is_array()) return;
  for (size_t t = 0; t < captions->size(); ++t) {
    auto& items = (*captions)[t]["items"];
    for (size_t i = 0; i < items.size(); ++i) {
      if (items[i].is_object()) {
        items[i]["id"] = "caption-" + std::string(clip_id) + "-" + three_digits(t + 1) + "-" + three_digits(i + 1);
      }
    }
  }
}

}  // namespace

std::expected<std::optional<Json>, Error> derive_single_clip_spec(const Json& project_spec, const Json& highlights,
                                                                  std::string_view clip_id, bool intro_title) {
  if (!project_spec.is_object() || !project_spec.contains("segments") || !project_spec["segments"].is_array()) {
    return std::unexpected(Error::invalid_input("Local video spec does not contain segments"));
  }
  const Json& segments = project_spec["segments"];
  auto k = single_clip_segment_index(segments, Json::array(), clip_id);
  if (!k) k = single_clip_segment_index(segments, highlights, clip_id);
  if (!k) return std::nullopt;
  const ClipWindow window = clip_window(segments, *k);

  Json spec = project_spec;
  spec["segments"] = Json::array({segments[*k]});
  const bool has_tracks = spec.contains("speakerTracks") && spec["speakerTracks"].is_array();
  cut_captions(spec, window, has_tracks ? local_speakers_of(spec["speakerTracks"]) : std::vector<std::string>{});
  spec["singleClipCaptionTimingVersion"] = 1u;
  spec["singleClipSpecVersion"] = 1u;
  if (auto windows = spec.find("audioCensorWindows"); windows != spec.end() && windows->is_array()) {
    *windows = cut_spans(*windows, window.t0, window.t1, false);
  }
  if (has_tracks) cut_speaker_tracks(spec["speakerTracks"], window);
  number_caption_items(spec, clip_id);
  media::refresh_caption_match_count(spec);
  if (auto project = string_of(spec, "projectId")) spec["projectId"] = *project + "-" + std::string(clip_id);
  normalize_intro_title_spec(spec, intro_title);
  return spec;
}

uint64_t current_single_clip_source_start_ms(const Json& spec) {
  auto segments = spec.is_object() ? spec.find("segments") : spec.end();
  if (!spec.is_object() || segments == spec.end() || !segments->is_array() || segments->empty()) return 0;
  return time_of((*segments)[0], "sourceStartMs").value_or(0);
}

Json single_clip_caption_items(const Json& spec, const Json& clip_record) {
  Json items = Json::array();
  const uint64_t window_start = current_single_clip_source_start_ms(spec);
  uint64_t window_end = window_start;
  if (auto segments = spec.find("segments"); segments != spec.end() && segments->is_array() && !segments->empty()) {
    window_end = time_of((*segments)[0], "sourceEndMs").value_or(window_start);
  }
  auto transcript = clip_record.is_object() ? clip_record.find("transcript") : clip_record.end();
  if (!clip_record.is_object() || transcript == clip_record.end() || !transcript->is_array()) return items;
  const uint64_t clip_start = time_of(clip_record, "source_start_ms").value_or(0);
  bool speaker_filter = false;
  for (const auto& entry : *transcript) {
    speaker_filter = speaker_filter || (entry.is_object() && entry.contains("is_local_speaker") &&
                                        entry["is_local_speaker"].is_boolean());
  }
  auto confidence_of = [](const Json& object) {
    auto it = object.find("confidence");
    return it == object.end() ? Json(nullptr) : *it;
  };
  for (size_t i = 0; i < transcript->size(); ++i) {
    const Json& entry = (*transcript)[i];
    if (!entry.is_object()) continue;
    const Json* local = entry.contains("is_local_speaker") ? &entry["is_local_speaker"] : nullptr;
    if (speaker_filter && !(local && local->is_boolean() && local->get<bool>())) continue;
    auto text = string_of(entry, "text");
    if (!text || common::text::trimmed(*text).empty()) continue;
    auto local_start = time_of(entry, "local_start_ms"), local_end = time_of(entry, "local_end_ms");
    if (!local_start || !local_end) continue;
    const uint64_t start = add(clip_start, *local_start), end = add(clip_start, *local_end);
    if (!(start < end)) continue;
    Json words = Json::array();
    if (auto list = entry.find("words"); list != entry.end() && list->is_array()) {
      for (const auto& word : *list) {
        if (!word.is_object()) continue;
        auto word_text = word.contains("word") ? string_of(word, "word") : string_of(word, "text");
        if (!word_text || common::text::trimmed(*word_text).empty()) continue;
        auto ws = time_of(word, "source_start_ms"), we = time_of(word, "source_end_ms");
        if (!ws || !we || !(*ws < *we)) continue;
        words.push_back(Json{{"text", common::text::trimmed(*word_text)},
                             {"startMs", *ws},
                             {"endMs", *we},
                             {"confidence", confidence_of(word)}});
      }
    }
    Json item{{"id", "caption-" + three_digits(i + 1)},
              {"text", common::text::trimmed(*text)},
              {"startMs", start},
              {"endMs", end},
              {"timestampMs", start},
              {"confidence", confidence_of(entry)},
              {"enabled", true}};
    if (auto speaker = string_of(entry, "speaker")) item["speakerId"] = *speaker;
    if (local && local->is_boolean()) item["isLocalSpeaker"] = local->get<bool>();
    if (!words.empty()) item["words"] = std::move(words);
    if (auto cut = slice_caption_item(item, window_start, window_end)) items.push_back(std::move(*cut));
  }
  return items;
}

Json single_clip_caption_track(Json items, std::string_view preset_id) {
  // Keys in sorted order.
  return Json{{"enabled", true},           {"id", "main-captions"}, {"items", std::move(items)},
              {"language", "en"},          {"presetId", preset_id}, {"templateId", "brightmoss-popular"},
              {"templateVersion", "1.0.0"}};
}

bool expand_single_clip_spec_to_window(Json& spec, const Json& clip_record) {
  if (!spec.is_object() || !clip_record.is_object()) return false;
  const uint64_t u0 = time_of(clip_record, "source_start_ms").value_or(0);
  const uint64_t u1 = time_of(clip_record, "source_end_ms").value_or(u0);
  uint64_t caption_base = 0;
  auto segments = spec.find("segments");
  const bool has_segments = segments != spec.end() && segments->is_array() && !segments->empty();
  if (auto base = time_of(spec, "singleClipCaptionSourceStartMs"))
    caption_base = *base;
  else if (has_segments)
    caption_base = time_of((*segments)[0], "sourceStartMs").value_or(0);
  const uint64_t caption_shift = caption_base >= u0 ? caption_base - u0 : 0;
  if (!has_segments || !(*segments)[0].is_object()) return false;
  Json& first = (*segments)[0];
  const uint64_t s0 = time_of(first, "sourceStartMs").value_or(u0);
  const uint64_t s1 = time_of(first, "sourceEndMs").value_or(s0);
  if (!(u0 <= s0 && s1 <= u1 && u1 - u0 > (s1 >= s0 ? s1 - s0 : 0))) return false;
  const uint64_t shift = s0 - u0;
  first["sourceStartMs"] = u0;
  first["sourceEndMs"] = u1;
  first["targetDurationMs"] = u1 - u0;
  auto move = [](Json* array, std::initializer_list<const char*> keys, uint64_t offset) {
    if (!array || !array->is_array()) return;
    for (auto& entry : *array) {
      if (!entry.is_object()) continue;
      for (const char* key : keys) {
        if (auto t = time_of(entry, key)) entry[key] = add(*t, offset);
      }
    }
  };
  auto member = [](Json& object, const char* key) -> Json* {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
  };
  move(member(first, "markers"), {"atMs"}, shift);
  move(member(first, "effects"), {"startMs"}, shift);
  if (Json* reframe = member(first, "reframe")) {
    move(member(*reframe, "focusKeyframes"), {"atMs"}, shift);
    move(member(*reframe, "layoutPlan"), {"startMs", "endMs"}, shift);
  }
  if (Json* captions = member(spec, "captions"); captions && captions->is_array()) {
    for (auto& track : *captions) {
      Json* items = member(track, "items");
      move(items, {"startMs", "endMs", "timestampMs"}, caption_shift);
      if (!items || !items->is_array()) continue;
      for (auto& item : *items) move(member(item, "words"), {"startMs", "endMs"}, caption_shift);
    }
  }
  move(member(spec, "audioCensorWindows"), {"startMs", "endMs"}, shift);
  move(member(spec, "elements"), {"startMs", "endMs"}, shift);
  spec["singleClipCaptionSourceStartMs"] = u0;
  const std::string segment_id = string_of(first, "id").value_or("");
  if (Json* effects = member(spec, "soundEffects"); effects && effects->is_array()) {
    for (auto& effect : *effects) {
      if (string_of(effect, "segmentId") != segment_id) continue;
      if (auto offset = time_of(effect, "offsetMs")) effect["offsetMs"] = add(*offset, shift);
    }
  }
  return true;
}

bool normalize_intro_title_spec(Json& spec, bool intro_title) {
  if (!spec.is_object()) return false;
  auto brand = spec.find("brand");
  const bool legacy = brand != spec.end() && brand->is_object() && brand->contains("segmentHeaderEnabled") &&
                      (*brand)["segmentHeaderEnabled"].is_boolean() && (*brand)["segmentHeaderEnabled"].get<bool>();
  if (!legacy) return false;
  (*brand)["segmentHeaderEnabled"] = false;
  bool has_intro = false;
  if (auto elements = spec.find("elements"); elements != spec.end() && elements->is_array()) {
    for (const auto& e : *elements) has_intro = has_intro || string_of(e, "type") == "intro_title";
  }
  if (!intro_title || has_intro) return true;
  auto segments = spec.find("segments");
  if (segments == spec.end() || !segments->is_array() || segments->empty()) return true;
  const Json& first = (*segments)[0];
  auto title = string_of(first, "title");
  if (!title || common::text::trimmed(*title).empty()) return true;
  std::string text = common::text::trimmed(*title), folded = text;
  for (auto& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (folded == "highlight") return true;
  uint64_t duration = 2200;
  if (auto it = first.find("targetDurationMs"); it != first.end() && it->is_number()) {
    double v = it->get<double>();
    duration = std::isnan(v) || v < 500 ? 500 : v > 2400 ? 2400 : static_cast<uint64_t>(v);
  }
  const bool two_regions = first.contains("reframe") && first["reframe"].is_object() &&
                           first["reframe"].contains("secondaryRegion") &&
                           first["reframe"]["secondaryRegion"].is_object();
  Json element;
  element["id"] = "intro-title";
  element["type"] = "intro_title";
  element["name"] = "Intro title";
  element["enabled"] = true;
  element["text"] = text;
  element["startMs"] = 0;
  element["endMs"] = duration;
  element["position"] = {{"x", 0.5}, {"y", two_regions ? 0.22 : 0.18}};
  element["positionMode"] = "auto";
  element["style"] = {
      {"preset", "impact"},
      {"fontFamily", "Impact"},
      {"color", "#FFFFFF"},
      {"fontSize", 76},
      {"fontWeight", 900},
      {"italic", false},
      {"underline", false},
      {"uppercase", true},
      {"depth", "2d"},
      {"strokeColor", "#090B10"},
      {"strokeWidth", 4},
      {"background", {{"enabled", false}, {"color", "rgba(2,6,23,0.72)"}}},
      {"shadow", {{"enabled", true}, {"color", "rgba(2,6,23,0.72)"}, {"x", 0}, {"y", 8}, {"blur", 20}}}};
  spec["elements"] = Json::array({std::move(element)});
  return true;
}

std::expected<std::pair<uint32_t, uint32_t>, Error> output_dimensions(uint32_t source_width, uint32_t source_height,
                                                                      std::string_view aspect,
                                                                      std::string_view quality) {
  const uint32_t shorter = std::min(source_width, source_height);
  if (shorter < 2) return std::unexpected(Error::invalid_input("Unable to determine a valid source video resolution"));
  uint32_t target = 0;
  if (quality == "540p")
    target = 540;
  else if (quality == "720p")
    target = 720;
  else if (quality == "1080p")
    target = 1080;
  else if (quality == "4k")
    target = 2160;
  else if (quality == "original")
    target = shorter;
  else
    return std::unexpected(Error::invalid_input("Unsupported output quality"));
  double rw = 0, rh = 0;
  if (aspect == "1:1")
    rw = 1, rh = 1;
  else if (aspect == "4:5")
    rw = 4, rh = 5;
  else if (aspect == "16:9")
    rw = 16, rh = 9;
  else if (aspect == "9:16")
    rw = 9, rh = 16;
  else if (aspect == "original")
    rw = source_width, rh = source_height;
  else
    return std::unexpected(Error::invalid_input("Unsupported output aspect ratio"));
  const double s = static_cast<double>(std::min(shorter, target)) / std::min(rw, rh);
  auto even = [](double v) { return static_cast<uint32_t>(std::floor(v)) & ~1u; };
  return std::pair{even(s * rw), even(s * rh)};
}

std::expected<bool, Error> apply_output_resolution(Json& spec, uint32_t source_width, uint32_t source_height,
                                                   std::string_view reframe, std::string_view quality) {
  if (!spec.is_object()) return std::unexpected(Error::invalid_input("Video spec is not a JSON object"));
  std::string aspect(reframe);
  if (auto format = string_of(spec, "format")) aspect = *format;
  auto size = output_dimensions(source_width, source_height, aspect, quality);
  if (!size) return std::unexpected(size.error());
  Json value = {{"width", size->first}, {"height", size->second}};
  if (spec.contains("outputResolution") && spec["outputResolution"] == value) return false;
  spec["outputResolution"] = std::move(value);
  return true;
}

std::expected<std::pair<int64_t, int64_t>, Error> render_source_range(const Json& spec) {
  std::optional<std::pair<int64_t, int64_t>> range;
  if (spec.is_object() && spec.contains("segments") && spec["segments"].is_array()) {
    for (const auto& seg : spec["segments"]) {
      if (string_of(seg, "sourceMediaId") != "main") continue;
      auto s = seg.find("sourceStartMs"), e = seg.find("sourceEndMs");
      if (s == seg.end() || e == seg.end() || !s->is_number() || !e->is_number()) continue;
      double sv = s->get<double>(), ev = e->get<double>();
      if (!std::isfinite(sv) || !std::isfinite(ev) || sv < 0 || ev < 0 || sv >= 9.2233720368547758e18 ||
          ev >= 9.2233720368547758e18) {
        continue;
      }
      const auto start = static_cast<int64_t>(std::floor(sv)), end = static_cast<int64_t>(std::ceil(ev));
      if (!(0 <= start && start < end)) continue;
      range = range ? std::pair{std::min(range->first, start), std::max(range->second, end)} : std::pair{start, end};
    }
  }
  if (!range) return std::unexpected(Error::invalid_input("Video spec has no valid source range for render audio"));
  return *range;
}

}  // namespace render
