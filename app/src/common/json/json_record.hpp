#pragma once
// Strict JSON records: one codec for every record the program stores or exchanges.
//
// Reading follows the rules of our stored files:
//   * keys match exactly; unknown keys are skipped (and dropped by the next write);
//   * a key given twice fails with "duplicate field `x`" (only in stored text: a value that
//     arrives already parsed, such as a UI command argument, keeps the last of the two);
//   * a missing required key fails with "missing field `x`", naming the first missing one in
//     declaration order; every other missing key takes its declared default;
//   * a value of the wrong JSON type fails with "invalid type: <found>, expected <what>";
//     an integer outside its field's range with "invalid value: integer `-1`, expected u32";
//   * read errors from text end with " at line L column C" (the last byte consumed, columns
//     counted in bytes from 1);
//   * a record also reads from an array of its field values in declaration order.
// Writing puts every field in declaration order (absent optionals as null), uses a 2-space
// pretty layout or a compact one, and writes floats in their shortest round-trip form, an
// integral float keeping ".0" (42.0). Non-finite floats are written as null.
//
// Heavy header: include it only from .cpp files. Record headers declare plain functions.
#include <nlohmann/json.hpp>

#include "common/json/json_reader.hpp"
#include "common/mode.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace common::json {

using Json = nlohmann::ordered_json;

// Where a value ends in its source text. `known` is false for values that did not come from text.
struct Pos {
  int line = 0;
  int column = 0;
  bool known = false;
};

