#pragma once
// One JSON value (objects keep their member order) that a record can hold without its
// header including the JSON library. Copies are deep.
#include <memory>

#include <nlohmann/json_fwd.hpp>

namespace common::json {

class Value {
 public:
  Value();  // null
  explicit Value(const nlohmann::ordered_json& value);
  explicit Value(nlohmann::ordered_json&& value);
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  const nlohmann::ordered_json& get() const { return *value_; }
  nlohmann::ordered_json& get() { return *value_; }

  friend bool operator==(const Value& a, const Value& b);

 private:
  std::unique_ptr<nlohmann::ordered_json> value_;
};

// The same value with the members of every object, at every depth, in ascending key order.
nlohmann::ordered_json sorted_keys(const nlohmann::ordered_json& value);

}  // namespace common::json
