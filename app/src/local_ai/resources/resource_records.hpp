#pragma once
// The vocabulary and the records of the resource store: one version of a resource
// (`ResourceManifest` with its `ResourceArtifact` list), the catalog of known versions, and the
// record of an installation ("installed.json", `ResourceInstallation`) with the change-detection
// state of every installed path (`InstalledPathState`).
//
// "installed.json" is read strictly: keys match exactly, unknown keys are skipped, a key given
// twice or a missing required key ("manifest", "installedPaths", "installedAtMs"; in a manifest
// "id", "version", "artifacts"; in an artifact all but "installPath"; in a path state all four)
// is an error naming the key with its line and column. A missing "metadata" reads as null, a
// missing "pathStates" as an empty list, a null or missing "installPath" as none.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/log/log_sink.hpp"

namespace local_ai::resources {

// Milliseconds and nanoseconds of the records are unsigned 128-bit numbers. Values beyond 64 bits
// only come from hand-edited records; they are read (through the JSON reader's float, so beyond
// 2^53 not to the unit) and written back as floats.
using u128 = unsigned __int128;

// One downloadable file of a resource version.
struct ResourceArtifact {
  std::string name;    // a valid store component, unique within its manifest
  std::string url;     // absolute download address
  std::string sha256;  // 64 hexadecimal characters (either case)
  uint64_t size_bytes = 0;
  std::optional<std::filesystem::path> install_path;  // plain-file resources only

  // An artifact without an install path.
  static ResourceArtifact downloadable(std::string name, std::string url, std::string sha256, uint64_t size_bytes);

  // Every field equal; install paths compared as paths.
  bool operator==(const ResourceArtifact&) const = default;
};

// One version of one resource.
struct ResourceManifest {
  std::string id;
  std::string version;
  std::vector<ResourceArtifact> artifacts;

  static ResourceManifest create(std::string id, std::string version, std::vector<ResourceArtifact> artifacts);

  // The first of: "Invalid {}: {}" (resource id, resource version, artifact name),
  // "Resource {} has no artifacts", "Resource {} contains duplicate artifact {}",
  // "Resource {} artifact {} has invalid download metadata". Kind: invalid input.
  std::expected<void, common::Error> validate() const;

  bool operator==(const ResourceManifest&) const = default;
};

// Whether `value` can name a resource, version or artifact in the store: 1 to 160 bytes of
// ASCII letters, digits, ".", "_" and "-", and neither "." nor "..".
bool valid_component(std::string_view value);
// "Invalid {label}: {value}" when `value` is not a valid component.
std::expected<void, common::Error> validate_component(std::string_view label, std::string_view value);

// The versions the process knows for one data directory. Kept in memory only.
struct ResourceCatalog {
  std::vector<ResourceManifest> releases;
  std::map<std::string, std::string> current;  // resource id -> its current version
  uint32_t schema = 1;

  // The release of `id` at `version`, else at the current version, else the only release of
  // `id`; validated. Errors: "Unsupported resource catalog schema {}", "Resource {} has no
  // matching release", "Resource catalog must declare the current version for {}" and the
  // validation errors.
  std::expected<ResourceManifest, common::Error> select(std::string_view id,
                                                        const std::optional<std::string>& version = std::nullopt) const;
};

// The built-in catalog of a data directory: schema 1, the releases "whisper-small",
// "gemma-4-e4b" and "speaker-diarization", each current. `model_base_url` is the model base
// address (see model_base_url below).
ResourceCatalog builtin_catalog(const std::filesystem::path& data_dir, const std::string& model_base_url);
// `given` (KESTROVA_LOCAL_AI_MODEL_BASE_URL, read once at start-up; null when unset) trimmed and
// without trailing "/", or the built-in address when it is unset, not valid UTF-8 or empty.
std::string model_base_url(const char* given);

// The change-detection state of one installed path.
struct InstalledPathState {
  std::string path;  // the path as text, invalid UTF-8 replaced
  bool is_directory = false;
  uint64_t size_bytes = 0;
  u128 modified_ns = 0;  // 0 when unknown or before the epoch

  bool operator==(const InstalledPathState&) const = default;
};

// The content of "installed.json".
struct ResourceInstallation {
  ResourceManifest manifest;
  std::vector<std::filesystem::path> installed_paths;
  u128 installed_at_ms = 0;
  // What the install step stored, as compact JSON text ("null" for plain files). Read it with
  // common::json::read_text.
  std::string metadata = "null";
  std::vector<InstalledPathState> path_states;

  bool operator==(const ResourceInstallation&) const = default;
};

// The state of `path` (following links); "Cannot inspect installed resource {}: {}".
std::expected<InstalledPathState, common::Error> installed_path_state(const std::filesystem::path& path);

// The record in `text`, or the reader's error (invalid input) naming the first broken rule and
// its position.
std::expected<ResourceInstallation, common::Error> parse_installation(std::string_view text);
// "installed.json" pretty-printed with two-space indentation, keys in the order above.
std::string installation_text(const ResourceInstallation& installation);

// Reads the record at `path`. None when it is not a regular file. A file that does not parse or
// whose manifest does not validate is logged ("ignoring invalid resource installation path={}
// error={}"), deleted and read as none. A read error: "Cannot read {}: {}".
// A damaged record is logged in `log` (empty: the installed session) and removed.
std::expected<std::optional<ResourceInstallation>, common::Error> read_installation(
    const std::filesystem::path& path, const common::log::LogSink& log = {});

// ---- the crash-safe record write ("." + name + ".tmp", "." + name + ".previous") ----

// Writes `bytes` to `path` through its hidden temporary sibling, moving the old file to the
// hidden previous sibling while the new one moves in.
std::expected<void, common::Error> atomic_write(const std::filesystem::path& path, std::string_view bytes);
// Restores the previous sibling when a crash left no live file; never promotes a temporary.
std::expected<void, common::Error> recover_atomic_file(const std::filesystem::path& path);
// Recovery of a resource directory's "installed.json", including the ".metadata-*" leftovers of
// the older scheme. Run by every resource lock before its body.
std::expected<void, common::Error> recover_manager_metadata(const std::filesystem::path& resource_dir);

}  // namespace local_ai::resources
