#include "testing/scene_frames.hpp"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include <cstdlib>
#include <stdexcept>

#include "common/crypto/sha256.hpp"
#include "perception/file_io.hpp"

namespace testing_support {
namespace fs = std::filesystem;

void write_frame(const fs::path& path, int width, int height, unsigned char grey) {
  write_colour_frame(path, width, height, grey, grey, grey);
}

void write_colour_frame(const fs::path& path, int width, int height, unsigned char red, unsigned char green,
                        unsigned char blue) {
  std::vector<unsigned char> pixels;
  pixels.reserve(size_t(width) * height * 3);
  for (size_t i = 0; i < size_t(width) * height; ++i) pixels.insert(pixels.end(), {red, green, blue});
  const bool png = path.extension() == ".png";
  const int ok = png ? stbi_write_png(path.c_str(), width, height, 3, pixels.data(), width * 3)
                     : stbi_write_jpg(path.c_str(), width, height, 3, pixels.data(), 90);
  if (!ok) throw std::runtime_error("cannot write " + path.string());
}

void write_rgb_png(const fs::path& path, int width, int height, const std::vector<unsigned char>& rgb) {
  if (!stbi_write_png(path.c_str(), width, height, 3, rgb.data(), width * 3))
    throw std::runtime_error("cannot write " + path.string());
}

void make_face_model(const fs::path& path) {
  const std::string command = "'" KESTROVA_PYTHON "' '" + std::string(KESTROVA_TEST_SOURCE_DIR) +
                              "/tools/make-test-face-model' '" + path.string() + "'";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

void make_scene_model(const fs::path& path, const std::string& options) {
  const std::string command = "'" KESTROVA_PYTHON "' '" + std::string(KESTROVA_TEST_SOURCE_DIR) +
                              "/tools/make-test-scene-model' '" + path.string() + "' " + options;
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

perception::game_scene::GameSceneModel scene_model_at(const fs::path& path, uint64_t batch) {
  perception::game_scene::GameSceneModel model;
  model.version = "test-v1";
  model.sha256 = common::crypto::sha256_hex(*perception::read_file(path));
  model.model_path = path.string();
  model.batch_size = batch;
  return model;
}

}  // namespace testing_support
