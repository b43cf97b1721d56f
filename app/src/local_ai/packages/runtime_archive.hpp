#pragma once
// Extraction of a downloaded runtime package (a ZIP archive) into a staging folder, with the
// limits that keep a hostile archive inside it: at most 4,096 entries, at most 5 GiB declared
// in total, names that stay below the folder, and only plain files and folders.
//
// Every entry is checked before the first byte is written, so a refused archive leaves the
// target as it was. Entries are then copied through the resource store's interruptible copy
// (256 KiB at a time), so a pause or the program's exit stops a long extraction promptly.
//
//   auto done = extract_archive(zip_path, staging, store);
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "local_ai/resources/safe_zip.hpp"

namespace local_ai::packages {

struct ArchiveLimits {
  uint64_t max_entries = 4096;
  uint64_t max_total_bytes = 5368709120ULL;  // 5 GiB, the sum of the files' declared sizes
};

// One entry as the checks accepted it, with the permission bits it carries.
using ArchiveEntry = local_ai::resources::Entry;

// An entry name read as a path below the target: refused when it holds a NUL, is absolute,
// starts with a drive ("C:") or climbs above the top through ".." ("a/../b" stays inside and is
// "b"). Backslashes separate elements as slashes do. Empty for a name that is the top itself.
// Refusal: "Unsafe runtime ZIP entry: " + the stored name.
std::expected<std::filesystem::path, common::Error> enclosed_name(std::string_view stored_name);

// The checks of every entry of an archive held in memory (count, names, kinds, sizes), without
// writing anything; for the fuzz target and for tests. Errors as extract_archive's.
std::expected<std::vector<ArchiveEntry>, common::Error> check_archive_bytes(std::string_view bytes,
                                                                            const ArchiveLimits& limits = {});

// Extracts `archive` into the folder `target` (created when missing). Errors: the system's or
// the ZIP reader's text, "Local AI runtime archive contains too many entries", "Unsafe runtime
// ZIP entry: " + name (also for links, devices and other special entries), "Extracted runtime
// size overflow", "Extracted Local AI runtime exceeds the allowed size" (also for an entry
// whose data runs past its declared size), or the store's exit or pause message.
std::expected<void, common::Error> extract_archive(const std::filesystem::path& archive,
                                                   const std::filesystem::path& target,
                                                   const local_ai::resources::ResourceStore& store,
                                                   const ArchiveLimits& limits = {});

}  // namespace local_ai::packages
