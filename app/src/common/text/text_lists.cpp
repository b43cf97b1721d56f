#include "common/text/text_lists.hpp"

#include <algorithm>

namespace common::text {

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

bool contains_any(std::string_view text, std::span<const std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view needle) { return text.find(needle) != std::string_view::npos; });
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  return contains_any(text, std::span<const std::string_view>(needles.begin(), needles.size()));
}

}  // namespace common::text
