#pragma once
// The rules every download applies to the addresses it is given and to what libcurl says about
// a transfer: one reading of a URL (libcurl's own URL parser, never a prefix test), the one
// https rule, the protocols a redirect may switch to, and the failures that no retry can mend.
//
//   auto ok = http_rules::check_https(url, /*allow_loopback_http=*/false);
//   if (!ok) ... ok.error() is "the address is not https" ...
//   curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, http_rules::redirect_protocols(url));
//   if (auto refusal = http_rules::refusal_of(code)) ... refusal_text(*refusal), no retry ...
//
// Pure functions; safe from any thread.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace runtime {

// The parts of an absolute URL as libcurl's URL parser reads it.
struct UrlParts {
  std::string text;    // the whole URL in its normalised form
  std::string scheme;  // lower case
  std::string host;    // as the parser gives it ("[::1]" for an IPv6 literal), empty without one
  std::string path;    // "/" at least
  std::string query;   // without "?", empty when none
  bool has_user = false;  // user information before the host ("user:password@")
};
// None when the text is not an absolute URL (control characters and spaces are refused).
std::optional<UrlParts> parse_url(std::string_view text);
// `reference` resolved against `base` (relative references and absolute URLs alike).
std::optional<UrlParts> resolve_url(const std::string& base, std::string_view reference);

// "127.0.0.1" (any 127.x.y.z), "localhost" and "::1" in either spelling.
bool is_loopback_host(std::string_view host);

// https, or (when allowed) plain http to a loopback host; invalid input with the reason
// otherwise ("the address is not https", "the address cannot be read as a URL"). User
// information in the address is refused: it only ever serves to disguise the host.
std::expected<void, common::Error> check_https(std::string_view url, bool allow_loopback_http);

// The protocols a transfer of `url` may be redirected to: "https" for an https address (a
// download that starts on https stays there), "http,https" for the plain http a test's
// loopback server speaks.
const char* redirect_protocols(std::string_view url);

// Failures of a transfer that say the peer may not be used as it is, so that a retry cannot
// help: the server's certificate does not verify, or the address (or a redirect) leaves the
// allowed protocols.
enum class Refusal { kCertificate, kScheme };
std::optional<Refusal> refusal_of(int curl_code);
// The program's words for a refusal: "the server's certificate could not be verified (it is
// not signed by an authority this computer trusts, or it names another host)", "the address
// or one of its redirects is not https".
std::string_view refusal_text(Refusal refusal);

}  // namespace runtime
