#pragma once
// Reading an HLS playlist's text: whether it is encrypted, the media segments it lists, and the
// variant a master playlist offers with the highest bandwidth. Pure functions of the text and
// the playlist's own address, so that they can be fed anything.
//
//   if (url_import::playlist_is_encrypted(text)) ... "m3u8_encrypted"
//   auto segments = url_import::playlist_segment_urls(text, playlist_url);  // or the invalid line
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace url_import {

// A key line ("#EXT-X-KEY...", at least 10 characters) whose method is not NONE.
bool playlist_is_encrypted(std::string_view text);

// The segment addresses in playlist order, resolved against `base`; the line that did not
// resolve as the error. Only segment lines of https addresses count as resolved.
struct InvalidSegment {
  std::string line;
};
std::expected<std::vector<std::string>, InvalidSegment> playlist_segment_urls(std::string_view text,
                                                                              const std::string& base);

// A media playlist as the import copies it for ffmpeg: each segment with its duration (the
// #EXTINF number, 0 when it has none or an unreadable one) and whether a discontinuity comes
// before it, and the initialisation section (#EXT-X-MAP URI, resolved like a segment) of
// fragmented MP4 streams. A map with a byte range, which the import does not fetch, is invalid.
struct MediaSegment {
  std::string url;
  double duration = 0;
  bool discontinuity = false;
};
struct MediaPlaylist {
  std::vector<MediaSegment> segments;
  std::optional<std::string> map_url;
};
std::expected<MediaPlaylist, InvalidSegment> read_media_playlist(std::string_view text, const std::string& base);

// The variant of the highest BANDWIDTH (the first of equals), resolved against `base`.
std::optional<std::string> select_variant_url(std::string_view text, const std::string& base);

// An unsigned decimal number: an optional "+", digits only, no overflow.
std::optional<uint64_t> parse_unsigned(std::string_view text);

// The lines of a text: split at line feeds, a carriage return before each dropped.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace url_import
