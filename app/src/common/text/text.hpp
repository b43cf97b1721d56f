#pragma once
// Small byte-wise text helpers for ASCII protocol and configuration text (header names, keys,
// numbers). Unicode-aware trimming of user text is common::text::trim_white_space.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace common::text {

// Space, tab, line feed, vertical tab, form feed and carriage return (the C locale's isspace).
constexpr bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The text without leading and trailing ASCII white space.
std::string_view trim(std::string_view s);

// True when the text is empty or only ASCII white space.
inline bool is_blank(std::string_view s) { return trim(s).empty(); }

// The text without leading and trailing Unicode white space (common::text::trim_white_space), as a
// string of its own: the form user text and stored fields are compared and kept in.
std::string trimmed(std::string_view s);

// True when the text is exactly 64 hex digits, either case (a SHA-256 digest as pins and
// manifests write it).
bool is_hex64(std::string_view s);

// The decimal digits as a whole number, one leading "+" allowed; the reasons of a refusal
// (invalid input) are
// "cannot parse integer from empty string", "invalid digit found in string" and "number too
// large to fit in target type" (command options and settings show them as they stand).
std::expected<uint64_t, common::Error> parse_whole_number(std::string_view text);

// A-Z turned into a-z; every other byte is kept.
constexpr char to_lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string to_lower_ascii(std::string_view s);

// The number with exactly `decimals` digits after the point, as printf's "%.Nf" writes it
// (log lines: "0.500", "12.000000").
std::string fixed(double value, int decimals);

// The lower-case hex digit of the value's low four bits.
constexpr char hex_digit(unsigned value) { return "0123456789abcdef"[value & 0xF]; }

// Each byte as two lower-case hex digits.
std::string hex(std::string_view bytes);

// The bytes as one URL path segment: every byte but A-Z, a-z, 0-9, "-", ".", "_" and "~" as
// "%XX" (upper-case hex), so an outside id can never add a "/", "?" or ".." to a path.
std::string percent_encode_segment(std::string_view bytes);

// The charset parameter of an HTTP Content-Type value, lower case and unquoted; empty when the
// value names none ("text/plain; charset=\"ISO-8859-1\"" gives "iso-8859-1").
std::string content_type_charset(std::string_view content_type);

}  // namespace common::text
