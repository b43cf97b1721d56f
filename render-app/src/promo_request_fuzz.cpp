// Fuzz target: the promo render's request file ("render-request.json", written by the program
// and read by the render app). A request that reads has a frame of even sides within bounds,
// and its promo spec has exactly one segment.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "promo_request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto request = kestrova::render::parse_promo_request(text);
  if (!request) return 0;
  FUZZ_CHECK(request->width >= 2 && request->width <= 8192 && request->width % 2 == 0, std::to_string(request->width));
  FUZZ_CHECK(request->height >= 2 && request->height <= 8192 && request->height % 2 == 0,
             std::to_string(request->height));
  FUZZ_CHECK(!request->video.empty() && !request->output.empty(), std::string(text.substr(0, 200)));
  const auto spec = kestrova::render::promo_spec(*request, 8000);
  FUZZ_CHECK(spec.segments.size() == 1, std::to_string(spec.segments.size()));
  return 0;
}
