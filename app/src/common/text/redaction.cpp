#include "common/text/redaction.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "common/text/text.hpp"
#include "common/text/utf8.hpp"

namespace common::text {

namespace {

constexpr std::string_view kBefore = "\"'=:([{<,";
constexpr std::string_view kClosers = ",;:)]}>\"'";
constexpr std::string_view kFileScheme = "file://";
constexpr std::string_view kBearer = "bearer ";
constexpr size_t kMinSecretBytes = 4;

bool is_line_break(char c) { return c == '\n' || c == '\r'; }
size_t space_at(std::string_view text, size_t i) { return common::text::white_space_length(text, i); }

bool starts_with_lower(std::string_view text, size_t i, std::string_view lower) {
  if (text.size() - i < lower.size()) return false;
  return common::text::to_lower_ascii(text.substr(i, lower.size())) == lower;
}

bool at_boundary(std::string_view text, size_t i) {
  return i == 0 || space_at(text, i - 1) > 0 || kBefore.find(text[i - 1]) != std::string_view::npos;
}

// A path begins here: "file://", "~/", or a "/" that is neither "//" nor inside one.
bool path_begins(std::string_view text, size_t i) {
  if (!at_boundary(text, i)) return false;
  if (starts_with_lower(text, i, kFileScheme) || text.substr(i).starts_with("~/")) return true;
  const bool single_slash = text[i] == '/' && (i + 1 >= text.size() || text[i + 1] != '/');
  return single_slash && !(i > 0 && text[i - 1] == '/');
}

bool is_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-';
}

// After the white space at `i`: another field of the line ("key=…", or the log's " | detail").
bool field_follows(std::string_view text, size_t i) {
  while (i < text.size() && !is_line_break(text[i]) && space_at(text, i) > 0) i += space_at(text, i);
  if (i < text.size() && text[i] == '|') return true;
  const size_t key = i;
  while (i < text.size() && is_key_char(text[i])) ++i;
  return i > key && i < text.size() && text[i] == '=';
}

// A closing mark at `i` that ends the path: followed by white space or the end.
bool closes(std::string_view text, size_t i) {
  if (kClosers.find(text[i]) == std::string_view::npos) return false;
  return i + 1 >= text.size() || is_line_break(text[i + 1]) || space_at(text, i + 1) > 0;
}

// Where a quoted path ends: its closing quote or the end of the line.
size_t quoted_end(std::string_view text, size_t i, char quote) {
  while (i < text.size() && text[i] != quote && !is_line_break(text[i])) ++i;
  return i;
}

// Where an unquoted path ends; white space before that end stays in the text.
size_t unquoted_end(std::string_view text, size_t i) {
  size_t kept = i;
  while (i < text.size() && !is_line_break(text[i])) {
    if (const size_t space = space_at(text, i); space > 0) {
      if (field_follows(text, i)) break;
      i += space;
      continue;
    }
    if (closes(text, i)) break;
    kept = ++i;
  }
  return kept;
}

bool is_token_char(char c) {
  return space_at(std::string_view(&c, 1), 0) == 0 && !is_line_break(c) &&
         std::string_view("\"'`,;)]}>").find(c) == std::string_view::npos;
}

// ---- secrets as a peer may echo them -------------------------------------------------------

// How many times a text may have been escaped over (JSON inside JSON, a percent-encoded
// address inside a JSON error quoted by another service, ...) and still have its secrets found.
constexpr size_t kMaxEscapeLevels = 6;
// How far one byte of a secret may spread in the text when it is escaped: "/" written as a
// "\u002f" escape, that escape escaped again, three times over.
constexpr size_t kMaxEscapedBytesPerByte = 6 * 6 * 6;
// How much of an answer's body `quote_redacted` looks at (at least).
constexpr size_t kRedactionWindowBytes = 64 * 1024;
// The shortest run of Base64 characters worth decoding: four bytes of secret.
constexpr size_t kMinBase64Run = 6;

// A part of the source text, [begin, end).
struct Range {
  size_t begin = 0;
  size_t end = 0;
};

// A text as an unescaping reads it: each byte with the range of the source it was read from.
struct View {
  std::string bytes;
  std::vector<Range> from;

