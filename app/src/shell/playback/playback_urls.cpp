/*
 * Parses, resolves and form-codes URL text for playback. Parsing and resolving both build a fresh
 * libcurl URL handle, load text into it through one checked setter and read the normalised result
 * back out; resolving simply loads twice, base first. Each call owns its handle, so nothing is
 * shared between calls. The form encoder and decoder work byte by byte without libcurl.
 */
#include "shell/playback/playback_urls.hpp"

#include <curl/curl.h>

#include <cctype>

#include "common/text/text.hpp"

namespace shell::playback {

namespace {
struct CurlUrl {
  // Null when allocation fails, so callers test it before use; the destructor accepts null as
  // well.
  CURLU* handle = curl_url();
  ~CurlUrl() { curl_url_cleanup(handle); }
};

std::expected<ParsedUrl, common::Error> read_back(CURLU* handle) {
  ParsedUrl parsed;
  char* part = nullptr;
  // The whole URL is required, while a scheme or path that can't be read leaves its field empty.
  // libcurl allocates every part it returns, so each one is copied and then released with
  // curl_free.
  if (curl_url_get(handle, CURLUPART_URL, &part, 0) != CURLUE_OK)
    return std::unexpected(common::Error::invalid_input("invalid URL"));
  parsed.text = part;
  curl_free(part);
  part = nullptr;
  if (curl_url_get(handle, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
    parsed.scheme = common::text::to_lower_ascii(part);
    curl_free(part);
    part = nullptr;
  }
  if (curl_url_get(handle, CURLUPART_PATH, &part, 0) == CURLUE_OK) {
    parsed.path = part;
    curl_free(part);
  }
  return parsed;
}

std::expected<void, common::Error> set_url(CURLU* handle, std::string_view text) {
  // libcurl takes a C string, so an embedded NUL would silently cut the URL short.
  if (text.find('\0') != std::string_view::npos)
    return std::unexpected(common::Error::invalid_input("URL holds a NUL byte"));
  CURLUcode rc = curl_url_set(handle, CURLUPART_URL, std::string(text).c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return std::unexpected(common::Error::invalid_input(curl_url_strerror(rc)));
  return {};
}
}  // namespace

std::expected<ParsedUrl, common::Error> parse_url(std::string_view text) {
  CurlUrl u;
  if (u.handle == nullptr) return std::unexpected(common::Error::failed("out of memory"));
  if (auto set = set_url(u.handle, text); !set) return std::unexpected(set.error());
  return read_back(u.handle);
}

std::expected<ParsedUrl, common::Error> resolve_url(std::string_view base, std::string_view reference) {
  CurlUrl u;
  if (u.handle == nullptr) return std::unexpected(common::Error::failed("out of memory"));
  if (auto set = set_url(u.handle, base); !set) return std::unexpected(set.error());
  if (auto set = set_url(u.handle, reference); !set) return std::unexpected(set.error());
  return read_back(u.handle);
}

std::string form_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a byte above 127 would otherwise be negative, which isalnum and the table
  // index don't allow. "a b/c" becomes "a+b%2Fc".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string form_decode(std::string_view text) {
  auto hex_value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      // A '%' without two hex digits after it falls through and is kept as it stands: "%2F" gives
      // "/", but "%2" and "%zz" stay unchanged.
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace shell::playback
