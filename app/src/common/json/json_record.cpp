#include "common/json/json_record.hpp"
#include "common/text/utf8.hpp"
#include "common/text/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace common::json {
namespace {

std::string position_suffix(const Pos& pos) {
  if (!pos.known) return {};
  return " at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
}

}  // namespace

bool valid_utf8(std::string_view s) { return common::text::is_valid_utf8(s); }

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) out += common::text::hex_digit(c >> 4);
          out += common::text::hex_digit(c & 0xF);
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

namespace {

template <class J>
bool nested_too_deep(const J& root) {
  std::vector<std::pair<const J*, int>> pending{{&root, 0}};
  while (!pending.empty()) {
    const auto [value, depth] = pending.back();
    pending.pop_back();
    if (!value->is_structured()) continue;
    if (depth >= kMaxRecordDepth) return true;
    for (const auto& item : *value) pending.emplace_back(&item, depth + 1);
  }
  return false;
}

template <class J>
Node node_of(const J& value) {
  Node n;
  switch (value.type()) {
    case J::value_t::null:
    case J::value_t::discarded:
    case J::value_t::binary: n.kind = Node::Kind::Null; break;
    case J::value_t::boolean:
      n.kind = Node::Kind::Bool;
      n.boolean = value.template get<bool>();
      break;
    case J::value_t::number_integer: {
      const int64_t v = value.template get<int64_t>();
      if (v >= 0) {
        n.kind = Node::Kind::UInt;
        n.uint_value = static_cast<uint64_t>(v);
      } else {
        n.kind = Node::Kind::Int;
        n.int_value = v;
      }
      break;
    }
    case J::value_t::number_unsigned:
      n.kind = Node::Kind::UInt;
      n.uint_value = value.template get<uint64_t>();
      break;
    case J::value_t::number_float:
      n.kind = Node::Kind::Float;
      n.float_value = value.template get<double>();
      break;
    case J::value_t::string:
      n.kind = Node::Kind::String;
      n.string = value.template get<std::string>();
      break;
    case J::value_t::array:
      n.kind = Node::Kind::Array;
      for (const auto& item : value) n.items.push_back(node_of(item));
      break;
    case J::value_t::object: {
      // A parsed value holds one member per key and hands them out in key order.
      n.kind = Node::Kind::Object;
      std::map<std::string, const J*> sorted;
      for (const auto& [key, item] : value.items()) sorted[key] = &item;
      for (const auto& [key, item] : sorted) n.members.push_back(Node::Member{key, Pos{}, node_of(*item)});
      break;
    }
  }
  return n;
}

template <class J>
Node checked_node(const J& value) {
  if (nested_too_deep(value)) throw ReadError{"recursion limit exceeded", Pos{}};
  return node_of(value);
}

template <class J>
std::string describe_parsed(const J& value) {
  if (value.is_array()) return "sequence";
  if (value.is_object()) return "map";
  return describe(node_of(value));
}

}  // namespace

bool too_deep(const Json& value) { return nested_too_deep(value); }
bool too_deep(const nlohmann::json& value) { return nested_too_deep(value); }
Node from_json(const Json& value) { return checked_node(value); }
Node from_json(const nlohmann::json& value) { return checked_node(value); }
std::string describe(const Json& value) { return describe_parsed(value); }
std::string describe(const nlohmann::json& value) { return describe_parsed(value); }

std::expected<Json, ReadError> to_ordered(const nlohmann::json& value) {
  if (nested_too_deep(value)) return std::unexpected(ReadError{"recursion limit exceeded", Pos{}});
  return Json(value);
}

Json to_json(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Null: return Json(nullptr);
    case Node::Kind::Bool: return Json(node.boolean);
    case Node::Kind::Int: return Json(node.int_value);
    case Node::Kind::UInt: return Json(node.uint_value);
    case Node::Kind::Float: return Json(node.float_value);
    case Node::Kind::String: return Json(node.string);
    case Node::Kind::Array: {
      Json arr = Json::array();
      for (const auto& item : node.items) arr.push_back(to_json(item));
      return arr;
    }
    case Node::Kind::Object: {
      std::map<std::string, const Node*> sorted;
      for (const auto& m : node.members) sorted[m.key] = &m.value;
      Json obj = Json::object();
      for (const auto& [key, item] : sorted) obj[key] = to_json(*item);
      return obj;
    }
  }
  return Json(nullptr);
}

