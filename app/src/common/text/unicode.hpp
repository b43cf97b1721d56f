#pragma once
// Unicode character classes and case mapping for text that people read (captions, speech
// recognition answers), on ICU. Text is UTF-8; a byte that starts no well-formed sequence
// counts as the code point of its own value (common::text::decode_utf8_at).
#include <string>
#include <string_view>

namespace common::text {

// The White_Space property (tabs, line breaks, the no-break space, ...).
bool is_white_space(char32_t cp);
// The Alphabetic property, or a number (general categories Nd, Nl and No).
bool is_alphanumeric(char32_t cp);
// The full lowercase mapping of one character (one to three characters, "İ" → "i̇").
std::u32string to_lower_full(char32_t cp);

// The code points of a UTF-8 text.
std::u32string code_points(std::string_view text);
// The UTF-8 form of code points.
std::string to_utf8(std::u32string_view cps);

// The text lower-cased with the full mapping, keeping only its alphanumeric characters:
// "Don't!" → "dont", "F-1" → "f1".
std::u32string folded_alphanumerics(std::string_view text);

}  // namespace common::text
