#pragma once
// Atomic replacement of state files: the bytes go to a new temporary beside the file, created
// exclusively under a name that did not exist (".<name>.<random>.tmp", O_EXCL|O_NOFOLLOW), are
// flushed to disk, and one rename puts them in place. A reader never sees a half-written file,
// and nothing standing beside the file (a link at any name) is written through.
//
// This is for the program's own state files (stores, settings, caches). A graph node's JSON
// output goes through pipeline_graph::write_json_artifact (pipeline/graph/node.hpp) instead:
// it keeps the previous artifact as a backup until the new one is in place and retries the
// rename, so a failed run never loses the last good output a later run may reuse.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace common::files {

// Writes all of `bytes` to `fd`, again after interrupted or short writes; false with errno set
// when a write fails.
bool write_all(int fd, std::string_view bytes);

// The fixed sibling name "<name>.tmp" ("state.json" -> "state.json.tmp") that earlier versions
// wrote through; what stands there is a leftover to remove, or (for an output) a name to check.
std::filesystem::path temp_sibling(const std::filesystem::path& path);

// Flushes a folder's entries to disk (a rename in it is then durable); failures are ignored.
void fsync_folder(const std::filesystem::path& dir);

// Writes `bytes` to `path` through a new temporary beside it (mode 0600): create parent
// folders, write, fsync, rename, fsync the folder. On failure the old file is untouched, the
// temporary file removed, and the error (failed) names the step and the path.
std::expected<void, common::Error> write_atomically(const std::filesystem::path& path, std::string_view bytes);

// Reads a whole file. Missing file: error with errno ENOENT kept in `missing`.
struct ReadFailure {
  bool missing = false;
  std::string message;
};
std::expected<std::string, ReadFailure> read_file(const std::filesystem::path& path);

// Reads a state file as UTF-8 text. None when the file is missing; the reason when it exists
// but cannot be read or is not valid UTF-8: such a file is damaged, like one that does not
// parse, and must not be silently replaced by an empty state (failed).
std::expected<std::optional<std::string>, common::Error> read_state_text(const std::filesystem::path& path);

// Keeps a copy of a damaged state file as "<name>.corrupt", replacing an earlier copy. A
// failed copy is ignored: the store starts empty either way.
void keep_corrupt_copy(const std::filesystem::path& path);

}  // namespace common::files
