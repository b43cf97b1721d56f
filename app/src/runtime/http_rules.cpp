#include "runtime/http_rules.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "common/text/text.hpp"

namespace runtime {

namespace {

std::string part(CURLU* u, CURLUPart which) {
  char* value = nullptr;
  if (curl_url_get(u, which, &value, 0) != CURLUE_OK || value == nullptr) return {};
  std::string out(value);
  curl_free(value);
  return out;
}

bool has_control_or_space(std::string_view s) {
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7f) return true;
  return false;
}

std::optional<UrlParts> read_parts(CURLU* u) {
  UrlParts p;
  p.text = part(u, CURLUPART_URL);
  p.scheme = common::text::to_lower_ascii(part(u, CURLUPART_SCHEME));
  p.host = part(u, CURLUPART_HOST);
  p.path = part(u, CURLUPART_PATH);
  if (p.path.empty()) p.path = "/";
  p.query = part(u, CURLUPART_QUERY);
  p.has_user = !part(u, CURLUPART_USER).empty() || !part(u, CURLUPART_PASSWORD).empty();
  if (p.text.empty() || p.scheme.empty()) return std::nullopt;
  return p;
}

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

bool set_url(const UrlHandle& u, std::string_view text) {
  const std::string s(text);
  return curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
}

bool v4_non_public(uint32_t a) {
  const auto in = [&](uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  return in(0x00000000, 8) || in(0x0A000000, 8) || in(0x7F000000, 8) || in(0xA9FE0000, 16) || in(0xAC100000, 12) ||
         in(0xC0A80000, 16) || in(0x64400000, 10) || in(0xC0000000, 24) || in(0xC6120000, 15) || a >= 0xE0000000;
}

bool v6_non_public(const in6_addr& a) {
  const uint8_t* b = a.s6_addr;
  static const std::array<uint8_t, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, kMapped.data(), 12) == 0) {
    uint32_t v4 = (uint32_t(b[12]) << 24) | (uint32_t(b[13]) << 16) | (uint32_t(b[14]) << 8) | b[15];
    return v4_non_public(v4);
  }
  bool zero_prefix = true;
  for (int i = 0; i < 15; ++i) zero_prefix = zero_prefix && b[i] == 0;
  if (zero_prefix && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
  if ((b[0] & 0xfe) == 0xfc) return true;                      // unique local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;      // link-local
  if (b[0] == 0xff) return true;                               // multicast
  return false;
}

// "127.0.0.1:8443", "[::1]:8443".
std::string peer_text(const sockaddr* sa) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6->sin6_port));
  }
  return {};
}

// Every connection of the transfer, redirects included, passes here before it is made.
curl_socket_t open_checked_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* check = static_cast<PeerCheck*>(user);
  if (!check->allows(&address->addr)) {
    check->note_refusal();
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype, address->protocol);
}

}  // namespace

bool is_non_public_address(std::string_view address) {
  const std::string text(address);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return v4_non_public(ntohl(v4.s_addr));
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return v6_non_public(v6);
  return true;
}

bool is_non_public_address(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) return v4_non_public(ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr));
  if (sa->sa_family == AF_INET6) return v6_non_public(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
  return true;
}

void PeerCheck::install(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, open_checked_socket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
}

bool PeerCheck::allows(const sockaddr* peer) const {
  if (!enabled_ || !is_non_public_address(peer)) return true;
  if (allowed_peers_ == nullptr || allowed_peers_->empty()) return false;
  return std::find(allowed_peers_->begin(), allowed_peers_->end(), peer_text(peer)) != allowed_peers_->end();
}

std::optional<UrlParts> parse_url(std::string_view text) {
  if (text.empty() || has_control_or_space(text)) return std::nullopt;
  UrlHandle u(curl_url(), &curl_url_cleanup);
  if (!u || !set_url(u, text)) return std::nullopt;
  return read_parts(u.get());
}

std::optional<UrlParts> resolve_url(const std::string& base, std::string_view reference) {
  if (has_control_or_space(reference)) return std::nullopt;
  UrlHandle u(curl_url(), &curl_url_cleanup);
  if (!u || !set_url(u, base) || !set_url(u, reference)) return std::nullopt;
  return read_parts(u.get());
}

bool is_loopback_host(std::string_view host) {
  const std::string h = common::text::to_lower_ascii(host);
  if (h == "localhost" || h == "[::1]" || h == "::1") return true;
  // 127.0.0.0/8, written as four decimal numbers (the parser normalises other spellings).
  if (!h.starts_with("127.")) return false;
  int dots = 0;
  for (char c : h) {
    if (c == '.')
      ++dots;
    else if (c < '0' || c > '9')
      return false;
  }
  return dots == 3;
}

std::expected<void, common::Error> check_https(std::string_view url, bool allow_loopback_http) {
  auto parts = parse_url(url);
  if (!parts) return std::unexpected(common::Error::invalid_input("the address cannot be read as a URL"));
  if (parts->has_user)
    return std::unexpected(common::Error::invalid_input("the address carries user information before its host"));
  if (parts->scheme == "https" && !parts->host.empty()) return {};
  if (allow_loopback_http && parts->scheme == "http" && is_loopback_host(parts->host)) return {};
  return std::unexpected(common::Error::invalid_input("the address is not https"));
}

const char* redirect_protocols(std::string_view url) {
  auto parts = parse_url(url);
  return parts && parts->scheme == "http" ? "http,https" : "https";
}

std::optional<Refusal> refusal_of(int curl_code) {
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_PEER_FAILED_VERIFICATION:  // also CURLE_SSL_CACERT: the chain or the name
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return Refusal::kCertificate;
    case CURLE_UNSUPPORTED_PROTOCOL:  // the address, or a redirect, names a refused protocol
      return Refusal::kScheme;
    default:
      return std::nullopt;
  }
}

std::string_view refusal_text(Refusal refusal) {
  switch (refusal) {
    case Refusal::kCertificate:
      return "the server's certificate could not be verified (it is not signed by an authority this computer "
             "trusts, or it names another host)";
    case Refusal::kScheme:
      return "the address or one of its redirects is not https";
  }
  return "the transfer was refused";
}

}  // namespace runtime
