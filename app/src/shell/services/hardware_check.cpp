/*
 * Looks up the machine's identity digest in a job of the executor, with one lock guarding the
 * cached value. The public call blocks until that job is joined, and the lookup either copies out
 * the cached digest or probes, hashes and stores a new one. Probe errors come back as values,
 * while an exception thrown in the job surfaces as a join error.
 */
#include "shell/services/hardware_check.hpp"

#include <algorithm>
#include <chrono>

#include "common/threads/async_runtime.hpp"
#include "media/kestrova_ffi.hpp"
#include "common/crypto/sha256.hpp"

namespace shell::services {

std::string digest(std::string_view text) { return common::crypto::sha256_hex(text); }

namespace {

std::expected<std::string, common::Error> lookup(IdentityCache& identity, bool refresh, const Probe& probe) {
  auto cache = identity.digest.lock();
  if (!cache)
    return std::unexpected(common::Error::failed(
        std::string("Hardware identity cache is unavailable: poisoned lock: another task failed inside")));
  // The old digest is dropped before the probe, so a failed refresh leaves the cache empty and the
  // next call probes again.
  if (refresh) {
    (*cache)->reset();
  } else if (**cache) {
    return ***cache;
  }
  // The lock stays held during the probe: calls meanwhile wait and get this digest.
  const auto started = std::chrono::steady_clock::now();
  auto text = probe();
  // Leaving before the store keeps a failed probe out of the cache.
  if (!text) return std::unexpected(text.error());
  std::string value = digest(*text);
  **cache = value;
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  identity.log.write_line("info", "hardware-identity",
                          "lightweight hardware identity captured elapsed_ms=" + std::to_string(elapsed));
  return value;
}

}  // namespace

std::expected<std::string, common::Error> get_hardware_identity(common::threads::Executor& executor,
                                                                IdentityCache& cache, std::optional<bool> refresh,
                                                                Probe probe) {
  // The job is joined before this returns, so the cache outlives it.
  auto job = executor.spawn_blocking(
      [&cache, refresh, probe = std::move(probe)] { return lookup(cache, refresh.value_or(false), probe); });
  auto joined = job.join();
  // Only a job that did not finish gets this prefix; an error returned by the lookup sits inside
  // `*joined` and passes unchanged.
  if (!joined)
    return std::unexpected(common::Error::failed("Hardware identity probe failed: " + joined.error().message));
  return *joined;
}

std::expected<std::string, common::Error> get_hardware_identity(common::threads::Executor& executor,
                                                                IdentityCache& cache, std::optional<bool> refresh) {
  return get_hardware_identity(executor, cache, refresh, []() -> std::expected<std::string, common::Error> {
    auto identity = media::query_hardware_identity();
    if (!identity) return std::unexpected(identity.error());
    return std::move(*identity);
  });
}

bool is_stored_identity(std::string_view text) {
  // `all_of` is true for an empty range, so it is the length test that refuses empty text.
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace shell::services
