#pragma once
// What makes a large file (a recorded video) the same file wherever it lies: its size, its
// modification time and a SHA-256 of its first and last MiB. Two files of one identity are
// taken as one video, so finished work made from one is kept for the other: a moved or renamed
// video keeps its analysis, and a second promo of an unchanged video reuses the first.
//
//   auto identity = common::files::identity_of(video);          // reads at most 2 MiB
//   if (identity && *identity == stored) ... reuse ...
//
// The hash samples the ends because a video's container headers and index lie there (and its
// first frames); a change of a few bytes in the middle alone is not seen.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "common/error.hpp"

namespace common::files {

// The bytes hashed at each end of the file.
inline constexpr uint64_t kIdentitySampledBytes = uint64_t{1} << 20;

struct FileIdentity {
  uint64_t size = 0;
  int64_t modified_ns = 0;  // since the UNIX epoch
  // SHA-256, 64 lower-case hex digits, of the first kSampledBytes and the last kSampledBytes
  // (the whole file, each byte once, when it is at most twice that long).
  std::string content_sha256;

  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file as it is now (links followed); failed, with the system's error text,
// when it cannot be read. Size and time are the opened file's, so the three parts describe one file.
std::expected<FileIdentity, common::Error> identity_of(const std::filesystem::path& path);

}  // namespace common::files