// A parsed JSON value that keeps every object member in document order, duplicates included,
// and the position of each value and key.
struct Node {
  enum class Kind { Null, Bool, Int, UInt, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  int64_t int_value = 0;    // Kind::Int (negative integers)
  uint64_t uint_value = 0;  // Kind::UInt (non-negative integers)
  double float_value = 0;   // Kind::Float (fractions, exponents, integers beyond 64 bits)
  std::string string;       // Kind::String
  std::vector<Node> items;  // Kind::Array
  struct Member;
  std::vector<Member> members;  // Kind::Object
  Pos start;                    // just before the value's first byte
  Pos end;                      // the value's last byte ("}" for an object)
};

struct Node::Member {
  std::string key;
  Pos key_end;  // after the key's closing quote (and any blanks before the colon)
  Node value;
};

struct ReadError {
  std::string message;  // complete text, position suffix included when known
  Pos pos;              // where it was raised, when known
};

// Strict parse of one JSON text (whitespace around it allowed, nothing else after it).
std::expected<Node, ReadError> parse_node(std::string_view text);
// The same, but a syntax error (or text after the value) is reported apart, together with
// the part of the value read before it: a record reader then names an error that lies before
// it first, as a reader that streams through the text would. Values left unfinished by the
// syntax error end at its position.
struct Parsed {
  Node node;
  std::optional<ReadError> deferred;
};
Parsed parse_leading(std::string_view text);
// Whether `a` lies before `b` in the text.
inline bool before(const Pos& a, const Pos& b) { return a.line < b.line || (a.line == b.line && a.column < b.column); }
// The deepest nesting of arrays and objects a reader accepts. Text nested deeper fails to parse
// with "recursion limit exceeded"; a value that arrives already parsed (a command argument, a
// value parsed by another reader) is refused with the same text before it is converted or
// copied, since those steps recurse once per level and a deep enough value ends the program.
inline constexpr int kMaxRecordDepth = common::json::kMaxDepth;
// Whether `value` holds arrays and objects nested deeper than kMaxDepth. Looks without
// recursion, so it is safe on any value.
bool too_deep(const Json& value);
bool too_deep(const nlohmann::json& value);
// A value that is already parsed (no positions; duplicates already resolved). Throws ReadError
// "recursion limit exceeded" when it is too deep.
Node from_json(const Json& value);
Node from_json(const nlohmann::json& value);
// A sorted-key value as an ordered one (keys stay in sorted order); "recursion limit exceeded"
// when it is too deep.
std::expected<Json, ReadError> to_ordered(const nlohmann::json& value);
// Back to a plain value; of duplicate members the later wins.
Json to_json(const Node& node);

// "string \"abc\"", "integer `5`", "floating point `1.5`", "boolean `true`", "null", "sequence", "map".
std::string describe(const Node& node);
// The same for an already parsed value, whatever its depth.
std::string describe(const Json& value);
std::string describe(const nlohmann::json& value);
// Throws ReadError "invalid type: <describe(node)>, expected <what>" at the node's position
// (for arrays and objects the position before their opening bracket).
[[noreturn]] void fail_type(const Node& node, std::string_view expected);
// Throws ReadError "<message>" with the position suffix of `pos` when known.
[[noreturn]] void fail_at(const Pos& pos, std::string message);

// Text output of a value: pretty (2-space indent, ": " after keys) or compact. Floats take
// their shortest round-trip form ("42.0", "0.1", "1e300", "1.5e-7"); non-finite floats and
// discarded values are written as null; text that is not valid UTF-8 is written with U+FFFD
// in place of each bad sequence, so the output always reads back.
std::string dump_pretty(const Json& value);
std::string dump_compact(const Json& value);
// The shortest round-trip text of a finite float, as written above.
std::string format_float(double value);
// Whether `text` is valid UTF-8 (no overlong forms, surrogates or values beyond U+10FFFF).
bool valid_utf8(std::string_view text);
// A text in double quotes the way the reading errors show texts: `"` `\\` and line breaks, tab
// and NUL escaped with a backslash, other control bytes as \u{hex}.
std::string debug_quote(std::string_view text);

// ---- value codecs ---------------------------------------------------------------------------
// Codec<T> has: static void read(const Node&, T&) (throws ReadError), static Json write(const T&),
// static std::string expecting(). Provided for bool, std::string, double, float, integers,
// std::optional, std::vector, std::map<std::string, T>, Json (any value) and records.

template <class T, class = void>
struct Codec;

template <class T>
struct RecordDef;  // specialise: see below

// ---- records ---------------------------------------------------------------------------------

enum class Presence {
  Required,  // missing key fails; the array form needs the position
  Optional,  // missing key leaves the member as it is (absent); the array form needs the position
  Default,   // missing key gives the default; the array form may end before it
};

template <class T>
struct Field {
  std::string_view key;
  Presence presence = Presence::Default;
  std::function<void(const Node&, T&)> read;
  std::function<Json(const T&)> write;
  std::function<void(T&)> set_default;  // Default presence only; nullptr keeps T{}'s value
  std::function<bool(const T&)> omit;   // when set and true, writing leaves the key out
};

// A field stored in a data member with the member type's codec.
template <class T, class M>
Field<T> field(std::string_view key, M T::*member, Presence presence = Presence::Default) {
  Field<T> f;
  f.key = key;
  f.presence = presence;
  f.read = [member](const Node& n, T& out) { Codec<M>::read(n, out.*member); };
  f.write = [member](const T& in) { return Codec<M>::write(in.*member); };
  return f;
}

// A Default field whose default differs from the record's default-constructed value.
template <class T, class M, class D>
Field<T> field_default(std::string_view key, M T::*member, D default_value) {
  Field<T> f = field(key, member, Presence::Default);
  f.set_default = [member, v = M(std::move(default_value))](T& out) { out.*member = v; };
  return f;
}

// An optional member whose key is left out of the written record when it is absent.
template <class T, class M>
Field<T> field_omit_absent(std::string_view key, std::optional<M> T::*member) {
  Field<T> f = field(key, member, Presence::Default);
  f.omit = [member](const T& in) { return !(in.*member).has_value(); };
  return f;
}

// Definition of a record type: specialise RecordDef<T> with
//   static const RecordDefinition<T>& get();
template <class T>
struct RecordDefinition {
  std::string name;  // "ClipTask": errors read "expected struct ClipTask"
  std::vector<Field<T>> fields;
  bool accept_array = true;  // the array form of the record
};

template <class T, class = void>
struct is_record : std::false_type {};
template <class T>
struct is_record<T, std::void_t<decltype(RecordDef<T>::get())>> : std::true_type {};

namespace detail {
template <class T>
void read_record(const Node& n, T& out, const RecordDefinition<T>& def);
template <class T>
Json write_record(const T& in, const RecordDefinition<T>& def);
}  // namespace detail

// Reading and writing whole records.
template <class T>
std::expected<T, ReadError> read_node(const Node& node) {
  try {
    T out{};
    Codec<T>::read(node, out);
    return out;
  } catch (ReadError& e) {
    return std::unexpected(std::move(e));
  }
}

// A value read from text by `read` (a function of the parsed Node that gives the T, throwing
// ReadError), for a reader that needs more than the type's codec: a record whose defaults are
// given for this one read. Errors as read_text gives them.
template <class T, class Read>
std::expected<T, ReadError> read_text_with(std::string_view text, const Read& read) {
  Parsed parsed = parse_leading(text);
  std::expected<T, ReadError> out = [&]() -> std::expected<T, ReadError> {
    try {
      return read(static_cast<const Node&>(parsed.node));
    } catch (ReadError& e) {
      return std::unexpected(std::move(e));
    }
  }();
  if (!parsed.deferred) return out;
  if (!out && out.error().pos.known && before(out.error().pos, parsed.deferred->pos)) return out;
  return std::unexpected(std::move(*parsed.deferred));
}

template <class T>
std::expected<T, ReadError> read_text(std::string_view text) {
  return read_text_with<T>(text, [](const Node& node) {
    T out{};
    Codec<T>::read(node, out);
    return out;
  });
}

// A record from an already parsed value (ordered or with sorted keys).
template <class T, class J>
  requires std::is_same_v<J, Json> || std::is_same_v<J, nlohmann::json>
std::expected<T, ReadError> read_value(const J& value) {
  try {
    return read_node<T>(from_json(value));
  } catch (ReadError& e) {
    return std::unexpected(std::move(e));
  }
}

template <class T>
Json write_json(const T& value) {
  return Codec<T>::write(value);
}
template <class T>
std::string write_pretty(const T& value) {
  return dump_pretty(Codec<T>::write(value));
}
template <class T>
std::string write_compact(const T& value) {
  return dump_compact(Codec<T>::write(value));
}

// ---- codec definitions --------------------------------------------------------------------

template <>
struct Codec<bool> {
  static void read(const Node& n, bool& out);
  static Json write(bool v) { return Json(v); }
  static std::string expecting() { return "a boolean"; }
};

template <>
struct Codec<std::string> {
  static void read(const Node& n, std::string& out);
  static Json write(const std::string& v) { return Json(v); }
  static std::string expecting() { return "a string"; }
};

template <>
struct Codec<double> {
  static void read(const Node& n, double& out);
  static Json write(double v);  // non-finite -> null
  static std::string expecting() { return "f64"; }
};

template <>
struct Codec<float> {
  static void read(const Node& n, float& out);
  static Json write(float v);
  static std::string expecting() { return "f32"; }
};

// Integers: "u8", "u16", "u32", "u64", "i8", ..., "i64".
void read_integer(const Node& n, int64_t min, uint64_t max, std::string_view name, bool is_signed, int64_t& s,
                  uint64_t& u);

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static std::string expecting() {
    return std::string(std::is_signed_v<I> ? "i" : "u") + std::to_string(sizeof(I) * 8);
  }
  static void read(const Node& n, I& out) {
    int64_t s = 0;
    uint64_t u = 0;
    read_integer(n, static_cast<int64_t>(std::numeric_limits<I>::min()),
                 static_cast<uint64_t>(std::numeric_limits<I>::max()), expecting(), std::is_signed_v<I>, s, u);
    out = std::is_signed_v<I> ? static_cast<I>(s) : static_cast<I>(u);
  }
  static Json write(I v) { return Json(v); }
};

