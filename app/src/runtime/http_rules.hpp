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
// Every connection a remote fetch makes, redirects included, is checked before it is made:
//
//   runtime::PeerCheck peers;                 // through a proxy the user set up: PeerCheck(false)
//   peers.install(easy);
//   curl_easy_perform(easy);
//   if (peers.refused()) ... "the address of this host is not on the public internet" ...
//
// Pure functions (and a PeerCheck per transfer); safe from any thread.
#include <curl/curl.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

struct sockaddr;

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

// Whether an IPv4 or IPv6 address lies outside the public internet: this machine, private and
// shared networks, link-local, reserved, multicast and broadcast ranges, the same ranges mapped
// into IPv6; a text that is no address, and a socket address of another family, count as
// outside.
bool is_non_public_address(std::string_view address);
bool is_non_public_address(const sockaddr* address);

// The check of the peers of one transfer: installed on its easy handle, it refuses every
// connection to a peer outside the public internet before it is made (the transfer then fails,
// and `refused()` says why). `enabled` false lets every peer pass: through a proxy the user set
// up, the proxy resolves the host. `allowed_peers` ("127.0.0.1:8443", "[::1]:8443") are the
// loopback servers a test stands up for the internet; the program gives none.
class PeerCheck {
 public:
  explicit PeerCheck(bool enabled = true, const std::vector<std::string>* allowed_peers = nullptr)
      : enabled_(enabled), allowed_peers_(allowed_peers) {}
  PeerCheck(const PeerCheck&) = delete;
  PeerCheck& operator=(const PeerCheck&) = delete;

  // Sets the handle's socket callback; the check must outlive the handle's transfers.
  void install(CURL* easy);
  bool refused() const { return refused_; }
  // Whether a connection to `peer` may be made (for the socket callback).
  bool allows(const sockaddr* peer) const;
  void note_refusal() { refused_ = true; }

 private:
  bool enabled_;
  const std::vector<std::string>* allowed_peers_;
  bool refused_ = false;
};

// The text of a refused peer.
inline constexpr std::string_view kNonPublicPeer = "the address of this host is not on the public internet";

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
