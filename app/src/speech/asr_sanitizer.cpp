#include "speech/asr_sanitizer.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "common/text/text.hpp"
#include "common/text/unicode.hpp"
#include "common/text/utf8.hpp"

namespace speech {

using Json = nlohmann::json;

namespace {

// Pairs of characters that only appear when UTF-8 was read one byte per character.
constexpr std::u32string_view kMisdecodingMarkers[] = {U"\u00e2\u20ac", U"\u00f0\u0178", U"\u00ef\u00bf\u00bd"};

bool is_forbidden(char32_t c) {
  struct Range {
    char32_t first, last;
  };
  static constexpr Range kRanges[] = {
      {0x0000, 0x001F}, {0x007F, 0x009F}, {0x200B, 0x200F}, {0x202A, 0x202E},   {0x2060, 0x206F},
      {0xE000, 0xF8FF}, {0xFEFF, 0xFEFF}, {0xFFFD, 0xFFFD}, {0xF0000, 0xFFFFD}, {0x100000, 0x10FFFD},
  };
  return std::any_of(std::begin(kRanges), std::end(kRanges),
                     [c](const Range& r) { return c >= r.first && c <= r.last; });
}

// Text that is UTF-8 which was decoded one byte per character.
bool reads_as_single_byte_misdecoding(std::u32string_view cps, std::string_view utf8_text) {
  std::string bytes;
  for (char32_t c : cps) {
    if (c > 0xFF) return false;
    bytes.push_back(static_cast<char>(c));
  }
  return common::text::is_valid_utf8(bytes) && bytes != utf8_text;
}

bool repeats_a_short_unit(const std::u32string& chars) {
  const size_t n = chars.size();
  if (n < 4) return false;
  for (size_t period = 1; period <= std::min<size_t>(n / 4, 3); ++period) {
    if (n % period != 0) continue;
    bool repeated = true;
    for (size_t i = period; i < n && repeated; ++i) repeated = chars[i] == chars[i % period];
    if (repeated) return true;
  }
  return false;
}

// The text of a word object: "word" when it has that key, else "text"; empty unless a string.
std::string word_text(const Json& word) {
  const char* key = word.contains("word") ? "word" : "text";
  auto it = word.find(key);
  return it != word.end() && it->is_string() ? it->get<std::string>() : std::string();
}
const char* word_key(const Json& word) { return word.contains("word") ? "word" : "text"; }

std::string string_member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string joined_word_texts(const std::vector<Json>& words) {
  std::string out;
  for (const Json& w : words) {
    if (!out.empty()) out += ' ';
    out += word_text(w);
  }
  return out;
}

// The segments that are kept, cleaned.
std::vector<Json> sanitize_segments(const Json& segments) {
  std::vector<Json> kept;
  for (const Json& segment : segments) {
    if (!segment.is_object()) continue;
    Json out = segment;
    std::string text = normalize_asr_text(string_member(segment, "text"));
    if (auto words = segment.find("words"); words != segment.end() && words->is_array()) {
      auto [clean, dropped] = sanitize_asr_words(words->get<std::vector<Json>>());
      if (!clean.empty() && (dropped || !is_usable_asr_text(text))) text = joined_word_texts(clean);
      out["words"] = clean;
    }
    if (!is_usable_asr_text(text)) continue;
    out["text"] = text;
    kept.push_back(std::move(out));
  }
  return kept;
}

Json sanitize_with_segments(const Json& payload) {
  Json result = payload;
  const Json& segments = payload["segments"];
  std::vector<Json> clean = sanitize_segments(segments);
  std::vector<Json> original;
  for (const Json& s : segments)
    if (s.is_object()) original.push_back(s);
  std::string overall = common::text::trimmed(string_member(payload, "text"));
  if (overall.empty() || !is_usable_asr_text(overall) || clean != original) {
    overall.clear();
    for (const Json& s : clean) {
      std::string t = common::text::trimmed(string_member(s, "text"));
      if (t.empty()) continue;
      if (!overall.empty()) overall += ' ';
      overall += t;
    }
  }
  result["segments"] = clean;
  result["text"] = overall;
  return result;
}

Json sanitize_without_segments(const Json& payload) {
  Json result = payload;
  std::string text = normalize_asr_text(string_member(payload, "text"));
  if (!is_usable_asr_text(text)) text.clear();
  auto words = payload.find("words");
  const bool has_words = words != payload.end() && words->is_array();
  std::vector<Json> clean;
  if (has_words) {
    bool dropped = false;
    std::tie(clean, dropped) = sanitize_asr_words(words->get<std::vector<Json>>());
    if (!clean.empty() && (dropped || text.empty())) {
      text = joined_word_texts(clean);
      if (!is_usable_asr_text(text)) text.clear();
    }
    result["words"] = text.empty() ? Json::array() : Json(clean);
  }
  result["text"] = text;
  return result;
}

}  // namespace

std::string normalize_asr_text(std::string_view text) {
  std::string out;
  bool pending_space = false;
  for (size_t i = 0; i < text.size();) {
    if (size_t ws = common::text::white_space_length(text, i); ws > 0) {
      pending_space = !out.empty();
      i += ws;
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    const size_t length = std::max<size_t>(common::text::utf8_sequence_length(text, i), 1);
    out.append(text.substr(i, length));
    i += length;
  }
  return out;
}

bool is_usable_asr_text(std::string_view raw) {
  const std::string text = normalize_asr_text(raw);
  if (text.empty()) return false;
  const std::u32string cps = common::text::code_points(text);
  if (cps.find(U'\uFFFD') != std::u32string::npos) return false;
  for (std::u32string_view marker : kMisdecodingMarkers)
    if (std::u32string_view(cps).find(marker) != std::u32string_view::npos) return false;
  if (reads_as_single_byte_misdecoding(cps, text)) return false;
  if (std::any_of(cps.begin(), cps.end(), is_forbidden)) return false;
  std::u32string content;
  for (char32_t c : cps)
    if (common::text::is_alphanumeric(c)) content += common::text::to_lower_full(c);
  if (content.empty()) return false;
  return !repeats_a_short_unit(content);
}

std::pair<std::vector<Json>, bool> sanitize_asr_words(const std::vector<Json>& words) {
  std::vector<Json> kept;
  bool dropped = false;
  for (const Json& word : words) {
    if (!word.is_object()) {
      dropped = true;
      continue;
    }
    std::string text = normalize_asr_text(word_text(word));
    if (!is_usable_asr_text(text)) {
      dropped = true;
      continue;
    }
    Json copy = word;
    copy[word_key(word)] = text;
    kept.push_back(std::move(copy));
  }
  return {std::move(kept), dropped};
}

Json sanitize_asr_payload(const Json& payload) {
  if (payload.is_null()) return Json{{"text", ""}};
  if (!payload.is_object()) return payload;
  if (auto segments = payload.find("segments"); segments != payload.end() && segments->is_array())
    return sanitize_with_segments(payload);
  return sanitize_without_segments(payload);
}

}  // namespace speech