  void add(char c, size_t begin, size_t end) {
    bytes += c;
    from.push_back({begin, end});
  }
  // The source range of bytes [first, last].
  Range span(size_t first, size_t last) const { return {from[first].begin, from[last].end}; }
};

View source_view(std::string_view text) {
  View v;
  v.bytes.assign(text);
  v.from.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) v.from.push_back({i, i + 1});
  return v;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The number written by `digits` hexadecimal digits at `at`, none when they are not there.
std::optional<uint32_t> hex_at(const std::string& s, size_t at, size_t digits) {
  if (at + digits > s.size()) return std::nullopt;
  uint32_t value = 0;
  for (size_t i = 0; i < digits; ++i) {
    const int d = hex_digit_value(s[at + i]);
    if (d < 0) return std::nullopt;
    value = value * 16 + static_cast<uint32_t>(d);
  }
  return value;
}

// The UTF-8 bytes of `code` (lone surrogates too), each read from `range`.
void add_utf8(View& out, uint32_t code, Range range) {
  auto add = [&](uint32_t byte) { out.add(static_cast<char>(byte), range.begin, range.end); };
  if (code < 0x80) {
    add(code);
  } else if (code < 0x800) {
    add(0xC0 | (code >> 6));
    add(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    add(0xE0 | (code >> 12));
    add(0x80 | ((code >> 6) & 0x3F));
    add(0x80 | (code & 0x3F));
  } else {
    add(0xF0 | (code >> 18));
    add(0x80 | ((code >> 12) & 0x3F));
    add(0x80 | ((code >> 6) & 0x3F));
    add(0x80 | (code & 0x3F));
  }
}

std::optional<char> short_escape(char c) {
  switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return std::nullopt;
  }
}

// A "\u" escape at `i` with the low half of a surrogate pair after it when there is one: the
// code point and where the escape ends.
std::optional<std::pair<uint32_t, size_t>> unicode_escape(const std::string& s, size_t i) {
  if (s[i + 1] != 'u') return std::nullopt;
  auto code = hex_at(s, i + 2, 4);
  if (!code) return std::nullopt;
  size_t end = i + 6;
  if (*code >= 0xD800 && *code < 0xDC00 && end + 1 < s.size() && s[end] == '\\' && s[end + 1] == 'u') {
    if (auto low = hex_at(s, end + 2, 4); low && *low >= 0xDC00 && *low < 0xE000) {
      *code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
      end += 6;
    }
  }
  return std::pair{*code, end};
}

// The view with JSON string escapes read; what is no escape stays as it is.
View json_unescaped(const View& in) {
  View out;
  const std::string& s = in.bytes;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      if (auto c = short_escape(s[i + 1])) {
        out.add(*c, in.from[i].begin, in.from[i + 1].end);
        i += 2;
        continue;
      }
      if (auto u = unicode_escape(s, i)) {
        add_utf8(out, u->first, in.span(i, u->second - 1));
        i = u->second;
        continue;
      }
    }
    out.add(s[i], in.from[i].begin, in.from[i].end);
    ++i;
  }
  return out;
}

// The view with "%XX" read as bytes.
View percent_decoded(const View& in) {
  View out;
  const std::string& s = in.bytes;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '%') {
      if (auto byte = hex_at(s, i + 1, 2)) {
        out.add(static_cast<char>(*byte), in.from[i].begin, in.from[i + 2].end);
        i += 3;
        continue;
      }
    }
    out.add(s[i], in.from[i].begin, in.from[i].end);
    ++i;
  }
  return out;
}

