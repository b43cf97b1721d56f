#include "smart_clip/evidence/frame_image.hpp"

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_JPEG
#define STBI_ONLY_PNG
#define STBI_NO_STDIO_WARNINGS
#include <stb/stb_image.h>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#define STB_IMAGE_RESIZE_STATIC
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include <stb/stb_image_resize.h>

#include <cmath>
#include <memory>

namespace smart_clip::evidence {

namespace {
struct StbFree {
  void operator()(unsigned char* p) const { stbi_image_free(p); }
};
}  // namespace

std::optional<ReducedImage> reduce_image(const std::string& path, int width, int height, ResizeFilter filter) {
  int w = 0, h = 0, channels = 0;
  std::unique_ptr<unsigned char, StbFree> pixels(stbi_load(path.c_str(), &w, &h, &channels, 3));
  if (!pixels || w <= 0 || h <= 0) return std::nullopt;
  ReducedImage out;
  out.width = width;
  out.height = height;
  out.rgb.resize(static_cast<size_t>(width) * height * 3);
  stbir_filter f = filter == ResizeFilter::Triangle ? STBIR_FILTER_TRIANGLE : STBIR_FILTER_CATMULLROM;
  int ok =
      stbir_resize_uint8_generic(pixels.get(), w, h, 0, out.rgb.data(), width, height, 0, 3, STBIR_ALPHA_CHANNEL_NONE,
                                 0, STBIR_EDGE_CLAMP, f, STBIR_COLORSPACE_LINEAR, nullptr);
  if (!ok) return std::nullopt;
  out.grey.resize(static_cast<size_t>(width) * height);
  for (size_t i = 0; i < out.grey.size(); ++i) {
    // Rec. 601 luma, as image libraries convert RGB to 8-bit grey.
    double y = 0.299 * out.rgb[i * 3] + 0.587 * out.rgb[i * 3 + 1] + 0.114 * out.rgb[i * 3 + 2];
    out.grey[i] = static_cast<uint8_t>(std::lround(std::min(y, 255.0)));
  }
  return out;
}

bool image_decodes(const std::string& path) {
  int w = 0, h = 0, channels = 0;
  std::unique_ptr<unsigned char, StbFree> pixels(stbi_load(path.c_str(), &w, &h, &channels, 1));
  return pixels && w > 0 && h > 0;
}

std::optional<std::pair<uint32_t, uint32_t>> image_header_size(const std::string& path) {
  int w = 0, h = 0, channels = 0;
  if (stbi_info(path.c_str(), &w, &h, &channels) != 1 || w <= 0 || h <= 0) return std::nullopt;
  return std::pair{static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
}

bool image_header_readable(const std::string& path) { return image_header_size(path).has_value(); }

std::expected<std::string, JpegFailure> encode_rgb_jpeg(const std::string& path, int quality) {
  int w = 0, h = 0, channels = 0;
  std::unique_ptr<unsigned char, StbFree> pixels(stbi_load(path.c_str(), &w, &h, &channels, 3));
  if (!pixels || w <= 0 || h <= 0) {
    const char* reason = stbi_failure_reason();
    return std::unexpected(JpegFailure{true, reason != nullptr ? reason : "unknown image error"});
  }
  std::string jpeg;
  auto append = [](void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<size_t>(size));
  };
  if (stbi_write_jpg_to_func(append, &jpeg, w, h, 3, pixels.get(), quality) == 0 || jpeg.empty())
    return std::unexpected(JpegFailure{false, "the JPEG encoder rejected the image"});
  return jpeg;
}

}  // namespace smart_clip::evidence
