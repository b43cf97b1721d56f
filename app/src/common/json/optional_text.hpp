#pragma once
// Optional texts as the documents and events the program writes hold them.
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace common::json {

// The text as a JSON string; null when there is none.
nlohmann::ordered_json text_or_null(const std::optional<std::string>& text);

}  // namespace common::json
