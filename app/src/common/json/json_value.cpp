#include "common/json/json_value.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace common::json {

Value::Value() : value_(std::make_unique<nlohmann::ordered_json>()) {}
Value::Value(const nlohmann::ordered_json& value) : value_(std::make_unique<nlohmann::ordered_json>(value)) {}
Value::Value(nlohmann::ordered_json&& value) : value_(std::make_unique<nlohmann::ordered_json>(std::move(value))) {}
Value::Value(const Value& other) : value_(std::make_unique<nlohmann::ordered_json>(*other.value_)) {}
// A moved-from Value is null again, never empty.
Value::Value(Value&& other) noexcept : value_(std::make_unique<nlohmann::ordered_json>(std::move(*other.value_))) {}
Value& Value::operator=(const Value& other) {
  if (this != &other) *value_ = *other.value_;
  return *this;
}
Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) *value_ = std::move(*other.value_);
  return *this;
}
Value::~Value() = default;

bool operator==(const Value& a, const Value& b) { return *a.value_ == *b.value_; }

nlohmann::ordered_json sorted_keys(const nlohmann::ordered_json& value) {
  if (value.is_array()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& item : value) out.push_back(sorted_keys(item));
    return out;
  }
  if (!value.is_object()) return value;
  std::vector<std::pair<std::string, const nlohmann::ordered_json*>> members;
  for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), &it.value());
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [key, item] : members) out[key] = sorted_keys(*item);
  return out;
}

}  // namespace common::json
