#pragma once
// The transfers of a game-classifier release: the bounded body of the release host's
// "version.json" answer and the extraction of a release archive (a ZIP) into a staging folder.
//
// An archive entry lands below the destination or not at all: names holding a NUL, absolute
// names and names whose ".." climb above the top are refused, and the declared sizes of all
// files together may not pass 300 MiB. Links, permissions and times stored in the archive are
// not applied: every entry becomes a plain file or a folder. Every entry is checked before the
// first byte is written.
//
//   auto body = game_config_sync::read_limited(answer, 65536);
//   if (auto done = game_config_sync::extract_archive(zip, staging); !done) ... delete staging
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "local_ai/resources/safe_zip.hpp"

namespace local_ai::resources {
struct LimitedAnswer;
}

namespace perception::classifier_sync {

inline constexpr uint64_t kMaxExtractedBytes = 314572800;  // 300 MiB declared in total

// The body of an answer read with resource_manager::http_get_limited(…, limit). Errors:
// "HTTP request failed status={}" ("404 Not Found") for a status outside 200 to 299,
// "HTTP response exceeds {} bytes" for a declared or actual length above `limit`.
std::expected<std::string, common::Error> read_limited(const local_ai::resources::LimitedAnswer& answer, size_t limit);

// One entry of an archive as the checks accepted it (never with permission bits).
using ArchiveEntry = local_ai::resources::Entry;

// The entry name as a path below the destination ("a/../b" is "b"); "unsafe ZIP entry: {name}"
// for a NUL, an absolute name or a ".." above the top. Empty for a name that is the top itself.
std::expected<std::filesystem::path, common::Error> enclosed_name(std::string_view stored_name);

// The checks of every entry of an archive held in memory, without writing anything (the fuzz
// target and tests). Errors as extract_archive's.
std::expected<std::vector<ArchiveEntry>, common::Error> check_archive_bytes(std::string_view bytes,
                                                                            uint64_t max_total = kMaxExtractedBytes);

// Unpacks the archive into `destination` (created when missing). Errors: the system's or the
// ZIP reader's text, "unsafe ZIP entry: {}", "extracted game config size overflow",
// "extracted game config exceeds the allowed size" (also for an entry whose data runs past its
// declared size). On failure the destination keeps what was written; the caller deletes it.
std::expected<void, common::Error> extract_archive(const std::filesystem::path& archive,
                                                   const std::filesystem::path& destination,
                                                   uint64_t max_total = kMaxExtractedBytes);

}  // namespace perception::classifier_sync
