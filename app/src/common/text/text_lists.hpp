#pragma once
// Texts made of a list of parts, and a text searched for any of a list of parts.
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace common::text {

// The parts in order with `separator` between each two ({"a", "b"} and ", " give "a, b"; no
// parts give "").
std::string join(const std::vector<std::string>& parts, std::string_view separator);

// True when `text` holds at least one of the needles as a byte sequence (an empty needle is
// always held).
bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles);
bool contains_any(std::string_view text, std::span<const std::string_view> needles);

}  // namespace common::text
