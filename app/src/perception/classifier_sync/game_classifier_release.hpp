#pragma once
// Game-classifier release folders: one versioned folder per installed release under
// <data>/game-classifier, described by its "bundle.json" (schema 1, the version, and the SHA-256
// of every file the readers use). A folder is trusted only after `verify` has hashed every
// listed file; the analysis then takes "models/game_scene" and "config" from it, the game
// identity worker "models/game_identity" and "models/game_genre".
//
//   auto release = game_classifier_sync::active(store, data_dir);      // the installed one
//   if (!release) release = game_classifier_sync::latest_valid_cached(data_dir);  // optional
//   else fall back to the embedded scene model and bundled_fallback_config(data_dir).
//
// Nothing here logs or changes a release folder. `verify`, `latest_valid_cached` and
// `bundled_fallback_config` take no lock and may run on any thread; `active` asks the resource
// store, which waits for the lock of "game-classifier" while an installation holds it.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace local_ai::resources {
class ResourceStore;
}

namespace perception::classifier_sync {

// The resource store's id of the installed release, and the release store below the data
// directory.
inline constexpr std::string_view kResourceId = "game-classifier";
inline constexpr std::string_view kStoreFolder = "game-classifier";
inline constexpr std::string_view kBundleFile = "bundle.json";

// A listed file of "bundle.json": its relative path and digest (none when the value is not text).
struct BundleEntry {
  std::string path;
  std::optional<std::string> sha256;
};

// 1 to 128 characters from A-Z, a-z, 0-9, ".", "-", "_", and neither "." nor "..".
bool valid_version_name(std::string_view name);
// Segments separated by "/", each a valid version name; no backslash.
bool safe_bundle_path(std::string_view path);

// The listed files of a "bundle.json" text, in ascending byte order of their paths. Errors: the
// parser's message, "Invalid classifier bundle version" (schema not the integer 1, or another
// version than `expected_version`), "Missing bundle file hashes".
std::expected<std::vector<BundleEntry>, common::Error> read_bundle(std::string_view text,
                                                                   std::string_view expected_version);
// The presence checks on the listed paths: the nine model files ("Incomplete classifier
// models"), the genre map and coarse-genre bridge ("Incomplete classifier rules"), and one file
// of each prompt family ("Classifier bundle is missing game highlight prompts", ... genre ...,
// ... tag ...).
std::expected<void, common::Error> check_listed(const std::vector<BundleEntry>& entries);

// Success, or the first failure: the system's text when "bundle.json" cannot be read, the
// errors of read_bundle, then for each entry in path order "Unsafe classifier bundle path",
// "Invalid bundle hash" or the digest check's message, then the errors of check_listed.
std::expected<void, common::Error> verify(const std::filesystem::path& release_dir, std::string_view expected_version);

// The installed release folder when it verifies with its recorded version. Errors: the store's,
// "Game classifier model is not installed", "Game classifier installation has no release path",
// or the verification message.
std::expected<std::filesystem::path, common::Error> active(const local_ai::resources::ResourceStore& store,
                                                           const std::filesystem::path& data_dir);
// The newest folder of the release store (by modification time) that verifies under its own
// name; none when no folder does. Folders whose names start with "." are never considered.
std::optional<std::filesystem::path> latest_valid_cached(const std::filesystem::path& data_dir);
// <data>/bundled-game-classifier/config with its empty folders "games", "genres" and "tags".
std::expected<std::filesystem::path, common::Error> bundled_fallback_config(const std::filesystem::path& data_dir);

}  // namespace perception::classifier_sync

namespace perception::classifier_sync {

// Success when the file's SHA-256 equals `expected_sha256` (letter case ignored); else
// "game config archive SHA-256 mismatch expected={} actual={}" (expected in lower case), or the
// system's text when the file cannot be read.
std::expected<void, common::Error> verify_archive_hash(const std::filesystem::path& path,
                                                       std::string_view expected_sha256);

}  // namespace perception::classifier_sync
