#pragma once
// The contract of a precision answer: presence, JSON kinds, unit ranges and time order, in a
// fixed order; the first violation is reported as one English sentence. The answer is never
// changed. The clip bounds come from the schema the request carried.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"

namespace smart_clip::precision {

std::expected<void, common::Error> validate_precision_response(const nlohmann::json& response,
                                                               const nlohmann::json& schema);
// Kind names: "boolean", "integer" (a non-negative integer literal), "string", "array", "object".
std::expected<nlohmann::json, common::Error> precision_field(const nlohmann::json& object, std::string_view key,
                                                             std::string_view kind);
std::expected<std::pair<uint64_t, uint64_t>, common::Error> precision_window(const nlohmann::json& item,
                                                                             uint64_t min_ms, uint64_t max_ms);
std::expected<void, common::Error> precision_string_array(const nlohmann::json& object, std::string_view key);
std::expected<void, common::Error> validate_precision_region(const nlohmann::json& region);
// The object of a stored or fresh answer (a one-object array unwrapped), validated.
std::expected<nlohmann::json, common::Error> normalize_precision_response(const nlohmann::json& value,
                                                                          const nlohmann::json& schema);

}  // namespace smart_clip::precision
