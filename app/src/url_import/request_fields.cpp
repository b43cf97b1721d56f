/*
 * Looks up a key in a parsed JSON object and returns its text, or an invalid-input error that
 * names the key.
 */
#include "url_import/request_fields.hpp"

#include <nlohmann/json.hpp>

namespace url_import {
namespace {

common::Error not_text(const char* key) {
  return common::Error::invalid_input("invalid type for `" + std::string(key) + "`: expected a string");
}

}  // namespace

std::expected<std::optional<std::string>, common::Error> optional_text_field(const nlohmann::ordered_json& object,
                                                                             const char* key) {
  auto it = object.find(key);
  // Null has to be caught before the type test, which would otherwise reject it as a non-string.
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return std::unexpected(not_text(key));
  return std::optional<std::string>(it->get<std::string>());
}

std::expected<std::string, common::Error> required_text_field(const nlohmann::ordered_json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end())
    return std::unexpected(common::Error::invalid_input("missing field `" + std::string(key) + "`"));
  // A null member is present but no string, so it gets the wrong-type error, not the missing-field
  // one.
  if (!it->is_string()) return std::unexpected(not_text(key));
  return it->get<std::string>();
}

}  // namespace url_import
