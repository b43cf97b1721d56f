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

// ---- the strict parser ----------------------------------------------------------------------
//
// Positions follow the reader our files were always read with: an error raised after a byte
// was consumed points at that byte; an error found while looking at the next byte (without
// consuming it) points at that byte too; columns count bytes from 1, and a line feed just
// consumed gives column 0 of the next line.

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Parsed document() {
    Parsed out;
    try {
      value(out.node);
      skip_blanks();
      if (i_ < s_.size()) fail(peek_pos(), "trailing characters");
    } catch (ReadError& e) {
      close_unfinished(out.node, e.pos);
      out.deferred = std::move(e);
    }
    return out;
  }

 private:
  static constexpr int kDepthLimit = kMaxRecordDepth + 1;

  Pos pos() const { return Pos{line_, static_cast<int>(i_ - line_start_), true}; }
  Pos peek_pos() const {
    if (i_ >= s_.size()) return pos();
    if (s_[i_] == '\n') return Pos{line_ + 1, 0, true};
    return Pos{line_, static_cast<int>(i_ + 1 - line_start_), true};
  }
  [[noreturn]] void fail(const Pos& p, std::string_view message) const {
    throw ReadError{std::string(message) + position_suffix(p), p};
  }

  // Values that the syntax error left unfinished end where it was found.
  static void close_unfinished(Node& n, const Pos& at) {
    if (!n.start.known) n.start = at;
    if (!n.end.known) n.end = at;
    for (auto& item : n.items) close_unfinished(item, at);
    for (auto& m : n.members) close_unfinished(m.value, at);
  }

  bool eof() const { return i_ >= s_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(s_[i_]); }
  unsigned char next() {
    const unsigned char c = peek();
    ++i_;
    if (c == '\n') {
      ++line_;
      line_start_ = i_;
    }
    return c;
  }
  void skip_blanks() {
    while (!eof()) {
      const unsigned char c = peek();
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
      next();
    }
  }

  void ident(std::string_view rest) {
    for (char want : rest) {
      if (eof()) fail(pos(), "EOF while parsing a value");
      if (next() != static_cast<unsigned char>(want)) fail(pos(), "expected ident");
    }
  }

  void enter() {
    if (--depth_left_ == 0) fail(peek_pos(), "recursion limit exceeded");
  }

  // Fills `n` in place, so that what was read before a syntax error stays in the tree.
  void value(Node& n) {
    skip_blanks();
    if (eof()) fail(peek_pos(), "EOF while parsing a value");
    n.start = pos();
    const unsigned char c = peek();
    switch (c) {
      case 'n':
        next();
        ident("ull");
        n.kind = Node::Kind::Null;
        break;
      case 't':
        next();
        ident("rue");
        n.kind = Node::Kind::Bool;
        n.boolean = true;
        break;
      case 'f':
        next();
        ident("alse");
        n.kind = Node::Kind::Bool;
        n.boolean = false;
        break;
      case '-':
        next();
        number(n, false);
        break;
      case '"':
        next();
        n.string = string();
        n.kind = Node::Kind::String;
        break;
      case '[':
        enter();
        next();
        array(n);
        ++depth_left_;
        break;
      case '{':
        enter();
        next();
        object(n);
        ++depth_left_;
        break;
      default:
        if (c >= '0' && c <= '9') {
          number(n, true);
          break;
        }
        fail(peek_pos(), "expected value");
    }
    n.end = pos();
  }

  void number(Node& n, bool positive) {
    const size_t token_start = positive ? i_ : i_ - 1;
    if (eof()) fail(pos(), "EOF while parsing a value");
    const unsigned char first = next();
    bool integral = true;
    bool overflow = false;
    uint64_t significand = 0;
    if (first == '0') {
      if (!eof() && peek() >= '0' && peek() <= '9') fail(peek_pos(), "invalid number");
    } else if (first >= '1' && first <= '9') {
      significand = first - '0';
      while (!eof() && peek() >= '0' && peek() <= '9') {
        const uint64_t digit = next() - '0';
        if (!overflow && significand > (UINT64_MAX - digit) / 10) overflow = true;
        if (!overflow) significand = significand * 10 + digit;
      }
    } else {
      fail(pos(), "invalid number");
    }
    if (!eof() && peek() == '.') {
      integral = false;
      next();
      bool digits = false;
      while (!eof() && peek() >= '0' && peek() <= '9') {
        next();
        digits = true;
      }
      if (!digits) fail(peek_pos(), eof() ? "EOF while parsing a value" : "invalid number");
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      next();
      if (!eof() && (peek() == '+' || peek() == '-')) next();
      if (eof()) fail(pos(), "EOF while parsing a value");
      const unsigned char d = next();
      if (d < '0' || d > '9') fail(pos(), "invalid number");
      while (!eof() && peek() >= '0' && peek() <= '9') next();
    }
    if (integral && !overflow) {
      if (positive) {
        n.uint_value = significand;
        n.kind = Node::Kind::UInt;
        return;
      }
      // "-0" and magnitudes beyond the signed range are floats, as they always were.
      if (significand != 0 && significand <= (uint64_t{1} << 63)) {
        n.int_value = significand == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(significand);
        n.kind = Node::Kind::Int;
        return;
      }
    }
    const std::string token(s_.substr(token_start, i_ - token_start));
    const double v = std::strtod(token.c_str(), nullptr);
    if (!std::isfinite(v)) fail(pos(), "number out of range");
    n.float_value = v;
    n.kind = Node::Kind::Float;
  }

  uint16_t hex4() {
    if (i_ + 4 > s_.size()) {
      while (!eof()) next();
      fail(pos(), "EOF while parsing a string");
    }
    uint16_t v = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
      const unsigned char c = next();
      int d = -1;
      if (c >= '0' && c <= '9') d = c - '0';
      if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      if (d < 0) ok = false;
      v = static_cast<uint16_t>(v * 16 + (d < 0 ? 0 : d));
    }
    if (!ok) fail(pos(), "invalid escape");
    return v;
  }

  void unicode_escape(std::string& out) {
    uint32_t n = hex4();
    if (n >= 0xDC00 && n <= 0xDFFF) fail(pos(), "lone leading surrogate in hex escape");
    if (n < 0xD800 || n > 0xDBFF) {
      common::text::append_utf8(out, n);
      return;
    }
    for (char want : {'\\', 'u'}) {
      if (eof()) fail(pos(), "EOF while parsing a string");
      if (next() != static_cast<unsigned char>(want)) fail(pos(), "unexpected end of hex escape");
    }
    const uint32_t low = hex4();
    if (low < 0xDC00 || low > 0xDFFF) fail(pos(), "lone leading surrogate in hex escape");
    common::text::append_utf8(out, (((n - 0xD800) << 10) | (low - 0xDC00)) + 0x10000);
  }

  // After the opening quote; consumes the closing one.
  std::string string() {
    std::string out;
    while (true) {
      if (eof()) fail(pos(), "EOF while parsing a string");
      const unsigned char c = next();
      if (c == '"') break;
      if (c == '\\') {
        if (eof()) fail(pos(), "EOF while parsing a string");
        switch (next()) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': unicode_escape(out); break;
          default: fail(pos(), "invalid escape");
        }
        continue;
      }
      if (c < 0x20) fail(pos(), "control character (\\u0000-\\u001F) found while parsing a string");
      out += static_cast<char>(c);
    }
    if (!valid_utf8(out)) fail(pos(), "invalid unicode code point");
    return out;
  }

  // Steps over the separator before the next element of a list or object. False at the closing
  // bracket (which is left unread); fails on a missing separator, a trailing comma or the end.
  bool next_element(char close, const char* eof_text, const char* separator_text, bool& first) {
    skip_blanks();
    if (eof()) fail(peek_pos(), eof_text);
    if (peek() == close) return false;
    if (peek() == ',' && !first) {
      next();
      skip_blanks();
    } else if (first) {
      first = false;
    } else {
      fail(peek_pos(), separator_text);
    }
    if (eof()) fail(peek_pos(), "EOF while parsing a value");
    if (peek() == close) fail(peek_pos(), "trailing comma");
    return true;
  }

  void array(Node& n) {
    n.kind = Node::Kind::Array;
    bool first = true;
    while (next_element(']', "EOF while parsing a list", "expected `,` or `]`", first)) {
      n.items.emplace_back();
      value(n.items.back());
    }
    next();
  }

  void object(Node& n) {
    n.kind = Node::Kind::Object;
    bool first = true;
    while (next_element('}', "EOF while parsing an object", "expected `,` or `}`", first)) {
      if (peek() != '"') fail(peek_pos(), "key must be a string");
      next();
      Node::Member m;
      m.key = string();
      skip_blanks();
      m.key_end = pos();
      n.members.push_back(std::move(m));
      Node& member_value = n.members.back().value;
      if (eof()) fail(peek_pos(), "EOF while parsing an object");
      if (peek() != ':') fail(peek_pos(), "expected `:`");
      next();
      value(member_value);
    }
    next();
  }

  std::string_view s_;
  size_t i_ = 0;
  int line_ = 1;
  size_t line_start_ = 0;
  int depth_left_ = kDepthLimit;
};

