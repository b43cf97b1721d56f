#include <charconv>
#include <cmath>
#include <cstdlib>

#include "common/json/json_record.hpp"
#include "common/text/utf8.hpp"

namespace common::json {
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
  [[noreturn]] void fail(const Pos& p, std::string_view message) const { fail_at(p, std::string(message)); }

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

}  // namespace

Parsed parse_leading(std::string_view text) {
  Parser p(text);
  return p.document();
}

std::expected<Node, ReadError> parse_node(std::string_view text) {
  Parsed parsed = parse_leading(text);
  if (parsed.deferred) return std::unexpected(std::move(*parsed.deferred));
  return std::move(parsed.node);
}

}  // namespace common::json
