#pragma once
// Keeping the local game-classifier release current: once per start of the desktop program a
// thread asks the release host for "version.json", and when it names a release that is not
// the installed one the resource store downloads its archive, which is unpacked into a staging
// folder, verified (game_classifier_release.hpp) and only then moved into place as
// <data>/game-classifier/<version>. Before that thread starts, and at exit, release folders
// that are no longer active are removed.
//
//   game_classifier_sync::SyncServices sync{store, data_dir, game_classifier_sync::release_base_url(given),
//                                           proxy_mode, runtime.log_sink()};
//   game_classifier_sync::cleanup_inactive_game_classifiers(sync);
//   std::thread([sync] { game_classifier_sync::sync_game_classifier(sync); }).detach();
//
// Transport: the release host is reached over https only; plain http only to a loopback host
// (127.0.0.1, localhost, [::1]), which the tests use.
//
// Thread safety: the install step and the clean-up run under the resource store's lock of
// "game-classifier", which also serialises them against game_classifier_sync::active.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/log/log_sink.hpp"

namespace local_ai::resources {
class ResourceStore;
struct ResourceCleanupPolicy;
}  // namespace local_ai::resources

namespace perception::classifier_sync {

inline constexpr size_t kReleaseRecordLimit = 65536;
inline constexpr uint64_t kMaxArchiveBytes = 104857600;  // 100 MiB
// The built-in release base on the release host.
inline constexpr std::string_view kBuiltInReleaseBase = "https://releases.kestrova.app/game_classifier";

// "version.json" of the release host (and the pointer files of the older installation scheme).
struct Release {
  std::string version;
  std::string archive;
  std::string sha256;
  uint64_t size = 0;
};

// The record in `text`: the JSON reader's message ("missing field `size`"), or "Invalid game
// classifier release" when a rule is broken (version name, archive = version + ".zip", a digest
// of 64 hexadecimal characters, size from 1 to 100 MiB).
std::expected<Release, common::Error> read_release(std::string_view text);

// `given` (KESTROVA_GAME_CLASSIFIER_BASE_URL, read once at start-up; null when unset) when valid
// UTF-8 (also when empty), else the built-in base; trailing "/" removed.
std::string release_base_url(const char* given);

// What the synchronisation works with; built at start-up, copied into its thread.
struct SyncServices {
  const local_ai::resources::ResourceStore* store = nullptr;  // required; outlives every call
  std::filesystem::path data_dir;                          // the application data directory
  std::string base_url;                                    // release_base_url(given), or a test host
  std::string proxy_mode = "none";                         // the settings' ("system": the environment's proxies)
  common::log::LogSink log;                                // the runtime's; empty: the installed session
};

// Installs the announced release unless it is already installed: its version when this call
// recorded an installation, none when the installed release was current, else the message.
std::expected<std::optional<std::string>, common::Error> sync_if_needed(const SyncServices& services);

// The release store's leftovers: ".install-", ".invalid-", "staging-", "invalid-" prefixes and
// "version.json", "version.previous.json", "version.tmp"; other folders are kept.
local_ai::resources::ResourceCleanupPolicy cleanup_policy(const std::filesystem::path& release_store);
// The policy's leftovers and every release folder but the installed one, under the lock.
std::expected<void, common::Error> cleanup_inactive(const SyncServices& services);

// The body of the synchronisation thread: one sync_if_needed and one log line in
// "game-classifier" ("game classifier update skipped error=…", "game classifier is current",
// "game classifier updated version=…").
void sync_game_classifier(const SyncServices& services);
// cleanup_inactive, logging a failure ("failed to clean inactive classifier releases: …").
void cleanup_inactive_game_classifiers(const SyncServices& services);

}  // namespace perception::classifier_sync
