#include "smart_clip/precision/precision_validation.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "common/text/text.hpp"
#include "common/text/utf8.hpp"
#include "smart_clip/llm/llm_request.hpp"

namespace smart_clip::precision {

using nlohmann::json;

namespace {

using Check = std::expected<void, common::Error>;

// A breach of the answer's contract.
std::unexpected<common::Error> fail(std::string text) {
  return std::unexpected(common::Error::invalid_input(std::move(text)));
}
// A breach found by a check of its own, passed on.
std::unexpected<common::Error> fail(const common::Error& error) { return std::unexpected(error); }

bool is_non_negative_integer(const json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0);
}

bool has_kind(const json& v, std::string_view kind) {
  if (kind == "boolean") return v.is_boolean();
  if (kind == "integer") return is_non_negative_integer(v);
  if (kind == "string") return v.is_string();
  if (kind == "array") return v.is_array();
  if (kind == "object") return v.is_object();
  return false;
}

// A finite JSON number within 0..1; a missing key fails too.
Check unit_number(const json& object, std::string_view key) {
  if (object.is_object()) {
    auto it = object.find(key);
    if (it != object.end() && it->is_number()) {
      double v = it->get<double>();
      if (std::isfinite(v) && v >= 0 && v <= 1) return {};
    }
  }
  return fail("Precision field " + std::string(key) + " must be a number from 0 to 1");
}

Check field(const json& object, std::string_view key, std::string_view kind) {
  if (auto r = precision_field(object, key, kind); !r) return fail(r.error());
  return {};
}

uint64_t schema_bound(const json& schema, const char* which) {
  const json* at = &schema;
  for (const char* step : {"properties", "beats", "items", "properties", "source_start_ms", which}) {
    if (!at->is_object()) return 0;
    auto it = at->find(step);
    if (it == at->end()) return 0;
    at = &*it;
  }
  return is_non_negative_integer(*at) ? at->get<uint64_t>() : 0;
}

Check key_moment(const json& response, uint64_t min_ms, uint64_t max_ms) {
  auto it = response.find("key_moment");
  if (it == response.end()) return fail("Precision response is missing key_moment (object or null)");
  const json& moment = *it;
  if (moment.is_null()) return {};
  auto time = precision_field(moment, "source_time_ms", "integer");
  if (!time) return fail(time.error());
  uint64_t t = time->get<uint64_t>();
  if (t < min_ms || t > max_ms) return fail("Precision key_moment.source_time_ms is outside the clip");
  if (auto r = field(moment, "type", "string"); !r) return r;
  if (auto r = field(moment, "label", "string"); !r) return r;
  if (auto r = unit_number(moment, "confidence"); !r) return r;
  return precision_string_array(moment, "evidence");
}

Check beats(const json& response, uint64_t min_ms, uint64_t max_ms) {
  auto list = precision_field(response, "beats", "array");
  if (!list) return fail(list.error());
  static constexpr std::array<std::string_view, 5> kRoles = {"context", "setup", "action", "payoff", "reaction"};
  uint64_t running_end = min_ms;
  for (const json& beat : *list) {
    auto window = precision_window(beat, min_ms, max_ms);
    if (!window) return fail(window.error());
    if (window->first < running_end) return fail("Precision beats must be ordered and non-overlapping");
    auto role = precision_field(beat, "role", "string");
    if (!role) return fail(role.error());
    if (std::find(kRoles.begin(), kRoles.end(), role->get<std::string>()) == kRoles.end())
      return fail("Precision beat.role must be context, setup, action, payoff, or reaction");
    if (auto r = field(beat, "label", "string"); !r) return r;
    if (auto r = unit_number(beat, "confidence"); !r) return r;
    running_end = window->second;
  }
  return {};
}

// A list of windowed items: each with its window, one unit number and two strings.
Check windowed_items(const json& response, const char* key, uint64_t min_ms, uint64_t max_ms, const char* unit,
                     const char* first_text, const char* second_text) {
  auto list = precision_field(response, key, "array");
  if (!list) return fail(list.error());
  for (const json& item : *list) {
    if (auto window = precision_window(item, min_ms, max_ms); !window) return fail(window.error());
    if (auto r = unit_number(item, unit); !r) return r;
    if (auto r = field(item, first_text, "string"); !r) return r;
    if (auto r = field(item, second_text, "string"); !r) return r;
  }
  return {};
}

Check visual_layout(const json& response) {
  auto layout = precision_field(response, "visual_layout", "object");
  if (!layout) return fail(layout.error());
  if (auto r = field(*layout, "gameplay_checked", "boolean"); !r) return r;
  if (auto r = field(*layout, "target_checked", "boolean"); !r) return r;
  auto gameplay = layout->find("gameplay");
  if (gameplay == layout->end()) return fail("Precision visual_layout is missing gameplay (object or null)");
  if (!gameplay->is_null())
    if (auto r = validate_precision_region(*gameplay); !r) return r;
  auto targets = precision_field(*layout, "targets", "array");
  if (!targets) return fail(targets.error());
  for (const json& target : *targets)
    if (auto r = validate_precision_region(target); !r) return r;
  return {};
}

Check share_copy(const json& response) {
  auto copy = precision_field(response, "share_copy", "object");
  if (!copy) return fail(copy.error());
  for (const char* key : {"title", "description"}) {
    auto value = precision_field(*copy, key, "string");
    if (!value) return fail(value.error());
    if (common::text::trim_white_space(value->get_ref<const std::string&>()).empty())
      return fail("Precision share_copy." + std::string(key) + " must not be empty");
  }
  return precision_string_array(*copy, "hashtags");
}

}  // namespace

