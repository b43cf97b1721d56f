// Fuzz target: the two answers a link's preview reads its video size from (the downloader
// tool's printed width and height, a master playlist's variants).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "url_import/url_preview.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto r = url_import::resolution_from_tool_output(text))
    FUZZ_CHECK(r->width > 0 && r->height > 0, std::string(text));
  if (auto r = url_import::resolution_from_playlist(text, "https://cdn.example/live/master.m3u8"))
    FUZZ_CHECK(r->width > 0 && r->height > 0, std::string(text));
  return 0;
}
