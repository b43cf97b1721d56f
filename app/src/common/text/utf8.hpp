#pragma once
// UTF-8 checks for text that comes from the outside (environment, file names, files).
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace common::text {

// Length of the well-formed UTF-8 sequence that starts at bytes[i] (i < size), or 0 when
// none starts there (overlong forms, surrogates and values beyond U+10FFFF are refused).
size_t utf8_sequence_length(std::string_view bytes, size_t i);

// The code point of the well-formed sequence at bytes[i] (i < size) and its length; a byte that
// starts none stands for itself, with length 1.
std::pair<char32_t, size_t> decode_utf8_at(std::string_view bytes, size_t i);
// Appends the UTF-8 form of the code point `cp` (at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// True when the path's bytes are well-formed UTF-8. Paths that are not are refused, never
// silently changed.
inline bool is_valid_utf8_path(const std::filesystem::path& path) { return is_valid_utf8(path.native()); }

// The text with every byte that does not start a well-formed sequence replaced by U+FFFD,
// for showing outside text (library messages, hardware names) that must not be refused.
std::string lossy_utf8(std::string_view bytes);

// The text without leading and trailing Unicode white space (the White_Space property:
// U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000). Bytes that are not well-formed UTF-8 are never trimmed.
std::string_view trim_white_space(std::string_view text);
// The byte length of the white-space character that starts at text[i], or 0 when none does.
size_t white_space_length(std::string_view text, size_t i);

}  // namespace common::text
