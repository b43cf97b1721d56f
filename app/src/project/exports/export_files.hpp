#pragma once
// Writing the files of an export into the folder the user chose.
//
// The folder is the user's: whatever stands at an export's name (a link to the source video,
// a hard link to some other file) may be replaced, but is never written through.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace project::exports {

// Creates or replaces `path` with `bytes`: they go to a new temporary file beside it, which
// one rename puts in place, so a link standing at the name is replaced, never followed. On
// failure "Cannot write <path>: <system text>" (failed), with the temporary file removed and
// `path` as it was.
std::expected<void, common::Error> write_file(const std::filesystem::path& path, std::string_view bytes);

// The same for a companion of an export of `source` (its ".txt"): refused with the export's
// own message when `path` names the source (the same path or a link to it).
std::expected<void, common::Error> write_companion(const std::filesystem::path& path, std::string_view bytes,
                                                   const std::filesystem::path& source);

}  // namespace project::exports
