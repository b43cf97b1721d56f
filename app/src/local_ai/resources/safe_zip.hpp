#pragma once
// Reading a ZIP archive that comes from outside, so that no entry lands outside the folder it
// is unpacked into: every entry is checked (count, name, kind, declared sizes) before the first
// byte is written, and no file is written past its declared size. Each reader of archives
// states its own limits and refusal texts in a Rules record.
//
//   auto entries = safe_zip::check_archive_bytes(bytes, rules);
//   if (auto done = safe_zip::extract_archive(zip, staging, rules, &store); !done) ... delete staging
#include <sys/types.h>

#include <cstdint>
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

namespace local_ai::resources {

// One entry of an archive as the checks accepted it.
struct Entry {
  uint64_t index = 0;
  std::string name;                // as stored (libzip's UTF-8 reading of it)
  std::filesystem::path relative;  // where it goes below the target; empty: skipped
  bool directory = false;
  uint64_t size = 0;           // declared uncompressed size (files)
  std::optional<mode_t> mode;  // permission bits the entry carries, when read and carried
};

// The step of an extraction that the system refused.
enum class Step { kOpenArchive, kCreate, kWrite, kSetPermissions };

// The limits of one reader of archives and the texts of its refusals.
struct Rules {
  std::string_view unsafe_entry;     // followed by the stored name
  bool backslash_separates = false;  // "\" separates as "/" does; a leading "\" or a drive ("C:") is absolute
  std::optional<uint64_t> max_entries;
  std::string_view too_many_entries;
  uint64_t max_total_bytes = 0;  // the sum of the files' declared sizes
  std::string_view size_overflow;
  std::string_view too_large;  // also for an entry whose data runs past its declared size
  // Permission bits read from the entries and applied to the files written; an entry that is
  // neither a plain file nor a folder (a link, a device, a pipe, a socket) is refused as unsafe.
  bool read_modes = false;
  // The text of a refused step on `path`, given the system's or the ZIP reader's text; none:
  // that text alone.
  std::string (*describe)(Step step, const std::filesystem::path& path, const std::string& cause) = nullptr;
};

// The entry name as a path below the target ("a/../b" is "b"); refused (Rules::unsafe_entry +
// the name) for a NUL, an absolute name or a ".." above the top. Empty for the top itself.
std::expected<std::filesystem::path, common::Error> enclosed_name(std::string_view stored_name, const Rules& rules);

// The checks of every entry of an archive held in memory, without writing anything.
std::expected<std::vector<Entry>, common::Error> check_archive_bytes(std::string_view bytes, const Rules& rules);

// Unpacks the archive into `target` (created when missing). With a store, the files are copied
// through its interruptible copy (which stops with its exit or pause message); without, 64 KiB
// at a time. On failure the target keeps what was written; the caller deletes it.
std::expected<void, common::Error> extract_archive(const std::filesystem::path& archive,
                                                   const std::filesystem::path& target, const Rules& rules,
                                                   const local_ai::resources::ResourceStore* store = nullptr);

}  // namespace local_ai::resources
