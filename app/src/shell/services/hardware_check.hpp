#pragma once
// The hardware check the UI runs and records, and the machine's hardware identity: the
// SHA-256 digest of the identity text the media core library reports, computed at most
// once per cache (the program keeps one) unless a refresh is asked for.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "common/log/log_sink.hpp"
#include "common/threads/poison.hpp"

namespace common::threads {
class Executor;
}

namespace shell::services {

// The digest, once computed. Never written to disk.
struct IdentityCache {
  common::threads::Mutex<std::optional<std::string>> digest;
  // Where a computed identity is noted (never the identity itself); empty: the installed session.
  common::log::LogSink log;
};

using Probe = std::function<std::expected<std::string, common::Error>()>;

// 64 lower-case hexadecimal characters of the SHA-256 of `text`.
std::string digest(std::string_view text);

// The command `get_hardware_identity`: runs the lookup as a job of `executor` and waits for it.
std::expected<std::string, common::Error> get_hardware_identity(common::threads::Executor& executor,
                                                                IdentityCache& cache, std::optional<bool> refresh);
// The same with another probe in place of the media core library's (for tests).
std::expected<std::string, common::Error> get_hardware_identity(common::threads::Executor& executor,
                                                                IdentityCache& cache, std::optional<bool> refresh,
                                                                Probe probe);

// An identity as stored: exactly 64 characters of 0-9, a-f, A-F.
bool is_stored_identity(std::string_view text);

// The three values a recorded check leaves in the desktop preferences.
template <class Profile>
struct CheckOutcome {
  uint32_t version = 0;
  std::optional<Profile> profile;
  std::optional<std::string> identity;
};

// What `complete_hardware_check` stores for the UI's arguments: a version of 0 discards
// the profile, an identity of the wrong form is dropped, and without a profile neither
// identity nor version is kept.
template <class Profile>
CheckOutcome<Profile> outcome_of(uint32_t version, std::optional<Profile> profile,
                                 std::optional<std::string> identity) {
  CheckOutcome<Profile> out;
  if (version != 0) out.profile = std::move(profile);
  if (identity && is_stored_identity(*identity)) out.identity = std::move(identity);
  if (!out.profile) {
    out.identity.reset();
    out.version = 0;
  } else {
    out.version = version;
  }
  return out;
}

// Records a check in the desktop preferences behind `current`: the new values are saved
// with `save` while the lock is held, and only a saved record replaces the one in memory.
// `Behavior` has the fields hardwareCheckCompletedVersion, hardwareProfile and
// hardwareIdentity; `save` takes the new record and returns std::expected<void, common::Error>.
template <class Behavior, class Profile, class Save>
std::expected<Behavior, common::Error> complete_hardware_check(common::threads::Mutex<Behavior>& current,
                                                               uint32_t version, std::optional<Profile> profile,
                                                               std::optional<std::string> identity, Save&& save) {
  auto guard = current.lock();
  if (!guard) return std::unexpected(common::Error::failed("poisoned lock: another task failed inside"));
  Behavior next = **guard;
  auto outcome = outcome_of(version, std::move(profile), std::move(identity));
  next.hardwareProfile = std::move(outcome.profile);
  next.hardwareIdentity = std::move(outcome.identity);
  next.hardwareCheckCompletedVersion = outcome.version;
  auto saved = save(next);
  if (!saved) return std::unexpected(saved.error());
  **guard = next;
  return next;
}

}  // namespace shell::services
