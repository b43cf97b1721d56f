#include "smart_clip/evidence/transcript_evidence.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cwctype>
#include <sstream>

#include "common/text/text.hpp"
#include "common/text/text_lists.hpp"
#include "smart_clip/numeric.hpp"
#include "smart_clip/tuning.hpp"

namespace smart_clip::evidence {

namespace {

const nlohmann::json* segments_of(const nlohmann::json& transcript) {
  if (!transcript.is_object()) return nullptr;
  auto it = transcript.find("segments");
  if (it == transcript.end() || !it->is_array()) return nullptr;
  return &*it;
}

using common::text::join;

double ms(double x) { return round_to(x, 3); }

// The word's text: `word`, else `text` only when `word` is absent.
std::optional<std::string> word_text(const nlohmann::json& word) {
  if (!word.is_object()) return std::nullopt;
  auto it = word.find("word");
  if (it != word.end()) {
    if (it->is_string()) return it->get<std::string>();
    return std::nullopt;
  }
  it = word.find("text");
  if (it != word.end() && it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

bool is_contraction(std::string text) {
  text = common::text::to_lower_ascii(common::text::trim(text));
  static const char* suffixes[] = {"s", "m", "d", "t", "re", "ve", "ll"};
  for (const char* suffix : suffixes) {
    if (text == std::string("'") + suffix) return true;
    if (text == std::string("\xE2\x80\x99") + suffix) return true;
  }
  return false;
}

// True when the text holds an ASCII letter or digit, or any non-ASCII character (which the
// desktop transcripts only carry for letters of other scripts).
bool has_letter_or_digit(const std::string& text) {
  for (unsigned char c : text) {
    if (std::isalnum(c) || c >= 0x80) return true;
  }
  return false;
}

}  // namespace

std::string transcript_text_for_window(const nlohmann::json& transcript, double start, double end) {
  const nlohmann::json* segments = segments_of(transcript);
  if (!segments) return "";
  std::vector<std::string> texts;
  for (const auto& segment : *segments) {
    double s = json_number_at(segment, "start").value_or(0);
    double e = json_number_at(segment, "end").value_or(0);
    if (!(s < end && e > start)) continue;
    auto it = segment.find("text");
    if (it != segment.end() && it->is_string()) texts.push_back(it->get<std::string>());
  }
  return join(texts, " ");
}

namespace {

// A contraction ("'s", "’re", …) at the start of a window takes back the word it belongs to
// when that word ends at the window start and the contraction follows it closely.
std::string with_leading_word(const nlohmann::json& words, size_t i, double lo, double start, std::string value) {
  const auto& previous = words[i - 1];
  auto pe = json_number_at(previous, "end");
  auto ptext = word_text(previous);
  if (pe && std::fabs(*pe - lo) <= kContractionGapSeconds && std::fabs(start - *pe) <= kContractionGapSeconds &&
      ptext && !common::text::is_blank(*ptext) && has_letter_or_digit(std::string(common::text::trim(*ptext))))
    return std::string(common::text::trim(*ptext)) + value;
  return value;
}

// The segment's words that overlap lo..hi, clipped to it.
nlohmann::json clipped_words(const nlohmann::json* words, double lo, double hi,
                             const std::optional<std::string>& local_speaker) {
  nlohmann::json out = nlohmann::json::array();
  if (!words) return out;
  bool first_kept = true;
  for (size_t i = 0; i < words->size(); ++i) {
    const auto& word = (*words)[i];
    auto ws = json_number_at(word, "start"), we = json_number_at(word, "end");
    auto text = word_text(word);
    if (!ws || !we || !text || common::text::is_blank(*text)) continue;
    if (!(*we > lo && *ws < hi)) continue;
    std::string value(common::text::trim(*text));
    if (first_kept && i > 0 && is_contraction(*text)) value = with_leading_word(*words, i, lo, *ws, value);
    first_kept = false;
    nlohmann::json w = {{"word", value}, {"start", ms(std::max(*ws, lo))}, {"end", ms(std::min(*we, hi))}};
    if (auto p = json_number_at(word, "probability")) w["probability"] = *p;
    if (auto it = word.find("speaker"); it != word.end() && it->is_string()) {
      w["speaker"] = *it;
      w["is_local_speaker"] = local_speaker && *local_speaker == it->get<std::string>();
    }
    out.push_back(std::move(w));
  }
  return out;
}

// The text of a segment without words inside lo..hi: the whole text when the window covers
// the segment, else the share of its tokens that lies in the window (at least one).
std::string clipped_text(const nlohmann::json& segment, double seg_start, double seg_end, double lo, double hi) {
  std::string whole;
  if (auto it = segment.find("text"); it != segment.end() && it->is_string())
    whole = std::string(common::text::trim(it->get<std::string>()));
  if (lo <= seg_start && hi >= seg_end) return whole;
  std::istringstream in(whole);
  std::vector<std::string> tokens;
  for (std::string t; in >> t;) tokens.push_back(t);
  size_t n = tokens.size();
  if (n < 2) return whole;
  double duration = std::max(seg_end - seg_start, 1e-9);
  double a = clamp01((lo - seg_start) / duration), b = clamp01((hi - seg_start) / duration);
  size_t first = std::min(n, static_cast<size_t>(std::floor(a * n)));
  size_t last = std::min(n, std::max(static_cast<size_t>(std::floor(b * n)), std::min(n, first + 1)));
  std::vector<std::string> kept(tokens.begin() + first, tokens.begin() + std::max(first, last));
  return join(kept, " ");
}

// One segment clipped to lo..hi, with its words, confidence and speaker.
nlohmann::json clipped_segment(const nlohmann::json& segment, double seg_start, double seg_end, double lo, double hi,
                               const std::optional<std::string>& local_speaker) {
  const nlohmann::json* words = nullptr;
  if (auto it = segment.find("words"); it != segment.end() && it->is_array()) words = &*it;
  nlohmann::json kept_words = clipped_words(words, lo, hi, local_speaker);
  std::string text;
  if (!kept_words.empty()) {
    std::vector<std::string> parts;
    for (const auto& w : kept_words) parts.push_back(w["word"].get<std::string>());
    text = join(parts, " ");
  } else {
    text = clipped_text(segment, seg_start, seg_end, lo, hi);
  }
  nlohmann::json record = {{"start_sec", ms(lo)}, {"end_sec", ms(hi)}, {"text", text}, {"words", kept_words}};
  if (auto c = json_number_at(segment, "confidence")) record["confidence"] = clamp01(*c);
  if (auto it = segment.find("speaker"); it != segment.end() && it->is_string()) {
    std::string speaker = it->get<std::string>();
    bool local = local_speaker && *local_speaker == speaker;
    record["speaker"] = speaker;
    record["speaker_label"] = local ? std::string("You") : speaker;
    record["is_local_speaker"] = local;
  }
  return record;
}

}  // namespace

std::vector<nlohmann::json> strict_asr_segments_for_windows(const nlohmann::json& transcript,
                                                            const std::vector<std::pair<double, double>>& windows) {
  std::vector<nlohmann::json> out;
  const nlohmann::json* segments = segments_of(transcript);
  if (!segments) return out;
  std::optional<std::string> local_speaker;
  if (auto it = transcript.find("local_speaker_id"); it != transcript.end() && it->is_string())
    local_speaker = it->get<std::string>();
  for (const auto& segment : *segments) {
    if (!segment.is_object()) continue;
    double seg_start = json_number_at(segment, "start").value_or(0);
    double seg_end = json_number_at(segment, "end").value_or(seg_start);
    for (const auto& [win_start, win_end] : windows) {
      double lo = std::max(seg_start, win_start), hi = std::min(seg_end, win_end);
      if (!(hi > lo)) continue;
      out.push_back(clipped_segment(segment, seg_start, seg_end, lo, hi, local_speaker));
    }
  }
  return out;
}

std::vector<std::string> non_blank_segment_texts(const std::vector<nlohmann::json>& values) {
  std::vector<std::string> out;
  for (const auto& value : values) {
    if (!value.is_object()) continue;
    auto it = value.find("text");
    if (it == value.end() || !it->is_string()) continue;
    std::string text = it->get<std::string>();
    if (!common::text::is_blank(text)) out.push_back(text);
  }
  return out;
}

std::string strict_asr_text_for_windows(const nlohmann::json& transcript,
                                        const std::vector<std::pair<double, double>>& windows) {
  return join(non_blank_segment_texts(strict_asr_segments_for_windows(transcript, windows)), " ");
}

}  // namespace smart_clip::evidence
