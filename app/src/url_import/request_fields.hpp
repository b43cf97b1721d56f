#pragma once
// The text members of the import and preview requests the page sends, read with the messages
// the page shows for a malformed request.
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"

namespace url_import {

// The member `key` of a request object: none when absent or null; invalid input ("invalid type
// for `key`: expected a string") when it is not a string.
std::expected<std::optional<std::string>, common::Error> optional_text_field(const nlohmann::ordered_json& object,
                                                                             const char* key);
// As optional_text_field, and invalid input ("missing field `key`") when absent.
std::expected<std::string, common::Error> required_text_field(const nlohmann::ordered_json& object, const char* key);

}  // namespace url_import
