/*
 * Turns PNG bytes into an RGBA buffer, checking in stages: byte count, then header dimensions,
 * then the full decode. The file reader loads everything into memory and hands it to the same
 * decoder, so both entry points share those checks. Failures come back as error values.
 */
#include "desktop/framework/framework_image.hpp"

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#define STBI_NO_FAILURE_STRINGS
#include <stb/stb_image.h>

#include <fstream>
#include <memory>

namespace desktop::framework {

std::expected<FrameworkImage, common::Error> decode_image(std::string_view bytes) {
  // The 64 MiB cap (67,108,864 bytes) also keeps the narrowing to int below from overflowing.
  if (bytes.empty() || bytes.size() > (64u << 20))
    return std::unexpected(common::Error::invalid_input("the image is empty or too large"));
  auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  int len = static_cast<int>(bytes.size());
  int w = 0, h = 0, channels = 0;
  // Parses only the header, so the side limits apply before pixel memory is allocated.
  if (!stbi_info_from_memory(data, len, &w, &h, &channels))
    return std::unexpected(common::Error::invalid_input("the image is not a PNG picture"));
  if (w <= 0 || h <= 0 || uint32_t(w) > kMaxImageSide || uint32_t(h) > kMaxImageSide)
    return std::unexpected(
        common::Error::invalid_input("the image is too large (" + std::to_string(w) + " x " + std::to_string(h) + ")"));
  // The final 4 forces four channels per pixel whatever the source has; channels still receives
  // the source's own count.
  std::unique_ptr<stbi_uc, void (*)(void*)> pixels(stbi_load_from_memory(data, len, &w, &h, &channels, 4),
                                                   stbi_image_free);
  if (!pixels) return std::unexpected(common::Error::invalid_input("the PNG picture cannot be decoded"));
  FrameworkImage out;
  out.width = uint32_t(w);
  out.height = uint32_t(h);
  out.rgba.assign(pixels.get(), pixels.get() + size_t(w) * size_t(h) * 4);
  return out;
}

std::expected<FrameworkImage, common::Error> read_image_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(common::Error::failed("cannot read " + file.string()));
  in.seekg(0, std::ios::end);
  auto size = in.tellg();
  // Checked before the buffer is allocated; an empty file passes here and is refused by
  // decode_image.
  if (size < 0 || size > (64 << 20))
    return std::unexpected(common::Error::invalid_input("the image " + file.string() + " is too large"));
  in.seekg(0);
  std::string bytes(size_t(size), '\0');
  in.read(bytes.data(), size);
  if (!in) return std::unexpected(common::Error::failed("cannot read " + file.string()));
  return decode_image(bytes);
}

}  // namespace desktop::framework
