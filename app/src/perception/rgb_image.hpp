#pragma once
// Decoding and resizing of frame images for the perception models: JPEG and PNG files (the
// format named by the file's extension) as 8-bit RGB, resized with a triangle filter.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace perception {

struct RgbImage {
  uint32_t width = 0, height = 0;
  std::vector<unsigned char> pixels;  // width × height × 3, rows top to bottom
};

// A picture beyond this many pixels is refused before it is decoded.
inline constexpr uint64_t kMaxPixels = 100'000'000;

struct ImageSize {
  uint32_t width = 0, height = 0;
  bool operator==(const ImageSize&) const = default;
};
// The size a PNG (its IHDR chunk) or a JPEG (its first frame header) states, read from the
// file's first bytes without decoding anything; none for other bytes or a header cut short.
std::optional<ImageSize> header_size(std::string_view bytes);

// The image at `path`; the failure's text ("the image format could not be determined from the
// file extension", the system's text, the decoder's, or a refusal of more than kMaxPixels
// pixels before anything is decoded: "the image of 20000x20000 pixels is larger than frames
// can be"). A file the decoder refuses is invalid input; a file that cannot be read keeps the
// kind of read_file.
std::expected<RgbImage, common::Error> decode_rgb(const std::string& path);
// The same for the bytes of a PNG or JPEG file.
std::expected<RgbImage, common::Error> decode_rgb_bytes(std::string_view bytes);
// `image` resized to width × height (each at least 1).
std::expected<RgbImage, common::Error> resize_rgb(const RgbImage& image, uint32_t width, uint32_t height);

}  // namespace perception
