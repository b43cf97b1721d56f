#include "pipeline/documents/video_spec_captions.hpp"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/text/text.hpp"
#include "common/text/utf8.hpp"
#include "pipeline/documents/caption_refinement.hpp"
#include "pipeline/documents/spec_values.hpp"

namespace pipeline::documents {
namespace {

using nlohmann::json;

size_t scalar_count(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); i += common::text::decode_utf8_at(text, i).second) ++count;
  return count;
}

// The last character of the text (a code point; a stray byte stands for itself).
char32_t last_character(std::string_view text) {
  char32_t last = 0;
  for (size_t i = 0; i < text.size();) {
    auto [cp, length] = common::text::decode_utf8_at(text, i);
    last = cp;
    i += length;
  }
  return last;
}

bool ends_sentence(std::string_view text) {
  char32_t c = last_character(text);
  return c == U'.' || c == U'!' || c == U'?' || c == U'\u3002' || c == U'\uFF01' || c == U'\uFF1F';
}

bool ends_clause(std::string_view text) {
  char32_t c = last_character(text);
  return c == U',' || c == U':' || c == U';' || c == U'\uFF0C' || c == U'\uFF1A' || c == U'\uFF1B';
}

std::string joined_text(const std::vector<TimedCaptionWord>& words, const TimedCaptionWord* extra) {
  std::string joined;
  for (const TimedCaptionWord& word : words) {
    if (!joined.empty()) joined += ' ';
    joined += word.text;
  }
  if (extra != nullptr) {
    if (!joined.empty()) joined += ' ';
    joined += extra->text;
  }
  return normalize_caption_text(joined);
}

// The text of a word or segment: "word" when present (then it must be text), else "text".
std::optional<std::string> word_text(const json& word) {
  auto it = word.find("word");
  if (it == word.end()) it = word.find("text");
  if (it == word.end() || !it->is_string()) return std::nullopt;
  return std::string(common::text::trim_white_space(it->get_ref<const std::string&>()));
}

std::vector<TimedCaptionWord> caption_words(const json& segment, uint64_t clip_start, uint64_t clip_end) {
  std::vector<TimedCaptionWord> words;
  auto list = segment.find("words");
  if (list == segment.end() || !list->is_array()) return words;
  for (const json& entry : *list) {
    if (!entry.is_object()) continue;
    std::optional<std::string> text = word_text(entry);
    std::optional<uint64_t> start = non_negative_integer(entry, "source_start_ms");
    std::optional<uint64_t> end = non_negative_integer(entry, "source_end_ms");
    if (!text || text->empty() || !start || !end) continue;
    TimedCaptionWord word{std::move(*text), std::max(*start, clip_start), std::min(*end, clip_end)};
    if (word.start_ms < word.end_ms) words.push_back(std::move(word));
  }
  return words;
}

// The line made from a segment's text alone, in source milliseconds; none when it is empty
// or has no length inside the clip.
std::optional<TimedCaptionChunk> text_chunk(const json& segment, uint64_t clip_start, uint64_t duration) {
  auto text_it = segment.find("text");
  if (text_it == segment.end() || !text_it->is_string()) return std::nullopt;
  std::string text = normalize_caption_text(common::text::trim_white_space(text_it->get_ref<const std::string&>()));
  if (text.empty()) return std::nullopt;
  auto relative = [&](const char* local_key, const char* source_key) -> std::optional<uint64_t> {
    if (auto local = non_negative_integer(segment, local_key)) return *local;
    if (auto source = non_negative_integer(segment, source_key)) return *source > clip_start ? *source - clip_start : 0;
    return std::nullopt;
  };
  uint64_t start = relative("local_start_ms", "source_start_ms").value_or(0);
  uint64_t end = relative("local_end_ms", "source_end_ms").value_or(start + kCaptionFallbackMs);
  start = std::min(start, duration);
  end = std::min(end, duration);
  if (end <= start) return std::nullopt;
  return TimedCaptionChunk{std::move(text), {}, clip_start + start, clip_start + end};
}

