/*
 * Each reader reports an absent or ill-typed member as an empty optional or a null pointer, and
 * the caller picks the fallback. rounded_ms leaves the clamping to round_ms.
 */
#include "pipeline/documents/spec_values.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "common/text/utf8.hpp"
#include "smart_clip/numeric.hpp"

namespace pipeline::documents {

using nlohmann::json;

std::optional<uint64_t> non_negative_integer(const json& object, const char* key) {
  return smart_clip::json_unsigned_at(object, key);
}

uint64_t round_ms(double value) {
  // 2^53: beyond it a double no longer holds every whole millisecond.
  constexpr double kLimit = 9007199254740992.0;
  // Written as a negation so that NaN, which fails every ordered comparison, also gives 0 and
  // never reaches the cast.
  if (!(value > 0)) return 0;
  if (value >= kLimit) return static_cast<uint64_t>(kLimit);
  return static_cast<uint64_t>(std::round(value));
}

std::optional<uint64_t> rounded_ms(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  const double seconds = it->get<double>();
  if (!std::isfinite(seconds)) return std::nullopt;
  return round_ms(seconds * 1000.0);
}

std::string first_characters(std::string_view text, size_t count) {
  size_t i = 0;
  // `i` counts bytes and `n` characters, so the cut falls between characters, not inside one.
  for (size_t n = 0; n < count && i < text.size(); ++n) i += common::text::decode_utf8_at(text, i).second;
  return std::string(text.substr(0, i));
}

const std::string* string_member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

const json& empty_object() {
  // Static, so the returned reference stays valid after the call.
  static const json kEmpty = json::object();
  return kEmpty;
}

}  // namespace pipeline::documents
