#pragma once
// Test support: a complete game-classifier release (model folders, rules and one prompt file of
// each family) with its "bundle.json", written to a folder or packed as a release archive.
//
//   test_release::ReleaseFiles release("1.0");
//   release.unlist("config/genre-map.json");       // the file stays, its entry goes
//   release.write(dir);  ... release.zip() ...
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "common/sha256.hpp"
#include "testing/runtime_host.hpp"

namespace test_release {

inline void write(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

struct ReleaseFiles {
  explicit ReleaseFiles(std::string release_version) : version(std::move(release_version)) {
    bundle = {{"schema_version", 1}, {"version", version}, {"files", nlohmann::json::object()}};
    for (const char* model : {"game_identity", "game_genre", "game_scene"}) {
      const std::string dir = std::string("models/") + model + "/";
      list(dir + "manifest.json", "{\"model\":\"" + std::string(model) + "\"}");
      list(dir + "best.onnx", "onnx bytes of " + std::string(model) + " " + version);
      list(dir + "label_map.json", "{\"a\":0,\"b\":1}");
    }
    list("config/genre-map.json", "{}");
    list("config/coarse-genre-bridge.json", "{}");
    list("config/games/valorant.md", "# Valorant highlights");
    list("config/genres/shooter/highlight-prompt.md", "# Shooter highlights");
    list("config/tags/clutch/highlight-addendum.md", "# Clutch moments");
  }

  // Adds a file and its entry.
  void list(const std::string& path, const std::string& bytes) {
    files[path] = bytes;
    bundle["files"][path] = sha256::hex(bytes);
  }
  // Drops the entry; the file is still written.
  void unlist(const std::string& path) { bundle["files"].erase(path); }

  void write(const std::filesystem::path& dir) const {
    std::filesystem::create_directories(dir);
    for (const auto& [path, bytes] : files) {
      // Paths that cannot be files (the unsafe ones) are only listed.
      if (path.empty() || path.front() == '/' || path.back() == '/' || path.find("..") != std::string::npos) continue;
      test_release::write(dir / path, bytes);
    }
    test_release::write(dir / "bundle.json", bundle.dump(2));
  }

  // The release archive: every file and "bundle.json", plus `extra` entries at the end.
  std::string zip(const std::vector<testing_support::ZipEntry>& extra = {}) const {
    std::vector<testing_support::ZipEntry> entries;
    for (const auto& [path, bytes] : files) entries.push_back({path, bytes});
    entries.push_back({"bundle.json", bundle.dump(2)});
    entries.insert(entries.end(), extra.begin(), extra.end());
    return testing_support::zip_bytes(entries);
  }

  std::string version;
  std::map<std::string, std::string> files;
  nlohmann::json bundle;
};

}  // namespace test_release
