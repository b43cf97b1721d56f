#pragma once
// Builds the front-end asset table from a build output folder: every file compressed with
// Brotli, the perfect-hash layout of the keys, and the script hash list. The table generator
// of the build uses it to emit the program's static table; tests use it on fixture folders.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace desktop {

struct BuiltEntry {
  std::string key;         // "/"-rooted path, "/index.html"
  std::string compressed;  // one Brotli stream, 22-bit window
};

struct BuiltTable {
  std::vector<BuiltEntry> entries;         // in key order
  std::vector<uint32_t> displacements;     // one seed per bucket
  std::vector<int32_t> slots;              // slot -> entry index, -1 for an empty slot
  std::vector<std::string> script_hashes;  // "'sha256-<base64>'" of every ".js" entry
};

// The key of a path relative to the output root: "/" between parts and one leading "/";
// bytes that are not valid UTF-8 become U+FFFD.
std::string key_for(const std::string& relative_path);

// "'sha256-" + Base64(SHA-256(bytes)) + "'".
std::string script_hash_source(const std::string& bytes);

// Reads every regular file below `root`. Fails as not found without the folder, else with a
// message naming the file that could not be read or compressed.
std::expected<BuiltTable, common::Error> build_table(const std::filesystem::path& root);

// Lays out the perfect hash for `keys` (all distinct): fills displacements and slots.
void layout_perfect_hash(const std::vector<std::string>& keys, std::vector<uint32_t>& displacements,
                         std::vector<int32_t>& slots);

// C++ source defining frontend_assets::generated_table() over the built table.
std::string emit_cpp(const BuiltTable& table);

}  // namespace desktop
