#pragma once
// What an installed folder says of itself, for the program's update offer and the update
// helper alike: the version it holds and whether this user may replace it.
//
// An installed folder (<prefix>/bin/app belongs to <prefix>) states its version in
// "share/kestrova/version", one line; an update package carries the same file, under its seal.
// A folder the user cannot replace (its parent folder is not writable, as /opt is for the
// Debian package's /opt/kestrova) is kept current by the system's package manager.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace common::files {

inline constexpr std::string_view kVersionFile = "share/kestrova/version";

// Why a folder the user cannot replace gets no update from the program.
inline constexpr std::string_view kUpdatedByPackageManager =
    "This copy of Kestrova was installed by the system's package manager, so its updates come "
    "through it (for example: sudo apt update && sudo apt upgrade)";

// The version the folder states: the first line of its version file, white space trimmed;
// failed when the file is missing, not a regular file of the folder (a link is not followed),
// or its line is empty or longer than a version can be.
std::expected<std::string, common::Error> stated_version(const std::filesystem::path& folder);

// Whether this user may replace `folder` by renames in its parent folder (which is all the
// update's swap does); the folder itself need not be there.
bool replaceable_by_user(const std::filesystem::path& folder);

}  // namespace common::files
