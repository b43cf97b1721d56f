#include "url_import/hls_playlist.hpp"

#include <cmath>
#include <cstdlib>

#include "common/text/text.hpp"
#include "url_import/url_rules.hpp"

namespace url_import {
using common::text::is_ascii_space;
using common::text::is_blank;
using common::text::to_lower_ascii;
using common::text::trim;

namespace {

bool is_segment_extension(std::string_view line) {
  const size_t slash = line.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? line : line.substr(slash + 1);
  const size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return true;
  const std::string ext = to_lower_ascii(last.substr(dot + 1));
  return ext == "ts" || ext == "m4s" || ext == "mp4" || ext == "aac";
}

std::optional<uint64_t> stream_bandwidth(std::string_view line) {
  constexpr std::string_view kPrefix = "#EXT-X-STREAM-INF:";
  std::string_view attributes = line.starts_with(kPrefix) ? line.substr(kPrefix.size()) : line;
  size_t start = 0;
  while (start <= attributes.size()) {
    size_t comma = attributes.find(',', start);
    if (comma == std::string_view::npos) comma = attributes.size();
    const std::string_view attribute = trim(attributes.substr(start, comma - start));
    if (attribute.starts_with("BANDWIDTH="))
      if (auto value = parse_unsigned(attribute.substr(10))) return value;
    start = comma + 1;
  }
  return std::nullopt;
}

// The number of an #EXTINF line ("4.000,title"): finite and not negative, else 0.
double extinf_duration(std::string_view rest) {
  const std::string number(trim(rest.substr(0, rest.find(','))));
  if (number.empty() || number.find_first_not_of("0123456789.") != std::string::npos) return 0;
  char* end = nullptr;
  const double value = std::strtod(number.c_str(), &end);
  return end != nullptr && *end == '\0' && std::isfinite(value) ? value : 0;
}

// The URI attribute of an #EXT-X-MAP line, resolved against the playlist; none when it has none,
// when it names a byte range, or when it does not resolve to an https address.
std::optional<std::string> map_url(std::string_view attributes, const std::string& base) {
  if (attributes.find("BYTERANGE=") != std::string_view::npos) return std::nullopt;
  const size_t key = attributes.find("URI=\"");
  if (key == std::string_view::npos || (key > 0 && attributes[key - 1] != ',')) return std::nullopt;
  const size_t start = key + 5;
  const size_t end = attributes.find('"', start);
  if (end == std::string_view::npos || end == start) return std::nullopt;
  auto resolved = resolve_url(base, attributes.substr(start, end - start));
  if (!resolved || resolved->scheme != "https") return std::nullopt;
  return resolved->text;
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(start, nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == text.size()) break;
    start = nl + 1;
  }
  return out;
}

std::optional<uint64_t> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool playlist_is_encrypted(std::string_view text) {
  for (std::string_view line : split_lines(text)) {
    while (!line.empty() && is_ascii_space(line.front())) line.remove_prefix(1);
    if (line.size() >= 10 && line.starts_with("#EXT-X-KEY") && line.find("METHOD=NONE") == std::string_view::npos)
      return true;
  }
  return false;
}

std::expected<std::vector<std::string>, InvalidSegment> playlist_segment_urls(std::string_view text,
                                                                              const std::string& base) {
  auto playlist = read_media_playlist(text, base);
  if (!playlist) return std::unexpected(playlist.error());
  std::vector<std::string> out;
  out.reserve(playlist->segments.size());
  for (auto& segment : playlist->segments) out.push_back(std::move(segment.url));
  return out;
}

std::expected<MediaPlaylist, InvalidSegment> read_media_playlist(std::string_view text, const std::string& base) {
  MediaPlaylist out;
  double duration = 0;
  bool discontinuity = false;
  for (std::string_view raw : split_lines(text)) {
    const std::string_view line = trim(raw);
    if (line.starts_with("#EXTINF:")) {
      duration = extinf_duration(line.substr(8));
      continue;
    }
    if (line.starts_with("#EXT-X-DISCONTINUITY") && line.size() == 20) {
      discontinuity = true;
      continue;
    }
    if (line.starts_with("#EXT-X-MAP:") && !out.map_url) {
      auto map = map_url(line.substr(11), base);
      if (!map) return std::unexpected(InvalidSegment{std::string(line)});
      out.map_url = std::move(*map);
      continue;
    }
    if (line.empty() || line.starts_with('#') || !is_segment_extension(line)) continue;
    auto resolved = resolve_url(base, line);
    // Segments come over https like the playlist: no other scheme (file:, data:, ...) is fetched.
    if (!resolved || resolved->scheme != "https") return std::unexpected(InvalidSegment{std::string(line)});
    out.segments.push_back({resolved->text, duration, discontinuity});
    duration = 0;
    discontinuity = false;
  }
  return out;
}

std::optional<std::string> select_variant_url(std::string_view text, const std::string& base) {
  std::optional<uint64_t> pending;
  std::optional<std::pair<uint64_t, std::string>> chosen;
  for (std::string_view raw : split_lines(text)) {
    const std::string_view line = trim(raw);
    if (line.starts_with("#EXT-X-STREAM-INF")) {
      pending = stream_bandwidth(line);
      continue;
    }
    if (line.empty() || line.starts_with('#') || !pending) continue;
    if (auto resolved = resolve_url(base, line))
      if (!chosen || *pending > chosen->first) chosen = std::pair{*pending, resolved->text};
    pending.reset();
  }
  if (!chosen) return std::nullopt;
  return chosen->second;
}

}  // namespace url_import
