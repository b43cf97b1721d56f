#pragma once
// Where the operating system keeps a user's files. The rest of the program asks these
// functions and never builds such paths itself.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace paths {

// The per-user application data folder: $XDG_DATA_HOME, else ~/.local/share.
// None when neither $XDG_DATA_HOME (absolute) nor $HOME is usable.
std::optional<std::filesystem::path> user_data_dir();

// The folder of the program's state: the user's data folder joined with the name given in
// KESTROVA_APP_DATA_DIR_NAME (sanitised; ignored when unusable) or "Kestrova". Touches no disk.
// Failed when the user's data folder cannot be found or its path is not UTF-8.
std::expected<std::filesystem::path, error::Error> app_data_dir();
// Keeps ASCII letters, digits, space, "-", "." and "_", then trims spaces at both ends.
std::string sanitize_app_data_dir_name(std::string_view name);

// The user's videos folder: XDG_VIDEOS_DIR of ~/.config/user-dirs.dirs (or
// $XDG_CONFIG_HOME/user-dirs.dirs), else ~/Videos when it exists. None otherwise.
std::optional<std::filesystem::path> user_videos_dir();

// The temporary folder the program uses in place of the shared system one:
// "$TMPDIR/Kestrova-<uid>" (or /tmp), created with mode 0700 and checked to be a real
// folder owned by this user, so no other user can plant files in it (failed otherwise).
std::expected<std::filesystem::path, error::Error> temp_dir();

// The folder of bundled resources: <prefix>/share/kestrova beside the installed bin/,
// else the build tree's resource folder, else $KESTROVA_RESOURCE_DIR when set.
std::filesystem::path resource_dir();

// Whether `name` can stand as exactly one component of a path: not empty, not "." or "..",
// no "/" and no NUL byte, at most 255 bytes (the longest file name), valid UTF-8. Names that
// come from outside (ids sent by the page or read from files) are checked with it before they
// are joined into a path, so that none can point outside the folder it is joined to.
bool is_single_component(std::string_view name);

// The folder of the running executable.
std::filesystem::path executable_dir();

}  // namespace paths
