#pragma once
// Where a gameplay-scene model comes from: a model package folder ("version.txt",
// "manifest.json" and the model file it names), checked before use, and turned into the
// descriptor the classifier runs with.
//
// The program carries no scene model of its own (no trained one can be had for this build):
// without an installed package, `choose_model` answers none and the analysis takes its path
// for a missing classifier (one session over the whole recording).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/log/log_sink.hpp"
#include "perception/game_scene/game_scene_records.hpp"

namespace perception::game_scene {

// "manifest.json" of a package, as read.
struct GameSceneModelManifest {
  uint32_t schema_version = 0;
  std::string version;
  std::string model;
  std::string sha256;
  uint64_t size = 0;
  uint32_t input_size = 0;
  uint32_t resize_size = 0;
  uint64_t positive_index = 0;
  float threshold = 0;
  uint64_t batch_size = 0;
};

struct GameSceneModelPackage {
  GameSceneModelManifest manifest;
  std::filesystem::path model_path;  // the folder joined with `model` as written
};

// Limits of a package.
inline constexpr uint64_t kMaxModelSize = 524288000;  // 500 MiB
inline constexpr size_t kMaxVersionLength = 128;

// Reads "manifest.json" (every key required); the parser's message otherwise.
std::expected<GameSceneModelManifest, common::Error> read_manifest(std::string_view text);
// Loads and checks the package in `folder`; only reads. The first failed check's message.
std::expected<GameSceneModelPackage, common::Error> load_package(const std::filesystem::path& folder);
// Streams the file through SHA-256 and compares with `expected` (any letter case).
std::expected<void, common::Error> verify_file_hash(const std::filesystem::path& path, const std::string& expected);

}  // namespace perception::game_scene

namespace perception::game_scene {

// The descriptor of a loaded package (the digest in lower case, the model's path kept).
GameSceneModel downloaded(perception::game_scene::GameSceneModelPackage package);

// The model for an analysis: the package in `package_folder` when one is given and loads;
// none otherwise, with the reason logged once in category "game-scene" through `log`.
std::optional<GameSceneModel> choose_model(const std::optional<std::filesystem::path>& package_folder,
                                           const common::log::LogSink& log);

}  // namespace perception::game_scene