std::expected<json, common::Error> precision_field(const json& object, std::string_view key, std::string_view kind) {
  if (object.is_object()) {
    auto it = object.find(key);
    if (it != object.end() && has_kind(*it, kind)) return *it;
  }
  return fail("Precision field " + std::string(key) + " is missing or is not a " + std::string(kind));
}

std::expected<std::pair<uint64_t, uint64_t>, common::Error> precision_window(const json& item, uint64_t min_ms,
                                                                             uint64_t max_ms) {
  auto start = precision_field(item, "source_start_ms", "integer");
  if (!start) return fail(start.error());
  auto end = precision_field(item, "source_end_ms", "integer");
  if (!end) return fail(end.error());
  uint64_t s = start->get<uint64_t>(), e = end->get<uint64_t>();
  if (!(s < e && s >= min_ms && e <= max_ms))
    return fail("Precision intervals must be non-empty and inside the source clip bounds");
  return std::pair{s, e};
}

std::expected<void, common::Error> precision_string_array(const json& object, std::string_view key) {
  auto list = precision_field(object, key, "array");
  if (!list) return fail(list.error());
  for (const json& element : *list)
    if (!element.is_string()) return fail("Precision field " + std::string(key) + " must contain only strings");
  return {};
}

std::expected<void, common::Error> validate_precision_region(const json& region) {
  auto box = precision_field(region, "bbox", "object");
  if (!box) return fail(box.error());
  for (const char* key : {"x", "y", "width", "height"})
    if (auto r = unit_number(*box, key); !r) return r;
  const double x = (*box)["x"].get<double>(), y = (*box)["y"].get<double>();
  const double w = (*box)["width"].get<double>(), h = (*box)["height"].get<double>();
  if (y + h > 1.000001 || x + w > 1.000001 || w <= 0 || h <= 0)
    return fail("Precision bbox must have positive dimensions inside the normalized frame");
  if (auto r = unit_number(region, "confidence"); !r) return r;
  return field(region, "evidence", "string");
}

std::expected<void, common::Error> validate_precision_response(const json& response, const json& schema) {
  const uint64_t min_ms = schema_bound(schema, "minimum");
  const uint64_t max_ms = schema_bound(schema, "maximum");
  for (const char* flag : {"beats_checked", "motion_checked", "reaction_checked"})
    if (auto r = field(response, flag, "boolean"); !r) return r;
  if (auto r = key_moment(response, min_ms, max_ms); !r) return r;
  if (auto r = beats(response, min_ms, max_ms); !r) return r;
  if (auto r = windowed_items(response, "motion_profile", min_ms, max_ms, "intensity", "direction", "evidence"); !r)
    return r;
  if (auto r = windowed_items(response, "reaction_windows", min_ms, max_ms, "confidence", "kind", "evidence"); !r)
    return r;
  if (auto r = visual_layout(response); !r) return r;
  return share_copy(response);
}

std::expected<json, common::Error> normalize_precision_response(const json& value, const json& schema) {
  auto object = smart_clip::llm::normalize_json_object_response(nlohmann::ordered_json(value), true);
  if (!object) return fail(object.error());
  json response(object->first);
  if (auto valid = validate_precision_response(response, schema); !valid) return fail(valid.error());
  return response;
}

}  // namespace smart_clip::precision
