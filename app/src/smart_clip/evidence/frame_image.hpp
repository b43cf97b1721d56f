#pragma once
// Decoding of analysis frame images (JPEG, PNG) and their reduction to small grey and RGB
// thumbnails for the activity scan and the evidence-frame choice.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace smart_clip::evidence {

enum class ResizeFilter { Triangle, CatmullRom };

struct ReducedImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> grey;  // width × height
  std::vector<uint8_t> rgb;   // width × height × 3
};

// Decodes the file and resizes it to exactly width × height (aspect ratio ignored); nothing
// when the file cannot be opened or decoded.
std::optional<ReducedImage> reduce_image(const std::string& path, int width, int height, ResizeFilter filter);

// True when the file opens and decodes as an image.
bool image_decodes(const std::string& path);
// True when the file's image header (its dimensions) can be read; nothing is decoded.
bool image_header_readable(const std::string& path);
// Width and height from the file's image header; nothing when it cannot be read.
std::optional<std::pair<uint32_t, uint32_t>> image_header_size(const std::string& path);

struct JpegFailure {
  bool decoding = true;  // false: the encoder failed
  std::string reason;
};
// The file decoded, converted to 8-bit RGB (alpha dropped) and encoded as a JPEG of the same
// size at `quality`.
std::expected<std::string, JpegFailure> encode_rgb_jpeg(const std::string& path, int quality);

}  // namespace smart_clip::evidence
