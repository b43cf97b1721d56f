#pragma once
// What of a text may leave the machine: every text the program sends (diagnostic logs,
// telemetry events, update reports) passes `redact_paths`, and every error text or log line
// of a client that holds a credential passes `redact_secrets`.
//
//   redact_paths("open failed in=/home/ana/My Videos/a.mp4 out=/tmp/o.mp4")
//       == "open failed in=<redacted> out=<redacted>"
//   redact_secrets("HTTP 401: Invalid API key: Bearer sk-123", {"sk-123"})
//       == "HTTP 401: Invalid API key: Bearer <redacted>"
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace common::text {

inline constexpr std::string_view kRedacted = "<redacted>";

// The text with every file path replaced by "<redacted>", whole. A path begins with "/", "~/"
// or "file://" at the start of the text, after white space, a quote or one of "=:([{<,"; a URL's
// own path ("https://host/a/b") is none. After a quote it runs to the closing quote. Otherwise
// it may hold spaces and runs to the end of the line, stopping only where the line plainly
// goes on with something else: before white space followed by a `key=` field or by the log's
// detail separator "|", and before one of ",;:)]}>\"'" followed by white space or the end.
// Line breaks always end a path.
std::string redact_paths(std::string_view text);

// The text with every occurrence of each secret (those of at least four bytes) and the token
// after every "Bearer " (any case) replaced by "<redacted>". A secret is found also where the
// text holds it escaped, as a peer that echoes it may write it: inside a JSON string ("\/",
// "\u0073", surrogate pairs for characters beyond U+FFFF), percent-encoded (either case, "+" for
// a space), and so escaped over and over, in either way or in turns, up to six times (a JSON
// error quoting another JSON error that quotes a percent-encoded address); and in Base64
// (standard or URL alphabet) of any text that holds it at any of those levels, such as the
// "user:key" of a Basic authorization; there the groups that carry the secret's bits go.
//
//   redact_secrets(R"({"echo":"sk-a\/b"})", {"sk-a/b"}) == R"({"echo":"<redacted>"})"
//   redact_secrets("key=sk-a%2Fb&x=1", {"sk-a/b"}) == "key=<redacted>&x=1"
//
// For texts the size of an error or a log line; an answer's body is quoted through
// `quote_redacted`, which looks only at its beginning.
std::string redact_secrets(std::string_view text, std::span<const std::string> secrets = {});

// How much of an answer's body an error text quotes.
inline constexpr size_t kMaxQuotedBodyBytes = 300;

// `body` cut to at most `max_bytes` bytes at a character boundary, "..." added when cut.
std::string quote_body(std::string_view body, size_t max_bytes = kMaxQuotedBodyBytes);

// The quote of `body` as `quote_body` cuts it, redacted as `redact_secrets` does; of a body of any
// size only the beginning is looked at, and nothing of a secret cut off there is quoted.
std::string quote_redacted(std::string_view body, std::span<const std::string> secrets,
                           size_t max_bytes = kMaxQuotedBodyBytes);

}  // namespace common::text