// ---- writing ---------------------------------------------------------------------------------

void write_string(std::string_view s, std::string& out) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t n = common::text::utf8_sequence_length(s, i);
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += common::text::hex_digit(c >> 4);
          out += common::text::hex_digit(c & 0xF);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void newline_indent(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

void write_value(const Json& v, bool pretty, int depth, std::string& out) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
    case Json::value_t::binary: out += "null"; return;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); return;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); return;
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      out += std::isfinite(d) ? format_float(d) : "null";
      return;
    }
    case Json::value_t::string: write_string(v.get_ref<const std::string&>(), out); return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        if (pretty) newline_indent(out, depth + 1);
        write_value(item, pretty, depth + 1, out);
      }
      if (pretty && !first) newline_indent(out, depth);
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ',';
        first = false;
        if (pretty) newline_indent(out, depth + 1);
        write_string(key, out);
        out += pretty ? ": " : ":";
        write_value(item, pretty, depth + 1, out);
      }
      if (pretty && !first) newline_indent(out, depth);
      out += '}';
      return;
    }
  }
  out += "null";
}

}  // namespace

std::string format_float(double value) {
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  const int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // 10^(kk-1) <= |value| < 10^kk
  const int k = kk - length;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

Parsed parse_leading(std::string_view text) {
  Parser p(text);
  return p.document();
}

std::expected<Node, ReadError> parse_node(std::string_view text) {
  Parsed parsed = parse_leading(text);
  if (parsed.deferred) return std::unexpected(std::move(*parsed.deferred));
  return std::move(parsed.node);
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

std::string dump_pretty(const Json& value) {
  std::string out;
  write_value(value, true, 0, out);
  return out;
}

std::string dump_compact(const Json& value) {
  std::string out;
  write_value(value, false, 0, out);
  return out;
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
  if (std::fabs(d) >= kRoundsToInfinity)
    fail_at(n.end, "invalid value: " + describe(n) + ", expected " + expecting());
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