std::string describe(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Bool: return std::string("boolean `") + (node.boolean ? "true" : "false") + "`";
    case Node::Kind::Int: return "integer `" + std::to_string(node.int_value) + "`";
    case Node::Kind::UInt: return "integer `" + std::to_string(node.uint_value) + "`";
    case Node::Kind::Float:
      return "floating point `" +
             (std::isfinite(node.float_value) ? format_float(node.float_value)
                                              : std::string(std::isnan(node.float_value) ? "NaN"
                                                            : node.float_value > 0       ? "inf"
                                                                                         : "-inf")) +
             "`";
    case Node::Kind::String: return "string " + debug_quote(node.string);
    case Node::Kind::Array: return "sequence";
    case Node::Kind::Object: return "map";
  }
  return "null";
}

void fail_at(const Pos& pos, std::string message) { throw ReadError{std::move(message) + position_suffix(pos), pos}; }

void fail_type(const Node& node, std::string_view expected) {
  const bool container = node.kind == Node::Kind::Array || node.kind == Node::Kind::Object;
  fail_at(container ? node.start : node.end, "invalid type: " + describe(node) + ", expected " + std::string(expected));
}

void Codec<bool>::read(const Node& n, bool& out) {
  if (n.kind != Node::Kind::Bool) fail_type(n, expecting());
  out = n.boolean;
}

void Codec<std::string>::read(const Node& n, std::string& out) {
  if (n.kind != Node::Kind::String) fail_type(n, expecting());
  out = n.string;
}

namespace {
bool number_value(const Node& n, double& out) {
  switch (n.kind) {
    case Node::Kind::Int: out = static_cast<double>(n.int_value); return true;
    case Node::Kind::UInt: out = static_cast<double>(n.uint_value); return true;
    case Node::Kind::Float: out = n.float_value; return true;
    default: return false;
  }
}
}  // namespace

void Codec<double>::read(const Node& n, double& out) {
  if (!number_value(n, out)) fail_type(n, expecting());
}

Json Codec<double>::write(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

void Codec<float>::read(const Node& n, float& out) {
  // Half a unit in the last place above the largest float: a number below it rounds to a finite
  // float (the shortest text of the largest float, "3.4028235e38", lies just above that float
  // itself), one at or above it to infinity.
  constexpr double kLargest = std::numeric_limits<float>::max();
  const double kRoundsToInfinity = kLargest + std::ldexp(1.0, std::numeric_limits<float>::max_exponent - 25);
  double d = 0;
  if (!number_value(n, d)) fail_type(n, expecting());
  // An infinite value would be written back as null, which no longer reads: refused like an
  // integer out of its field's range.
  if (std::fabs(d) >= kRoundsToInfinity) fail_at(n.end, "invalid value: " + describe(n) + ", expected " + expecting());
  out = std::fabs(d) > kLargest ? static_cast<float>(std::copysign(kLargest, d)) : static_cast<float>(d);
}

// A 32-bit float is written with its own shortest digits (0.1f as 0.1, not 0.10000000149011612).
Json Codec<float>::write(float v) {
  if (!std::isfinite(v)) return Json(nullptr);
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf - 1, v);
  *res.ptr = '\0';
  return Json(std::strtod(buf, nullptr));
}

void read_integer(const Node& n, int64_t min, uint64_t max, std::string_view name, bool is_signed, int64_t& s,
                  uint64_t& u) {
  const std::string expected(name);
  switch (n.kind) {
    case Node::Kind::UInt:
      if (n.uint_value > max) {
        fail_at(n.end, "invalid value: integer `" + std::to_string(n.uint_value) + "`, expected " + expected);
      }
      u = n.uint_value;
      s = static_cast<int64_t>(n.uint_value);
      return;
    case Node::Kind::Int:
      if (!is_signed || n.int_value < min) {
        fail_at(n.end, "invalid value: integer `" + std::to_string(n.int_value) + "`, expected " + expected);
      }
      s = n.int_value;
      u = static_cast<uint64_t>(n.int_value);
      return;
    default: fail_type(n, expected);
  }
}

namespace detail {

void fail_missing(const Pos& pos, std::string_view key) { fail_at(pos, "missing field `" + std::string(key) + "`"); }

void fail_duplicate(const Pos& pos, std::string_view key) {
  fail_at(pos, "duplicate field `" + std::string(key) + "`");
}

void fail_length(const Pos& pos, size_t got, const std::string& record_name, size_t want) {
  fail_at(pos, "invalid length " + std::to_string(got) + ", expected struct " + record_name + " with " +
                   std::to_string(want) + " elements");
}

void fail_too_long(const Node& array, size_t want) {
  if (array.end.known && want < array.items.size()) {
    const Pos& start = array.items[want].start;
    fail_at(Pos{start.line, start.column + 1, true}, "trailing characters");
  }
  fail_at(Pos{}, "invalid length " + std::to_string(array.items.size()) + ", expected fewer elements in array");
}

}  // namespace detail
}  // namespace common::json