template <>
struct Codec<Json> {
  static void read(const Node& n, Json& out) { out = to_json(n); }
  static Json write(const Json& v) { return v; }
  static std::string expecting() { return "any valid JSON value"; }
};

// A mode is written as its text and read from any text (common/mode.hpp).
template <class T>
struct is_mode : std::false_type {};
template <class Kind, const auto& Texts>
struct is_mode<Mode<Kind, Texts>> : std::true_type {};

template <class T>
struct Codec<T, std::enable_if_t<is_mode<T>::value>> {
  static void read(const Node& n, T& out) {
    std::string text;
    Codec<std::string>::read(n, text);
    out = T(text);
  }
  static Json write(const T& v) { return Json(v.text()); }
  static std::string expecting() { return "a string"; }
};

template <class T>
struct Codec<std::optional<T>> {
  static void read(const Node& n, std::optional<T>& out) {
    if (n.kind == Node::Kind::Null) {
      out.reset();
      return;
    }
    T v{};
    Codec<T>::read(n, v);
    out = std::move(v);
  }
  static Json write(const std::optional<T>& v) { return v ? Codec<T>::write(*v) : Json(nullptr); }
  static std::string expecting() { return Codec<T>::expecting(); }
};

template <class T>
struct Codec<std::vector<T>> {
  static void read(const Node& n, std::vector<T>& out) {
    if (n.kind != Node::Kind::Array) fail_type(n, expecting());
    out.clear();
    out.reserve(n.items.size());
    for (const Node& item : n.items) {
      T v{};
      Codec<T>::read(item, v);
      out.push_back(std::move(v));
    }
  }
  static Json write(const std::vector<T>& v) {
    Json arr = Json::array();
    for (const auto& item : v) arr.push_back(Codec<T>::write(item));
    return arr;
  }
  static std::string expecting() { return "a sequence"; }
};

