#pragma once
// One update run: from a request file to the new application folder in place.
//
// The installed folder (the request's installPath, for example /opt/kestrova) has two
// siblings during an update: "<folder>.update", the prepared new version, and
// "<folder>.backup", which receives the old one. The swap exchanges the installed folder and
// the prepared one in one atomic step, so a power cut at any moment leaves either the old or
// the new version whole at the install path. A file system without the exchange gets two
// renames instead; a power cut between them leaves the old version whole at "<folder>.backup",
// which the next run puts back before it deletes anything. A run that finds the new version
// already in place (a power cut after the swap) keeps the old one as the backup and swaps no more.
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "request.hpp"
#include "state.hpp"

namespace update_helper {

inline constexpr std::string_view kUserAgent = "Kestrova-Update-Helper/0.1.1";

// The swap's steps, where a test may stop the process (see RunOptions::at_swap_step).
// OldSetAside: the first of the two renames is done (only without the exchange).
enum class SwapStep { BackupRemoved, OldSetAside, Exchanged, BackupKept };

struct RunOptions {
  // The user data directory whose "Kestrova/updater" and "Kestrova Dev/updater" may hold a
  // request (the program's entry reads the system's once, common::files::user_data_dir); none:
  // no request is trusted ("failed to resolve user data directory").
  std::optional<std::filesystem::path> user_data_dir;
  // The signer identity an update must carry (update_helper::identity_of its key).
  std::string trusted_identity;
  // The certificate authorities the download trusts instead of the system's (tests).
  std::optional<std::filesystem::path> ca_file;
  // Held for the whole swap when set (the update window's close waits for it).
  std::mutex* swap_lock = nullptr;
  // Called after each step of the swap (tests kill the process there).
  std::function<void(SwapStep)> at_swap_step;
  // Swaps with the two renames as on a file system without the exchange (tests).
  bool without_exchange = false;
  // Starts the installed program again; default: <install>/bin/app, detached.
  std::function<std::expected<void, common::Error>(const std::filesystem::path& install)> relaunch;
};

// A run's failure. A run refused because another holds the lock must not record it: the
// state file and the markers belong to the run that holds the lock.
struct RunFailure {
  common::Error error;
  bool record = true;
};

// The whole run for the request at `request_path` (the same for a retry).
std::expected<void, RunFailure> run_from_path(const std::filesystem::path& request_path,
                                              update_helper::StateFile& state, const RunOptions& options);
// Writes the "failed" record beside the request; its own failures are ignored. A `last`
// record is the process's final write (the window's cancel).
void record_failure(const std::filesystem::path& request_path, update_helper::StateFile& state, std::string_view error,
                    bool last = false);

// ---- the steps ------------------------------------------------------------------------------

std::expected<void, common::Error> download_package(const update_helper::UpdateRequest& request,
                                                    const std::filesystem::path& package,
                                                    update_helper::StateFile& state, const RunOptions& options);
std::expected<void, common::Error> verify_package(std::string_view sha256, const std::filesystem::path& package);
// What a preparation found: the new folder is ready beside the installation, or the installed
// folder already is the new version (an earlier run was stopped after its swap).
enum class Prepared { BesideInstallation, AlreadyInstalled };
// The versions a prepared folder is held to: the one the request asks for, and the installed
// one as the request names it (the installed folder's own statement wins when it has one).
struct ExpectedVersions {
  std::string target;
  std::string installed;
};
// Takes the new folder out of the package, puts it beside the installation as <folder>.update
// and checks its seal, its assessment, its signer and the version it states under its seal: the
// requested one, and newer than the installed one (a downgrade is refused, and the refused
// folder removed). When the installed folder already is that version and passes the same
// checks, nothing is put beside it, and a folder left at <folder>.update by the stopped swap
// (the old version) becomes the backup.
std::expected<Prepared, common::Error> prepare_and_verify_update(const std::filesystem::path& install,
                                                                 const std::filesystem::path& package,
                                                                 const std::filesystem::path& updater_dir,
                                                                 std::string_view trusted_identity,
                                                                 const ExpectedVersions& versions);
// When the install path is empty after a swap was stopped between its two renames: puts the
// old version back from <folder>.backup, or without one moves a whole, trusted <folder>.update
// into place. Nothing is deleted; an install path that holds a folder is left alone.
std::expected<void, common::Error> recover_interrupted_swap(const std::filesystem::path& install,
                                                            std::string_view trusted_identity);
// Refuses, before anything is deleted, when the install path holds nothing.
std::expected<void, common::Error> install_update(const std::filesystem::path& install, const RunOptions& options);
// Returns once no process `pid` exists.
void wait_for_process_exit(uint32_t pid);
std::expected<void, common::Error> relaunch(const std::filesystem::path& install);

// The sibling "<install>.<suffix>".
std::filesystem::path sibling(const std::filesystem::path& install, std::string_view suffix);

}  // namespace update_helper