// The clip of a highlight: the first clip whose "clip_id" is its id, else the one at its position.
const json* clip_of(const json& understanding, const json& highlight, size_t position) {
  auto clips = understanding.is_object() ? understanding.find("clips") : understanding.end();
  if (!understanding.is_object() || clips == understanding.end() || !clips->is_array()) return nullptr;
  auto id = highlight.find("highlight_id");
  if (id == highlight.end()) id = highlight.find("id");
  if (id != highlight.end() && id->is_string()) {
    for (const json& clip : *clips) {
      if (clip.is_object() && clip.contains("clip_id") && clip["clip_id"] == *id) return &clip;
    }
  }
  return position < clips->size() ? &(*clips)[position] : nullptr;
}

std::string trimmed_string(const json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return std::string(common::text::trim_white_space(it->get_ref<const std::string&>()));
}

std::optional<std::string> highlight_name(const json& highlight, const json* clip) {
  for (const std::string& candidate : {trimmed_string(highlight, "highlight_id"), trimmed_string(highlight, "id"),
                                       clip != nullptr ? trimmed_string(*clip, "clip_id") : std::string()}) {
    if (!candidate.empty()) return candidate;
  }
  return std::nullopt;
}

// The transcript segments that give captions: only the local speaker's when any segment says
// whose it is.
std::vector<const json*> captioned_segments(const json& transcript) {
  bool marked = false;
  for (const json& segment : transcript)
    if (segment.is_object() && segment.contains("is_local_speaker") && segment["is_local_speaker"].is_boolean())
      marked = true;
  std::vector<const json*> used;
  for (const json& segment : transcript) {
    if (!segment.is_object()) continue;
    if (marked && segment.value("is_local_speaker", json()) != json(true)) continue;
    used.push_back(&segment);
  }
  return used;
}

json caption_item(const TimedCaptionChunk& chunk, const json& segment, const std::string& id, uint64_t offset,
                  uint64_t clip_start) {
  auto placed = [&](uint64_t ms) { return offset + (ms > clip_start ? ms - clip_start : 0); };
  const uint64_t start = placed(chunk.start_ms);
  const uint64_t end = placed(chunk.end_ms);
  auto confidence = segment.find("confidence");
  json item = {
      {"confidence", confidence != segment.end() ? *confidence : json()},
      {"enabled", true},
      {"endMs", end},
      {"id", id},
      {"startMs", start},
      {"text", chunk.text},
      {"timestampMs", start},
  };
  if (auto speaker = segment.find("speaker"); speaker != segment.end() && speaker->is_string())
    item["speakerId"] = *speaker;
  if (auto local = segment.find("is_local_speaker"); local != segment.end() && local->is_boolean())
    item["isLocalSpeaker"] = *local;
  if (!chunk.words.empty()) {
    json words = json::array();
    for (const TimedCaptionWord& word : chunk.words) {
      words.push_back({{"endMs", placed(word.end_ms)}, {"startMs", placed(word.start_ms)}, {"text", word.text}});
    }
    item["words"] = std::move(words);
  }
  return item;
}

// Appends the caption items of one highlight (h its 0-based position, `offset` where it starts
// on the output timeline); returns its duration.
uint64_t add_highlight_items(const json& highlight, const json* clip, size_t h, uint64_t offset, json& items) {
  const uint64_t clip_start = rounded_ms(highlight, "start_sec").value_or(0);
  const uint64_t clip_end = rounded_ms(highlight, "end_sec").value_or(clip_start);
  const uint64_t duration = clip_end > clip_start ? clip_end - clip_start : 0;
  const json* transcript =
      clip != nullptr && clip->is_object() && clip->contains("transcript") ? &(*clip)["transcript"] : nullptr;
  if (transcript == nullptr || !transcript->is_array() || transcript->empty()) return duration;

  const std::optional<std::string> name = highlight_name(highlight, clip);
  const std::string prefix = "caption-" + (name ? *name : std::to_string(h + 1)) + "-";
  size_t n = 0;
  for (const json* segment : captioned_segments(*transcript)) {
    std::vector<TimedCaptionChunk> chunks =
        timed_caption_chunks_from_words(caption_words(*segment, clip_start, clip_end));
    if (chunks.empty()) {
      if (auto chunk = text_chunk(*segment, clip_start, duration)) chunks.push_back(std::move(*chunk));
    }
    for (const TimedCaptionChunk& chunk : chunks) {
      // Words and text lines start inside the clip, so their times are never before its start.
      if (chunk.text.empty() || chunk.end_ms <= std::max(chunk.start_ms, clip_start)) continue;
      items.push_back(caption_item(chunk, *segment, prefix + std::to_string(++n), offset, clip_start));
    }
  }
  return duration;
}

}  // namespace