// Maps are written with their keys in ascending byte order; a key given twice in stored text
// keeps the later value.
template <class T>
struct Codec<std::map<std::string, T>> {
  static void read(const Node& n, std::map<std::string, T>& out) {
    if (n.kind != Node::Kind::Object) fail_type(n, expecting());
    out.clear();
    for (const auto& m : n.members) {
      T v{};
      Codec<T>::read(m.value, v);
      out[m.key] = std::move(v);
    }
  }
  static Json write(const std::map<std::string, T>& v) {
    Json obj = Json::object();
    for (const auto& [k, item] : v) obj[k] = Codec<T>::write(item);
    return obj;
  }
  static std::string expecting() { return "a map"; }
};

template <class T>
struct Codec<T, std::enable_if_t<is_record<T>::value>> {
  static void read(const Node& n, T& out) { detail::read_record(n, out, RecordDef<T>::get()); }
  static Json write(const T& v) { return detail::write_record(v, RecordDef<T>::get()); }
  static std::string expecting() { return "struct " + RecordDef<T>::get().name; }
};

namespace detail {

[[noreturn]] void fail_missing(const Pos& pos, std::string_view key);
[[noreturn]] void fail_duplicate(const Pos& pos, std::string_view key);
[[noreturn]] void fail_length(const Pos& pos, size_t got, const std::string& record_name, size_t want);
// Surplus elements of the array form: "trailing characters" at the first surplus element of
// stored text, "invalid length N, expected fewer elements in array" for a parsed value.
[[noreturn]] void fail_too_long(const Node& array, size_t want);

template <class T>
void read_record(const Node& n, T& out, const RecordDefinition<T>& def) {
  const auto& fields = def.fields;
  if (n.kind == Node::Kind::Array && def.accept_array) {
    const size_t count = n.items.size();
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i < count) {
        fields[i].read(n.items[i], out);
      } else if (fields[i].presence == Presence::Default) {
        if (fields[i].set_default) fields[i].set_default(out);
      } else {
        fail_length(n.end, count, def.name, fields.size());
      }
    }
    if (count > fields.size()) fail_too_long(n, fields.size());
    return;
  }
  if (n.kind != Node::Kind::Object) fail_type(n, "struct " + def.name);
  std::vector<bool> seen(fields.size(), false);
  for (const auto& m : n.members) {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != m.key) continue;
      if (seen[i]) fail_duplicate(m.key_end, m.key);
      seen[i] = true;
      fields[i].read(m.value, out);
      break;
    }
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    if (seen[i]) continue;
    switch (fields[i].presence) {
      case Presence::Required: fail_missing(n.end, fields[i].key);
      case Presence::Optional: break;
      case Presence::Default:
        if (fields[i].set_default) fields[i].set_default(out);
        break;
    }
  }
}

template <class T>
Json write_record(const T& in, const RecordDefinition<T>& def) {
  Json obj = Json::object();
  for (const auto& f : def.fields) {
    if (f.omit && f.omit(in)) continue;
    obj[std::string(f.key)] = f.write(in);
  }
  return obj;
}

}  // namespace detail

// Reads or writes a record by the definition given, for a codec that adjusts what the
// definition alone does (keys dropped on writing, a fresh record so missing keys take their
// defaults).
template <class T>
void read_record(const Node& n, T& out, const RecordDefinition<T>& def) {
  detail::read_record(n, out, def);
}
template <class T>
Json write_record(const T& in, const RecordDefinition<T>& def) {
  return detail::write_record(in, def);
}

}  // namespace common::json
