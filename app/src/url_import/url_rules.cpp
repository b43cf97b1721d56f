#include "url_import/url_rules.hpp"

#include <memory>
#include <system_error>
#include <vector>

#include "common/crypto/sha256.hpp"
#include "common/text/text.hpp"
#include "common/text/utf8.hpp"

namespace url_import {
using common::text::is_ascii_space;
using common::text::is_blank;
using common::text::to_lower_ascii;
using common::text::trim;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kYoutubeWeb = "youtube.com";
constexpr std::string_view kYoutubeShort = "youtu.be";
constexpr std::string_view kTwitch = "twitch.tv";

// The host without its leading "www." labels, in lower case.
std::string prepared_host(std::string_view host) {
  std::string h = to_lower_ascii(host);
  while (h.starts_with("www.")) h.erase(0, 4);
  return h;
}

bool under(std::string_view host, std::string_view domain) {
  return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                            host[host.size() - domain.size() - 1] == '.');
}

std::vector<std::string> path_segments(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t slash = path.find('/', start);
    const size_t end = slash == std::string_view::npos ? path.size() : slash;
    out.emplace_back(path.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = to_lower_ascii(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Form decoding: "+" is a space, "%xx" a byte.
std::string form_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view pair = query.substr(start, amp - start);
    const size_t eq = pair.find('=');
    if (form_decode(pair.substr(0, eq)) == name)
      return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    start = amp + 1;
  }
  return std::nullopt;
}

std::optional<std::string> general_candidate(const ParsedUrl& url, const std::string& host) {
  std::optional<std::string> last;
  for (const auto& seg : path_segments(url.path))
    if (!is_blank(seg)) last = seg;
  if (!last) return std::nullopt;
  std::string stem;
  if (*last != "..") {
    const size_t dot = last->rfind('.');
    stem = (dot == std::string::npos || dot == 0) ? *last : last->substr(0, dot);
  }
  stem = common::text::lossy_utf8(stem);
  if (!is_blank(stem)) return stem;
  std::string dashed = host;
  for (char& c : dashed)
    if (c == '.') c = '-';
  if (!is_blank(dashed)) return dashed;
  return std::nullopt;
}

std::optional<std::string> site_candidate(const ParsedUrl& url, const std::string& host) {
  const auto segments = path_segments(url.path);
  if (under(host, kYoutubeWeb)) {
    auto v = query_value(url.query, "v");
    if (v && !is_blank(*v)) return "youtube-" + *v;
  } else if (host == kYoutubeShort) {
    for (const auto& seg : segments)
      if (!seg.empty()) return "youtube-" + seg;
    return std::nullopt;
  } else if (under(host, kTwitch)) {
    for (size_t i = 0; i + 1 < segments.size(); ++i)
      if (segments[i] == "videos" || segments[i] == "video") return "twitch-" + segments[i + 1];
  }
  return general_candidate(url, host);
}

std::string clean_name(std::string_view candidate) {
  std::string out;
  size_t chars = 0;
  auto push_dash = [&] {
    if (out.empty() || out.back() != '-') {
      out += '-';
      ++chars;
    }
  };
  for (size_t i = 0; i < candidate.size() && chars < kMaxNameChars;) {
    const unsigned char c = static_cast<unsigned char>(candidate[i]);
    if (c >= 0x80) {
      push_dash();
      i += std::max<size_t>(1, common::text::utf8_sequence_length(candidate, i));
      continue;
    }
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_') {
      out += static_cast<char>(c);
      ++chars;
    } else if (c >= 'A' && c <= 'Z') {
      out += to_lower_ascii(static_cast<char>(c));
      ++chars;
    } else {
      push_dash();
    }
    ++i;
  }
  const size_t first = out.find_first_not_of("-_.");
  if (first == std::string::npos) return "url-video";
  const size_t last = out.find_last_not_of("-_.");
  return out.substr(first, last - first + 1);
}

bool path_taken(const fs::path& path) {
  std::error_code ec;
  (void)fs::symlink_status(path, ec);
  return !ec;
}

}  // namespace

std::string_view source_type_text(UrlSourceType type) {
  switch (type) {
    case UrlSourceType::kDirectMp4: return "direct_mp4";
    case UrlSourceType::kM3u8: return "m3u8";
    case UrlSourceType::kYoutube: return "youtube";
    case UrlSourceType::kTwitch: return "twitch";
  }
  return "direct_mp4";
}

std::optional<UrlSourceType> source_type_from_text(std::string_view text) {
  for (auto t : {UrlSourceType::kDirectMp4, UrlSourceType::kM3u8, UrlSourceType::kYoutube, UrlSourceType::kTwitch})
    if (source_type_text(t) == text) return t;
  return std::nullopt;
}

std::expected<UrlSourceType, UrlImportError> classify_url(std::string_view address) {
  auto url = parse_url(trim(address));
  if (!url) return std::unexpected(UrlImportError::make("invalid_url", "Enter a valid HTTPS video URL."));
  if (url->scheme != "https")
    return std::unexpected(UrlImportError::make("unsupported_url", "Only HTTPS video URLs are supported."));
  const std::string host = prepared_host(url->host);
  const std::string path = to_lower_ascii(url->path);
  if (host == kYoutubeShort || under(host, kYoutubeWeb)) return UrlSourceType::kYoutube;
  if (under(host, kTwitch)) return UrlSourceType::kTwitch;
  if (path.ends_with(".m3u8")) return UrlSourceType::kM3u8;
  if (path.ends_with(".mp4")) return UrlSourceType::kDirectMp4;
  return std::unexpected(
      UrlImportError::make("unsupported_provider", "Kestrova supports MP4, M3U8, YouTube, and Twitch links."));
}

std::string import_file_stem(std::string_view address, UrlSourceType type) {
  std::optional<std::string> candidate;
  if (auto url = parse_url(trim(address))) candidate = site_candidate(*url, prepared_host(url->host));
  if (!candidate) {
    candidate = std::string(source_type_text(type));
    for (char& c : *candidate)
      if (c == '_') c = '-';
  }
  return clean_name(*candidate);
}

std::expected<fs::path, UrlImportError> unique_import_output_path(const fs::path& folder, std::string_view address,
                                                                 UrlSourceType type) {
  const std::string stem = import_file_stem(address, type);
  fs::path plain = folder / (stem + ".mp4");
  if (!path_taken(plain)) return plain;
  for (int n = 1; n <= kMaxNumberedNames; ++n) {
    fs::path numbered = folder / (stem + " (" + std::to_string(n) + ").mp4");
    if (!path_taken(numbered)) return numbered;
  }
  return std::unexpected(UrlImportError::make("storage_unavailable", "Unable to choose a file name for the imported video.",
                                              std::string(source_type_text(type))));
}

std::string short_hash(std::string_view text) { return common::crypto::sha256_hex(text).substr(0, 12); }

std::string truncate_log_value(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

std::optional<std::string> first_https_line(std::string_view bytes) {
  const std::string text = common::text::lossy_utf8(bytes);
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string_view line = std::string_view(text).substr(start, nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = common::text::trim_white_space(line);
    if (line.starts_with("https://")) return std::string(line);
    start = nl + 1;
  }
  return std::nullopt;
}

}  // namespace url_import