// The view with both kinds of escape read in one pass, for a text escaped in turns (a
// percent-encoded address quoted in JSON, then percent-encoded again).
View both_decoded(const View& in) { return percent_decoded(json_unescaped(in)); }

// The ways a text may have been escaped: JSON string escapes, percent-encoding, or both in turn.
enum class Unescape { json, percent, both };

View unescaped(const View& in, Unescape how) {
  switch (how) {
    case Unescape::json: return json_unescaped(in);
    case Unescape::percent: return percent_decoded(in);
    case Unescape::both: return both_decoded(in);
  }
  return in;
}

// A view to look for secrets in, and whether percent-encoding was read on the way to it.
struct Unescaped {
  View view;
  bool percent = false;
};

// The text as read after each level of escaping, up to kMaxEscapeLevels of each way; a way
// stops where reading it changes nothing more. Views that read the same are kept once.
std::vector<Unescaped> unescaped_views(std::string_view text) {
  std::vector<Unescaped> views{{source_view(text), false}};
  auto known = [&](const std::string& bytes) {
    return std::any_of(views.begin(), views.end(), [&](const Unescaped& u) { return u.view.bytes == bytes; });
  };
  for (Unescape how : {Unescape::json, Unescape::percent, Unescape::both}) {
    View level = views.front().view;
    for (size_t depth = 0; depth < kMaxEscapeLevels; ++depth) {
      View next = unescaped(level, how);
      if (next.bytes == level.bytes) break;
      level = std::move(next);
      if (!known(level.bytes)) views.push_back({level, how != Unescape::json});
    }
  }
  return views;
}

int base64_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

// The bytes of the Base64 groups of [first, end), each read from its whole group.
View base64_decoded(const View& in, size_t first, size_t end) {
  View out;
  for (size_t i = first; i + 1 < end; i += 4) {
    const size_t n = std::min<size_t>(4, end - i);
    uint32_t bits = 0;
    for (size_t k = 0; k < 4; ++k) bits = bits << 6 | (k < n ? uint32_t(base64_digit(in.bytes[i + k])) : 0);
    const Range group = in.span(i, i + n - 1);
    for (size_t k = 0; k + 1 < n; ++k)
      out.add(static_cast<char>((bits >> (16 - 8 * k)) & 0xFF), group.begin, group.end);
  }
  return out;
}

// The forms a secret takes in a view: itself, and with "+" for its spaces where a form was
// percent-encoded.
std::vector<std::string> forms_of(const std::string& secret, bool percent) {
  std::vector<std::string> forms{secret};
  if (percent && secret.find(' ') != std::string::npos) {
    std::string plus = secret;
    std::replace(plus.begin(), plus.end(), ' ', '+');
    forms.push_back(std::move(plus));
  }
  return forms;
}

void find_secrets(const View& view, std::span<const std::string> secrets, bool percent, std::vector<Range>& found) {
  for (const std::string& secret : secrets) {
    if (secret.size() < kMinSecretBytes) continue;
    for (const std::string& form : forms_of(secret, percent))
      for (size_t at = view.bytes.find(form); at != std::string::npos; at = view.bytes.find(form, at + 1))
        found.push_back(view.span(at, at + form.size() - 1));
  }
}

// Every run of Base64 characters, decoded from each of its first four places (the encoded text
// may start anywhere in a run that something else glued to).
void find_in_base64(const View& view, std::span<const std::string> secrets, std::vector<Range>& found) {
  const std::string& s = view.bytes;
  size_t i = 0;
  while (i < s.size()) {
    if (base64_digit(s[i]) < 0) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < s.size() && base64_digit(s[end]) >= 0) ++end;
    size_t padded = end;
    while (padded < s.size() && padded - end < 2 && s[padded] == '=') ++padded;
    const size_t before = found.size();
    if (end - i >= kMinBase64Run)
      for (size_t shift = 0; shift < 4 && i + shift < end; ++shift)
        find_secrets(base64_decoded(view, i + shift, end), secrets, false, found);
    // A secret in the last group takes the padding with it.
    for (size_t k = before; k < found.size(); ++k)
      if (found[k].end == view.from[end - 1].end) found[k].end = view.from[padded - 1].end;
    i = end;
  }
}

