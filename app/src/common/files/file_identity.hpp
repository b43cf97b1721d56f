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

#include <nlohmann/json_fwd.hpp>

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

// ---- the recording an analysis was made from --------------------------------------------------
// An analysis records the identity of its source in its work folder, in the file below (written
// with its input contract and kept when a finished analysis is cleaned up), so that its
// highlights are only ever cut from that recording: a promo, a render or a relink compares the
// recording before it uses the analysis.
//
//   auto now = common::files::identity_of(video);
//   if (now && common::files::analysed_recording(work_dir, *now) == RecordingMatch::kOther) ...
//
// The record is {"content_sha256", "modified_ms", "size"}, the "source" of the input contract
// (whose copy in "local-pipeline-input.json" serves an unfinished analysis of an older build);
// times are compared in whole milliseconds, as recorded.
inline constexpr const char* kAnalysedSourceFile = "analysed-source.json";

enum class RecordingMatch {
  kSame,     // the analysis was made from this recording
  kOther,    // from another one (another size, time or content)
  kUnknown,  // the folder records no recording: no analysis began there
};

nlohmann::json recorded_identity(const FileIdentity& identity);
// Writes the record into `work_dir` (atomically).
std::expected<void, common::Error> record_analysed_recording(const std::filesystem::path& work_dir,
                                                             const FileIdentity& identity);
// Whether the analysis in `work_dir` was made from the file whose identity is `now`. A record
// that cannot be read is another recording's: nothing of it is cut from this one.
RecordingMatch analysed_recording(const std::filesystem::path& work_dir, const FileIdentity& now);

}  // namespace common::files
