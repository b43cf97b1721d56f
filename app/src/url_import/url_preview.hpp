#pragma once
// The preview of a link before it is imported: an address the page's video player can load,
// the kind of source, and the video's size when it can be learnt cheaply. A direct MP4 link is
// played as it is; an HLS playlist goes through the loopback playback server, which proxies
// the remote stream; a video site's page is turned into a stream or file address by the
// downloader tool. Nothing is downloaded and no project is made.
//
//   auto preview = url_import::resolve_url_preview_blocking(*services, request, proxy);
//   if (preview) answer = url_import::preview_to_value(*preview);
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "url_import/url_import.hpp"

namespace url_import {

// The argument `request` of resolve_url_preview.
struct UrlPreviewRequest {
  std::string url;
  std::string serverUrl;
  std::optional<std::string> installId;
  std::optional<std::string> proxyMode;
};
// The argument; invalid input with the reader's text when it is not one.
std::expected<UrlPreviewRequest, common::Error> read_preview_request(const nlohmann::ordered_json& value);

struct UrlSourceResolution {
  uint32_t width = 0;
  uint32_t height = 0;
};

struct UrlPreview {
  UrlSourceType source_type = UrlSourceType::kDirectMp4;
  std::string playback_url;
  std::optional<UrlSourceResolution> resolution;
};
// {"sourceType", "playbackUrl", "sourceResolution": {"width", "height"} or null}.
nlohmann::ordered_json preview_to_value(const UrlPreview& preview);

// Registers a remote HLS address with the loopback playback server, which fetches it (and what
// its playlists name) with transfers made from `network`; the loopback address, or the
// server's error.
using RemoteStreamProxy =
    std::function<std::expected<std::string, common::Error>(const std::string& url, const NetworkOptions& network)>;

// The most of each downloader run's error output that goes into the log line.
inline constexpr size_t kPreviewLogLimit = 500;

// Runs on a blocking thread: fetches (only the playlist, for its resolution) and runs the
// downloader tool as the link needs.
std::expected<UrlPreview, UrlImportError> resolve_url_preview_blocking(ImportServices& s,
                                                                       const UrlPreviewRequest& request,
                                                                       const RemoteStreamProxy& proxy);

// The first line of the downloader's output that starts with two positive 32-bit numbers
// ("1920 1080"); none when no line does ("NA NA").
std::optional<UrlSourceResolution> resolution_from_tool_output(std::string_view output);
// The RESOLUTION of the variant a master playlist offers with the highest bandwidth; none for
// a media playlist or a variant without a valid one.
std::optional<UrlSourceResolution> resolution_from_playlist(std::string_view text, const std::string& playlist_url);

}  // namespace url_import
