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

#include <climits>
#include <filesystem>
#include <memory>

#include "common/text/text.hpp"
#include "perception/file_io.hpp"

namespace perception {

namespace {

struct StbFree {
  void operator()(unsigned char* p) const { stbi_image_free(p); }
};

// Why the decoder refused, in its words; some of its refusals leave no words (or empty ones).
std::string decoder_reason() {
  const char* reason = stbi_failure_reason();
  return reason && *reason ? std::string(reason) : std::string("the image does not decode");
}

uint32_t big_endian(std::string_view bytes, size_t at, size_t width) {
  uint32_t value = 0;
  for (size_t i = 0; i < width; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

// The PNG's IHDR, which must be its first chunk: length, "IHDR", width, height.
std::optional<ImageSize> png_size(std::string_view bytes) {
  if (bytes.size() < 24 || bytes.substr(12, 4) != "IHDR") return std::nullopt;
  return ImageSize{big_endian(bytes, 16, 4), big_endian(bytes, 20, 4)};
}

// A JPEG marker that begins a frame: the start-of-frame codes 0xC0 to 0xCF but for 0xC4 (the
// Huffman tables), 0xC8 (reserved) and 0xCC (the arithmetic conditioning).
bool starts_frame(unsigned char marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// The first frame header of a JPEG: its segments after the start of image are walked by their
// lengths until one begins a frame (precision, height, width follow its length).
std::optional<ImageSize> jpeg_size(std::string_view bytes) {
  size_t at = 2;
  while (at + 4 <= bytes.size()) {
    if (static_cast<unsigned char>(bytes[at]) != 0xFF) return std::nullopt;
    const unsigned char marker = static_cast<unsigned char>(bytes[at + 1]);
    if (marker == 0xFF) {  // fill byte before a marker
      ++at;
      continue;
    }
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length follows
      at += 2;
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // the image ends or its data begins
    const uint32_t length = big_endian(bytes, at + 2, 2);
    if (length < 2) return std::nullopt;
    if (starts_frame(marker)) {
      if (length < 7 || at + 9 > bytes.size()) return std::nullopt;
      return ImageSize{big_endian(bytes, at + 7, 2), big_endian(bytes, at + 5, 2)};
    }
    at += 2 + length;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ImageSize> header_size(std::string_view bytes) {
  if (bytes.starts_with(kPngSignature)) return png_size(bytes);
  if (bytes.starts_with("\xFF\xD8")) return jpeg_size(bytes);
  return std::nullopt;
}

std::expected<RgbImage, common::Error> decode_rgb(const std::string& path) {
  const std::string ext = common::text::to_lower_ascii(std::filesystem::path(path).extension().string());
  if (ext != ".jpg" && ext != ".jpeg" && ext != ".png")
    return std::unexpected(
        common::Error::invalid_input("the image format could not be determined from the file extension"));
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  return decode_rgb_bytes(*bytes);
}

std::expected<RgbImage, common::Error> decode_rgb_bytes(std::string_view bytes) {
  const auto too_large = [](uint64_t w, uint64_t h) -> std::expected<RgbImage, common::Error> {
    return std::unexpected(common::Error::invalid_input("the image of " + std::to_string(w) + "x" + std::to_string(h) +
                                                        " pixels is larger than frames can be"));
  };
  // The stated size first: the decoder's own limits would refuse a large picture with a text
  // that says nothing of its size ("unknown image type").
  if (auto stated = header_size(bytes); stated && uint64_t(stated->width) * stated->height > kMaxPixels)
    return too_large(stated->width, stated->height);
  if (bytes.size() > static_cast<size_t>(INT32_MAX))
    return std::unexpected(common::Error::invalid_input("the image file is too large"));
  int w = 0, h = 0, channels = 0;
  if (!stbi_info_from_memory(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), &w,
                             &h, &channels))
    return std::unexpected(common::Error::invalid_input(decoder_reason()));
  if (uint64_t(w) * uint64_t(h) > kMaxPixels) return too_large(uint64_t(w), uint64_t(h));
  std::unique_ptr<unsigned char, StbFree> pixels(stbi_load_from_memory(
      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), &w, &h, &channels, 3));
  if (!pixels) return std::unexpected(common::Error::invalid_input(decoder_reason()));
  RgbImage image;
  image.width = static_cast<uint32_t>(w);
  image.height = static_cast<uint32_t>(h);
  image.pixels.assign(pixels.get(), pixels.get() + size_t(w) * size_t(h) * 3);
  return image;
}

std::expected<RgbImage, common::Error> resize_rgb(const RgbImage& image, uint32_t width, uint32_t height) {
  RgbImage out;
  out.width = width;
  out.height = height;
  out.pixels.resize(size_t(width) * height * 3);
  if (!stbir_resize_uint8_generic(image.pixels.data(), int(image.width), int(image.height), 0, out.pixels.data(),
                                  int(width), int(height), 0, 3, STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP,
                                  STBIR_FILTER_TRIANGLE, STBIR_COLORSPACE_LINEAR, nullptr))
    return std::unexpected(common::Error::failed("the image cannot be resized"));
  return out;
}

}  // namespace perception
