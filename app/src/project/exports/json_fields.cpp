#include "project/exports/json_fields.hpp"

#include <nlohmann/json.hpp>

#include "common/text/utf8.hpp"

namespace project::exports {

const nlohmann::json* member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::optional<double> number(const nlohmann::json& value, std::string_view key) {
  const auto* m = member(value, key);
  if (!m || !m->is_number()) return std::nullopt;
  return m->get<double>();
}

std::optional<std::string> text_value(const nlohmann::json& value, std::string_view key) {
  const auto* m = member(value, key);
  if (!m || !m->is_string()) return std::nullopt;
  std::string_view trimmed = common::text::trim_white_space(m->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> first_text(const nlohmann::json& value, std::initializer_list<std::string_view> keys) {
  for (auto key : keys)
    if (auto text = text_value(value, key)) return text;
  return std::nullopt;
}

const nlohmann::json* non_empty_array(const nlohmann::json& value, std::string_view key) {
  const auto* m = member(value, key);
  if (!m || !m->is_array() || m->empty()) return nullptr;
  return m;
}

}  // namespace project::exports
