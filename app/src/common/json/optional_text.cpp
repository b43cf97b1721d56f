#include "common/json/optional_text.hpp"

#include <nlohmann/json.hpp>

namespace common::json {

nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace common::json
