#include "perception/rgb_image.hpp"

// The decoder and the resizer, private to this file (the scene classifier has its own copies).
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_JPEG
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#include <stb/stb_image.h>

#define STB_IMAGE_RESIZE_STATIC
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include <stb/stb_image_resize.h>

#include <filesystem>
#include <memory>

#include "common/text.hpp"
#include "perception/file_io.hpp"

namespace perception_files {

namespace {

// Frames come from our own extraction; a picture beyond this is refused before it is decoded.
constexpr uint64_t kMaxPixels = 100'000'000;

struct StbFree {
  void operator()(unsigned char* p) const { stbi_image_free(p); }
};

}  // namespace

std::expected<RgbImage, std::string> decode_rgb(const std::string& path) {
  const std::string ext = text::to_lower_ascii(std::filesystem::path(path).extension().string());
  if (ext != ".jpg" && ext != ".jpeg" && ext != ".png")
    return std::unexpected(std::string("the image format could not be determined from the file extension"));
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  int w = 0, h = 0, channels = 0;
  if (!stbi_info_from_memory(reinterpret_cast<const unsigned char*>(bytes->data()), static_cast<int>(bytes->size()),
                             &w, &h, &channels))
    return std::unexpected(std::string(stbi_failure_reason() ? stbi_failure_reason() : "the image does not decode"));
  if (uint64_t(w) * uint64_t(h) > kMaxPixels)
    return std::unexpected("the image of " + std::to_string(w) + "x" + std::to_string(h) +
                           " pixels is larger than frames can be");
  std::unique_ptr<unsigned char, StbFree> pixels(stbi_load_from_memory(
      reinterpret_cast<const unsigned char*>(bytes->data()), static_cast<int>(bytes->size()), &w, &h, &channels, 3));
  if (!pixels) return std::unexpected(std::string(stbi_failure_reason() ? stbi_failure_reason() : "the image does not decode"));
  RgbImage image;
  image.width = static_cast<uint32_t>(w);
  image.height = static_cast<uint32_t>(h);
  image.pixels.assign(pixels.get(), pixels.get() + size_t(w) * size_t(h) * 3);
  return image;
}

std::expected<RgbImage, std::string> resize_rgb(const RgbImage& image, uint32_t width, uint32_t height) {
  RgbImage out;
  out.width = width;
  out.height = height;
  out.pixels.resize(size_t(width) * height * 3);
  if (!stbir_resize_uint8_generic(image.pixels.data(), int(image.width), int(image.height), 0, out.pixels.data(),
                                  int(width), int(height), 0, 3, STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP,
                                  STBIR_FILTER_TRIANGLE, STBIR_COLORSPACE_LINEAR, nullptr))
    return std::unexpected(std::string("the image cannot be resized"));
  return out;
}

}  // namespace perception_files
