#pragma once
// Typed reads of the free-form analysis documents (snake_case JSON) that the exports, the
// project covers and the library statistics look into. A key whose value has another type
// counts as absent; a value that is not an object has no keys.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace project::exports {

// The member's value when `value` is an object holding `key`; none otherwise.
const nlohmann::json* member(const nlohmann::json& value, std::string_view key);
// A JSON number (integer or fraction) as a double.
std::optional<double> number(const nlohmann::json& value, std::string_view key);
// A string that is not empty after trimming Unicode white space, trimmed.
std::optional<std::string> text_value(const nlohmann::json& value, std::string_view key);
// The first text value among `keys`, in that order.
std::optional<std::string> first_text(const nlohmann::json& value, std::initializer_list<std::string_view> keys);
// The member when it is an array with at least one element.
const nlohmann::json* non_empty_array(const nlohmann::json& value, std::string_view key);

}  // namespace project::exports
