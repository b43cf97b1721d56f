#pragma once
// Integers read from JSON the library did not write itself (state files, service answers).
// nlohmann's get<int64_t>() casts a float without a range check, which is undefined for 1e300
// or NaN; these reads take a float only when it is whole and fits.
#include <cmath>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

namespace kestrova::internal {

// `value` as the integer type T: an integer within T's range, or a finite whole float within
// it. Anything else throws nlohmann::json::type_error 302, as get<T>() does for a text.
template <class T>
T integer_from_json(const nlohmann::json& value) {
  static_assert(std::numeric_limits<T>::is_signed);
  using Limits = std::numeric_limits<T>;
  if (value.is_number_unsigned()) {
    const uint64_t v = value.get<uint64_t>();
    if (v <= static_cast<uint64_t>(Limits::max())) return static_cast<T>(v);
  } else if (value.is_number_integer()) {
    const int64_t v = value.get<int64_t>();
    if (v >= static_cast<int64_t>(Limits::min()) && v <= static_cast<int64_t>(Limits::max())) return static_cast<T>(v);
  } else if (value.is_number_float()) {
    const double v = value.get<double>();
    // 2^63 and above does not fit an int64_t; the bounds below are exact doubles.
    const double low = static_cast<double>(Limits::min()), high = -2.0 * static_cast<double>(Limits::min() / 2);
    if (std::isfinite(v) && v == std::trunc(v) && v >= low && v < high) return static_cast<T>(v);
  }
  throw nlohmann::json::type_error::create(302, "number out of range for an integer field", &value);
}

}  // namespace kestrova::internal
