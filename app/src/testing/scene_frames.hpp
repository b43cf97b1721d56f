#pragma once
// Test support for the gameplay-scene classifier: still frames of one grey level, the small
// generated scene model (tools/make-test-scene-model) and its descriptor.
#include <filesystem>
#include <string>
#include <vector>

#include "perception/game_scene/game_scene_records.hpp"

namespace testing_support {

// A JPEG (or PNG when the name ends in ".png") of `width` × `height` pixels, all of `grey`.
void write_frame(const std::filesystem::path& path, int width, int height, unsigned char grey);
// The same in one colour.
void write_colour_frame(const std::filesystem::path& path, int width, int height, unsigned char red,
                        unsigned char green, unsigned char blue);

// A PNG of `width` × `height` RGB pixels (rows top to bottom).
void write_rgb_png(const std::filesystem::path& path, int width, int height, const std::vector<unsigned char>& rgb);

// Runs tools/make-test-scene-model with `options` ("--classes 1", ...) into `path`.
void make_scene_model(const std::filesystem::path& path, const std::string& options = "");
// Runs tools/make-test-face-model into `path`.
void make_face_model(const std::filesystem::path& path);

// The descriptor of a generated model at `path` (its real digest), batch size `batch`.
perception::game_scene::GameSceneModel scene_model_at(const std::filesystem::path& path, uint64_t batch = 16);

// `count` frames one second apart in `dir`: bright (gameplay) where `bright(i)` holds, dark otherwise.
template <class F>
std::vector<perception::game_scene::SampledFrame> scene_frames(const std::filesystem::path& dir, size_t count,
                                                               F bright) {
  std::vector<perception::game_scene::SampledFrame> frames;
  for (size_t i = 0; i < count; ++i) {
    const auto path = dir / ("frame-" + std::to_string(i) + ".jpg");
    write_frame(path, 64, 48, bright(i) ? 235 : 20);
    frames.push_back({double(i), path.string()});
  }
  return frames;
}

}  // namespace testing_support
