#include "common/json/json_reader.hpp"

namespace common::json {

bool nests_too_deep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;  // the escaped byte cannot end the string
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

template <class J>
std::expected<J, common::Error> parse(std::string_view text) {
  if (nests_too_deep(text)) return std::unexpected(common::Error::invalid_input(std::string(kTooDeep)));
  try {
    return J::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(common::Error::invalid_input(e.what()));
  }
}

template <class J>
J parse_or_discarded(std::string_view text) {
  if (nests_too_deep(text)) return J(J::value_t::discarded);
  return J::parse(text, nullptr, false);
}

template std::expected<nlohmann::json, common::Error> parse<nlohmann::json>(std::string_view);
template std::expected<nlohmann::ordered_json, common::Error> parse<nlohmann::ordered_json>(std::string_view);
template nlohmann::json parse_or_discarded<nlohmann::json>(std::string_view);
template nlohmann::ordered_json parse_or_discarded<nlohmann::ordered_json>(std::string_view);

}  // namespace common::json
