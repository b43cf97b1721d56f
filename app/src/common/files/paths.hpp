#pragma once
// Where the operating system keeps a user's files. The rest of the program asks these
// functions and never builds such paths itself.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace common::files {

// The per-user application data folder: $XDG_DATA_HOME, else ~/.local/share.
// None when neither $XDG_DATA_HOME (absolute) nor $HOME is usable.
std::optional<std::filesystem::path> user_data_dir();

// The program's own folders, resolved once where the program starts and handed down to what
// uses them (the runtime holds one; a module takes it, or the folder, from its inputs). No
// other code reads them from the environment.
//
//   const auto folders = common::files::AppPaths::from_environment();   // at the composition root
//   auto state = folders.data_dir();                             // anywhere below it
//   auto scratch = folders.temp_dir();                           // created and checked on use
struct AppPaths {
  // The folder of the program's state: state.json, tasks/, logs/ and the rest. Empty when none
  // could be resolved; `data_error` then says why and every use reports it.
  std::filesystem::path data;
  std::string data_error = "failed to resolve application data directory";
  // The temporary folder the program uses in place of the shared system one:
  // "$TMPDIR/Kestrova-<uid>" ($TMPDIR when absolute, else /tmp), as a path only; `temp_dir()`
  // makes it. Empty in folders that have none (a default AppPaths).
  std::filesystem::path temp;
  // The folder of bundled resources: $KESTROVA_RESOURCE_DIR when absolute, else
  // <prefix>/share/kestrova beside the installed bin/ when it exists, else the build tree's
  // resource folder. Empty in folders that have none (a default AppPaths).
  std::filesystem::path resource;

  // `data`, or the reason there is none (failed).
  std::expected<std::filesystem::path, common::Error> data_dir() const;
  // `temp`, created with mode 0700 when missing and checked to be a real folder (not a link)
  // owned by this user, so no other user can plant files in it; failed otherwise, and when
  // there is no `temp`.
  std::expected<std::filesystem::path, common::Error> temp_dir() const;

  // The folders named by this process's environment: the user's data folder joined with the
  // name given in KESTROVA_APP_DATA_DIR_NAME (sanitised; ignored when unusable) or "Kestrova",
  // the temporary folder of $TMPDIR and the user id, the resource folder. Creates nothing: the
  // disk is only asked whether the installed resource folder exists.
  static AppPaths from_environment();
  // Folders given by hand (a test's, a tool's): the data folder as it stands, the temporary and
  // resource folders as the environment names them (a test moves its temporary folder with
  // $TMPDIR).
  static AppPaths with_data(std::filesystem::path data);
};
// Keeps ASCII letters, digits, space, "-", "." and "_", then trims spaces at both ends.
std::string sanitize_app_data_dir_name(std::string_view name);

// The user's videos folder: XDG_VIDEOS_DIR of ~/.config/user-dirs.dirs (or
// $XDG_CONFIG_HOME/user-dirs.dirs), else ~/Videos when it exists. None otherwise.
std::optional<std::filesystem::path> user_videos_dir();

// Whether `name` can stand as exactly one component of a path: not empty, not "." or "..",
// no "/" and no NUL byte, at most 255 bytes (the longest file name), valid UTF-8. Names that
// come from outside (ids sent by the page or read from files) are checked with it before they
// are joined into a path, so that none can point outside the folder it is joined to.
bool is_single_component(std::string_view name);

// The folder of the running executable.
std::filesystem::path executable_dir();

}  // namespace common::files
