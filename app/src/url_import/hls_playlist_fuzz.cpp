// Fuzz target: a playlist text as the HLS import reads it (encryption, segments with their
// durations, discontinuities and initialisation section, variants).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "url_import/hls_playlist.hpp"
#include "url_import/url_rules.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string base = "https://cdn.example/live/index.m3u8";
  (void)url_import::playlist_is_encrypted(text);
  if (auto segments = url_import::playlist_segment_urls(text, base))
    for (const auto& url : *segments) FUZZ_CHECK(url.rfind("https://", 0) == 0, url);
  if (auto playlist = url_import::read_media_playlist(text, base)) {
    for (const auto& segment : playlist->segments) {
      FUZZ_CHECK(segment.url.rfind("https://", 0) == 0, segment.url);
      FUZZ_CHECK(segment.duration >= 0 && segment.duration == segment.duration, segment.url);
    }
    if (playlist->map_url) FUZZ_CHECK(playlist->map_url->rfind("https://", 0) == 0, *playlist->map_url);
  }
  if (auto variant = url_import::select_variant_url(text, base)) FUZZ_CHECK(!variant->empty(), std::string(text));
  (void)url_import::classify_url(text);
  (void)url_import::import_file_stem(text, url_import::UrlSourceType::kDirectMp4);
  return 0;
}