// Where the secrets stand in `text`, in any of the forms above; sorted, overlaps merged.
std::vector<Range> secret_ranges(std::string_view text, std::span<const std::string> secrets) {
  std::vector<Range> found;
  if (std::none_of(secrets.begin(), secrets.end(), [](const std::string& s) { return s.size() >= kMinSecretBytes; }))
    return found;
  for (const Unescaped& u : unescaped_views(text)) {
    find_secrets(u.view, secrets, u.percent, found);
    find_in_base64(u.view, secrets, found);
  }
  std::sort(found.begin(), found.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
  std::vector<Range> merged;
  for (const Range& r : found) {
    if (!merged.empty() && r.begin <= merged.back().end)
      merged.back().end = std::max(merged.back().end, r.end);
    else
      merged.push_back(r);
  }
  return merged;
}

// `text` up to `stop` with every range replaced by "<redacted>" (a range that begins before
// `stop` goes whole).
std::string replace_ranges(std::string_view text, const std::vector<Range>& ranges, size_t stop) {
  std::string out;
  size_t from = 0;
  for (const Range& r : ranges) {
    if (r.begin >= stop) break;
    out.append(text.substr(from, r.begin - from));
    out += kRedacted;
    from = r.end;
  }
  if (from < stop) out.append(text.substr(from, stop - from));
  return out;
}

std::string redact_bearer_tokens(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (!starts_with_lower(text, i, kBearer)) {
      out += text[i++];
      continue;
    }
    size_t token = i + kBearer.size();
    while (token < text.size() && text[token] == ' ') ++token;
    size_t end = token;
    if (text.substr(token).starts_with(kRedacted)) {
      end += kRedacted.size();  // taken out already, as a secret
      out.append(text.substr(i, end - i));
      i = end;
      continue;
    }
    while (end < text.size() && is_token_char(text[end])) ++end;
    out.append(text.substr(i, token - i));
    if (end > token) out += kRedacted;
    i = end;
  }
  return out;
}

}  // namespace

std::string redact_paths(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (!path_begins(text, i)) {
      out += text[i++];
      continue;
    }
    const char before = i > 0 ? text[i - 1] : '\0';
    const bool quoted = before == '"' || before == '\'';
    out += kRedacted;
    i = quoted ? quoted_end(text, i, before) : unquoted_end(text, i);
  }
  return out;
}

std::string redact_secrets(std::string_view text, std::span<const std::string> secrets) {
  return redact_bearer_tokens(replace_ranges(text, secret_ranges(text, secrets), text.size()));
}

std::string quote_body(std::string_view body, size_t max_bytes) {
  if (body.size() <= max_bytes) return std::string(body);
  size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
  return std::string(body.substr(0, cut)) + "...";
}

std::string quote_redacted(std::string_view body, std::span<const std::string> secrets, size_t max_bytes) {
  size_t longest = 0;
  for (const std::string& secret : secrets) longest = std::max(longest, secret.size());
  // A secret cut off where the look ends could show in part: what lies that close to the end is
  // never quoted.
  const size_t margin = kMaxEscapedBytesPerByte * longest + 16;
  const std::string_view window = body.substr(0, std::max(kRedactionWindowBytes, max_bytes + 4 * margin));
  const bool cut = window.size() < body.size();
  const size_t stop = !cut ? window.size() : window.size() > margin ? window.size() - margin : 0;
  std::string out = redact_bearer_tokens(replace_ranges(window, secret_ranges(window, secrets), stop));
  if (cut && out.size() <= max_bytes) return out + "...";
  return quote_body(out, max_bytes);
}

}  // namespace common::text
