// Fuzz target of the page's image decoder (scripts/fuzz framework_image):
// any bytes either fail with a text or give pixels that match the reported size.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/framework/framework_image.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace desktop::framework;
  auto image = decode_image(std::string_view(reinterpret_cast<const char*>(data), size));
  if (image && (image->width == 0 || image->height == 0 || image->width > kMaxImageSide ||
                image->height > kMaxImageSide || image->rgba.size() != size_t(image->width) * image->height * 4))
    std::abort();
  return 0;
}
