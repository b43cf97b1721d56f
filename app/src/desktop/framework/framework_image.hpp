#pragma once
// Images that the page hands to the framework commands (tray and menu icons): PNG bytes or a
// PNG file, decoded to 8-bit RGBA.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace desktop::framework {

struct FrameworkImage {
  std::vector<uint8_t> rgba;  // rows top to bottom
  uint32_t width = 0;
  uint32_t height = 0;
};

// Larger sides are refused before any pixel is decoded.
inline constexpr uint32_t kMaxImageSide = 4096;

// Fails as invalid input for anything that is not a PNG of at most kMaxImageSide on each side.
std::expected<FrameworkImage, common::Error> decode_image(std::string_view bytes);
std::expected<FrameworkImage, common::Error> read_image_file(const std::filesystem::path& file);

}  // namespace desktop::framework
