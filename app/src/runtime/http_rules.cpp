#include "runtime/http_rules.hpp"

#include <curl/curl.h>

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

}  // namespace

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