std::vector<TimedCaptionChunk> timed_caption_chunks_from_words(const std::vector<TimedCaptionWord>& words) {
  std::vector<TimedCaptionChunk> chunks;
  std::vector<TimedCaptionWord> open;
  auto close = [&] {
    if (open.empty()) return;
    chunks.push_back(caption_chunk_from_words(open));
    open.clear();
  };
  for (const TimedCaptionWord& word : words) {
    if (!open.empty()) {
      const uint64_t gap = word.start_ms > open.back().end_ms ? word.start_ms - open.back().end_ms : 0;
      const uint64_t span = word.end_ms > open.front().start_ms ? word.end_ms - open.front().start_ms : 0;
      if (open.size() >= kCaptionMaxWords || gap > kCaptionMaxGapMs || span > kCaptionMaxSpanMs ||
          scalar_count(joined_text(open, &word)) > kCaptionMaxChars)
        close();
    }
    open.push_back(word);
    if (ends_sentence(word.text) || (ends_clause(word.text) && open.size() >= 3)) close();
  }
  close();
  return chunks;
}

TimedCaptionChunk caption_chunk_from_words(const std::vector<TimedCaptionWord>& words) {
  TimedCaptionChunk chunk;
  chunk.text = joined_text(words, nullptr);
  chunk.words = words;
  if (!words.empty()) {
    chunk.start_ms = words.front().start_ms;
    chunk.end_ms = words.back().end_ms;
  }
  return chunk;
}

json build_video_spec_captions(const json& understanding, const json& highlights,
                               const state::ProductionPreferences& preferences,
                               const CaptionPresetChooser& choose_preset) {
  json items = json::array();
  std::vector<const json*> selected_clips;
  uint64_t offset = 0;
  const size_t count = highlights.is_array() ? highlights.size() : 0;
  for (size_t h = 0; h < count; ++h) {
    const json& highlight = highlights[h].is_object() ? highlights[h] : empty_object();
    const json* clip = clip_of(understanding, highlight, h);
    if (clip != nullptr) selected_clips.push_back(clip);
    offset += add_highlight_items(highlight, clip, h, offset, items);
  }
  if (items.empty()) return json::array();

  std::string preset = preferences.captionPresetId;
  if (preset.empty())
    preset = choose_preset ? std::string(choose_preset(selected_clips)) : std::string(kDefaultCaptionPreset);
  json track = {
      {"enabled", preferences.captions},
      {"id", "main-captions"},
      {"items", std::move(items)},
      {"language", "en"},
      {"presetId", preset},
      {"templateId",
       preferences.captionTemplateId.empty() ? std::string("brightmoss-popular") : preferences.captionTemplateId},
      {"templateVersion",
       preferences.captionTemplateVersion.empty() ? std::string("1.0.0") : preferences.captionTemplateVersion},
  };
  if (preferences.captionPositionX || preferences.captionPositionY) {
    auto position = [](const std::optional<double>& value) {
      return value && std::isfinite(*value) ? json(*value) : json();
    };
    track["overrides"] = {{"positionX", position(preferences.captionPositionX)},
                          {"positionY", position(preferences.captionPositionY)}};
  }
  return json::array({std::move(track)});
}

std::string video_spec_segment_type(const json& primary, const json& fallback) {
  std::string joined;
  for (const char* key : {"highlight_type", "type", "reason", "description", "editing_method"}) {
    const json* value = nullptr;
    if (primary.is_object() && primary.contains(key) && primary[key].is_string())
      value = &primary[key];
    else if (fallback.is_object() && fallback.contains(key) && fallback[key].is_string())
      value = &fallback[key];
    if (value == nullptr) continue;
    if (!joined.empty()) joined += ' ';
    joined += value->get_ref<const std::string&>();
  }
  joined = common::text::to_lower_ascii(joined);
  auto has = [&](const char* word) { return joined.find(word) != std::string::npos; };
  if (has("reaction") || has("quote")) return "reaction_quote";
  if (has("clutch") || has("final")) return "clutch_moment";
  if (has("double")) return "double_elimination";
  return "combat_payoff";
}

}  // namespace pipeline::documents
