#pragma once
// Artifacts: the files and folders a node produced, recorded with their content digest, and
// the value fingerprints that tie a node's result to the exact inputs it was computed from.
//
// The fingerprint of a JSON value is the SHA-256 of its canonical compact text (no blanks,
// object members in ascending byte order, shortest round-trip numbers). That text is part of
// every stored run: it must never change.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"

namespace pipeline::graph {

struct ArtifactRef {
  std::string artifact_type;
  std::string schema_version;
  std::filesystem::path path;
  std::string sha256;
  uint64_t size_bytes = 0;
  std::string producer_node;
  std::string producer_version;
  bool operator==(const ArtifactRef&) const = default;
};

// (lowercase hex SHA-256, size) of a regular file's bytes or of a folder's files.
std::expected<std::pair<std::string, uint64_t>, common::Error> hash_path(const std::filesystem::path& path);
// Appends (relative name with "/", full path) for every regular file below `folder`.
std::expected<void, common::Error> collect_files(const std::filesystem::path& root, const std::filesystem::path& folder,
                                                 std::vector<std::pair<std::string, std::filesystem::path>>& out);

bool artifact_is_current(const ArtifactRef& artifact);
bool artifact_is_available(const ArtifactRef& artifact);
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The canonical compact text that fingerprints hash, and the fingerprint itself.
std::string canonical_json(const nlohmann::json& value);
std::string canonical_json(const nlohmann::ordered_json& value);
std::string artifact_fingerprint(const nlohmann::json& value);
std::string artifact_fingerprint(const nlohmann::ordered_json& value);

// The stored form: seven keys in field order. Fails with "path contains invalid UTF-8
// characters" for a path that is not valid UTF-8.
std::expected<nlohmann::ordered_json, common::Error> artifact_to_json(const ArtifactRef& artifact);
std::expected<std::string, common::Error> artifacts_to_compact_text(const std::vector<ArtifactRef>& artifacts);
// Strict reading of a stored list (all seven keys required).
std::expected<std::vector<ArtifactRef>, common::Error> artifacts_from_text(std::string_view text);

// The log view: keys path, producerNode, producerVersion, schemaVersion, sha256, sizeBytes, type.
nlohmann::ordered_json artifact_log_view(const ArtifactRef& artifact);
// Compact text of the views of a list; "[]" when it cannot be written.
std::string artifact_log_json(const std::vector<ArtifactRef>& artifacts);

}  // namespace pipeline::graph
