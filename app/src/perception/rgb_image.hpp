#pragma once
// Decoding and resizing of frame images for the perception models: JPEG and PNG files (the
// format named by the file's extension) as 8-bit RGB, resized with a triangle filter.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace perception_files {

struct RgbImage {
  uint32_t width = 0, height = 0;
  std::vector<unsigned char> pixels;  // width × height × 3, rows top to bottom
};

// The image at `path`; the failure's text ("the image format could not be determined from the
// file extension", the system's text, the decoder's, or a refusal of more than 100 million
// pixels before anything is decoded).
std::expected<RgbImage, std::string> decode_rgb(const std::string& path);
// `image` resized to width × height (each at least 1).
std::expected<RgbImage, std::string> resize_rgb(const RgbImage& image, uint32_t width, uint32_t height);

}  // namespace perception_files
