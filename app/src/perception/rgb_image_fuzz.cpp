// Fuzz target: a frame image as the face detector decodes it (PNG or JPEG bytes). Properties:
// no crash; a decoded image has its pixels for its stated size, never more than the limit, and
// a PNG decodes to the size its header states.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "perception/rgb_image.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto stated = perception::header_size(bytes);
  auto image = perception::decode_rgb_bytes(bytes);
  if (!image) {
    FUZZ_CHECK(!image.error().message().empty(), "a refusal without a reason");
    return 0;
  }
  FUZZ_CHECK(uint64_t(image->width) * image->height <= perception::kMaxPixels, "over the limit");
  FUZZ_CHECK(image->pixels.size() == size_t(image->width) * image->height * 3, "pixels for another size");
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) {
    FUZZ_CHECK(stated.has_value(), "a decoded PNG without its header size");
    FUZZ_CHECK(stated->width == image->width && stated->height == image->height,
               std::to_string(stated->width) + "x" + std::to_string(stated->height));
  }
  return 0;
}
