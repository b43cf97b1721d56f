#pragma once
// The program's side of an update: it never installs one itself, but hands it to the separate
// program kestrova-update-helper, which downloads, verifies and installs the new version
// while this program exits. The two meet only through files in the "updater" folder of the
// data directory:
//
//   bin/kestrova-update-helper-<version>   our private, verified copy of the helper (0700)
//   update-request-<version>.json          the request we write for the helper
//   update-state.json                      the helper's progress record
//   update.lock                            locked by the helper for as long as it runs
//   installing, relaunch-after-install, restart-requested   markers (regular files)
//
// On Linux an installation is the folder above the program's "bin" folder (<prefix>/bin/app
// belongs to <prefix>); the helper keeps the previous one beside it as "<prefix>.backup".
//
// What the launcher needs of the running program comes in through `Environment`, so tests
// run it against a scratch folder, a stand-in helper and a made-up executable path.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "common/mode.hpp"
#include "common/files/paths.hpp"

namespace service {

inline constexpr std::chrono::seconds kReadyWait{8};

struct WindowBounds {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

// What the launcher learns of the running program.
struct Environment {
  std::filesystem::path data_dir;                     // the application data directory
  std::optional<std::string> helper_path_env;         // KESTROVA_UPDATE_HELPER_PATH
  std::optional<std::filesystem::path> resource_dir;  // bundled resources
  std::optional<std::filesystem::path> executable;    // the running program
  std::optional<WindowBounds> main_window;            // outer bounds of the window "main"
  uint32_t pid = 0;                                   // this process
  std::chrono::milliseconds ready_wait = kReadyWait;  // the readiness wait (tests shorten it)
};

// The environment of this process over its folders (no window bounds: the caller adds them).
// `helper_path` is KESTROVA_UPDATE_HELPER_PATH as start-up read it (none when unset); kept when
// valid UTF-8.
std::expected<Environment, common::Error> process_environment(const common::files::AppPaths& folders,
                                                              const std::optional<std::string>& helper_path);
// The installation this process runs from; none when it runs from none (the build tree).
std::optional<std::filesystem::path> running_installation();

// How the offered update is installed (`updateMode` of the request): when the person chooses
// ("optional"), or before the program goes on ("force").
enum class UpdateKind { Optional, Force, Other };
inline constexpr common::ModeTexts<UpdateKind, 2> kUpdateModeTexts{
    {{UpdateKind::Optional, "optional"}, {UpdateKind::Force, "force"}}};
using UpdateMode = common::Mode<UpdateKind, kUpdateModeTexts>;

// The arguments of start_update_helper.
struct StartRequest {
  UpdateMode updateMode = UpdateKind::Other;  // none given: refused
  std::string environment;
  std::string currentVersion;
  std::string targetVersion;
  std::string downloadUrl;
  std::string sha256;
  std::optional<uint64_t> sizeBytes;
  std::optional<std::string> releaseNotes;
  bool silent = false;
};

// Checks the offered update, refreshes the private helper copy, writes the request file,
// starts the helper and waits until it reports a started state for the target version:
// {"started": true, "statePath": ..., "targetVersion": ...}.
std::expected<nlohmann::ordered_json, common::Error> start_update_helper(const Environment& env,
                                                                         const StartRequest& request);
// The helper's record, corrected when it asked for a restart or died while installing;
// {"state": "idle"} without one.
std::expected<nlohmann::ordered_json, common::Error> get_update_helper_state(const std::filesystem::path& data_dir);
// Once the update is ready: asks the helper to relaunch after installing and calls `exit(0)`.
std::expected<void, common::Error> restart_for_update(const std::filesystem::path& data_dir,
                                                      const std::function<void(int)>& exit);
// Removes the previous installation that the helper kept; true when one was removed.
std::expected<bool, common::Error> cleanup_macos_update_backup(const std::filesystem::path& data_dir,
                                                               const std::filesystem::path& executable);
// At start-up: true when a helper is installing (marker and a live helper), after asking it
// to relaunch the program; start-up must then stop. False whenever that cannot be told.
bool defer_startup_for_active_update(const common::files::AppPaths& folders);

// ---- the steps, for tests --------------------------------------------------------------------

// The text unchanged when it is non-empty ASCII letters, digits, ".", "-" and "_";
// else "Invalid update version".
std::expected<std::string, common::Error> safe_version(std::string_view version);
std::expected<std::string, common::Error> file_sha256(const std::filesystem::path& path);
std::expected<std::filesystem::path, common::Error> resolve_bundled_helper(const Environment& env);
std::expected<void, common::Error> copy_helper_if_changed(const std::filesystem::path& source,
                                                          const std::filesystem::path& destination);
std::expected<std::filesystem::path, common::Error> resolve_install_path(const std::filesystem::path& executable);
// True when another process holds update.lock; the error when the file cannot be opened.
std::expected<bool, common::Error> helper_alive(const std::filesystem::path& updater_dir);

}  // namespace service
