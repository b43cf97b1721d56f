// The building blocks install steps put their results in place with: staging folders, the
// replacement of an install folder with quarantine and roll-back, the completion that records
// the install and cleans up, the clean-up policies, and the interruptible copy of archive
// entries. All of it runs under the resource lock.
#include <chrono>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json/json_record.hpp"
#include "common/log/logger.hpp"
#include "common/text/utf8.hpp"
#include "common/crypto/uuid.hpp"
#include "local_ai/resources/resource_manager.hpp"
#include "local_ai/resources/resource_store_state.hpp"

namespace local_ai::resources {
namespace fs = std::filesystem;
using common::Error;

namespace {

constexpr size_t kCopyChunk = 256 * 1024;

void warn(const common::log::LogSink& log, std::string message) {
  log.log_event("warn", "resource-manager", std::move(message));
}

u128 now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<u128>(ms);
}

bool matches(const ResourceCleanupPolicy& policy, const std::string& name, bool is_directory) {
  for (const auto& n : policy.names)
    if (name == n) return true;
  for (const auto& p : policy.prefixes)
    if (name.starts_with(p)) return true;
  for (const auto& s : policy.suffixes)
    if (name.ends_with(s)) return true;
  return policy.remove_other_directories && is_directory;
}

}  // namespace

ResourceCleanupPolicy ResourceCleanupPolicy::remove_name(std::string name) && {
  names.push_back(std::move(name));
  return std::move(*this);
}
ResourceCleanupPolicy ResourceCleanupPolicy::remove_prefix(std::string prefix) && {
  prefixes.push_back(std::move(prefix));
  return std::move(*this);
}
ResourceCleanupPolicy ResourceCleanupPolicy::remove_suffix(std::string suffix) && {
  suffixes.push_back(std::move(suffix));
  return std::move(*this);
}
ResourceCleanupPolicy ResourceCleanupPolicy::remove_name(std::string name) const& {
  return ResourceCleanupPolicy(*this).remove_name(std::move(name));
}
ResourceCleanupPolicy ResourceCleanupPolicy::remove_prefix(std::string prefix) const& {
  return ResourceCleanupPolicy(*this).remove_prefix(std::move(prefix));
}
ResourceCleanupPolicy ResourceCleanupPolicy::remove_suffix(std::string suffix) const& {
  return ResourceCleanupPolicy(*this).remove_suffix(std::move(suffix));
}

std::expected<void, Error> cleanup_managed_entries(std::string_view id,
                                                   const std::optional<ResourceInstallation>& installation,
                                                   const ResourceCleanupPolicy& policy) {
  std::error_code ec;
  if (!installation || installation->manifest.id != id || !fs::is_directory(policy.root, ec)) return {};
  const auto& active = installation->installed_paths;
  const fs::path root = policy.root.lexically_normal();
  const bool inside = std::any_of(active.begin(), active.end(), [&](const fs::path& p) {
    return p.lexically_normal().parent_path() == root || p.parent_path() == policy.root;
  });
  if (!active.empty() && !inside)
    return std::unexpected(Error::failed("Refusing to clean resource " + std::string(id) +
                                         ": its active path is outside " + policy.root.string()));
  fs::directory_iterator it(policy.root, ec);
  if (ec) return std::unexpected(Error::failed(ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(Error::failed(ec.message()));
    const fs::path path = it->path();
    const bool is_active = std::any_of(active.begin(), active.end(), [&](const fs::path& p) {
      return p == path || p.lexically_normal() == path.lexically_normal();
    });
    const std::string name = path.filename().native();
    if (is_active || !common::text::is_valid_utf8(name)) continue;
    const auto status = fs::symlink_status(path, ec);
    if (ec) return std::unexpected(Error::failed(ec.message()));
    const bool is_directory = fs::is_directory(status);
    if (!matches(policy, name, is_directory)) continue;
    if (is_directory)
      fs::remove_all(path, ec);
    else
      fs::remove(path, ec);
    if (ec)
      return std::unexpected(Error::failed("Cannot remove managed resource " + path.string() + ": " + ec.message()));
  }
  return {};
}

std::expected<void, Error> move_into_place(const fs::path& incoming, const fs::path& target, const fs::path& quarantine,
                                           const common::log::LogSink& log) {
  std::error_code ec;
  bool quarantined = false;
  if (fs::exists(fs::symlink_status(target, ec))) {
    fs::rename(target, quarantine, ec);
    if (ec)
      return std::unexpected(
          Error::failed("Cannot quarantine invalid resource " + target.string() + ": " + ec.message()));
    quarantined = true;
  }
  fs::rename(incoming, target, ec);
  if (ec) {
    std::error_code ignored;
    if (quarantined) fs::rename(quarantine, target, ignored);
    return std::unexpected(Error::failed("Cannot install resource " + target.string() + ": " + ec.message()));
  }
  if (quarantined) {
    fs::remove_all(quarantine, ec);
    if (ec) warn(log, "failed to delete invalid resource path=" + quarantine.string() + " error=" + ec.message());
  }
  return {};
}

std::expected<fs::path, Error> ResourceSession::staging_directory(std::string_view id, const fs::path& parent) const {
  const fs::path staged = parent / (".install-" + sanitize_component(id) + "-" + common::crypto::uuid_v4());
  std::error_code ec;
  fs::create_directories(staged, ec);
  if (ec) return std::unexpected(Error::failed(ec.message()));
  return staged;
}

std::expected<void, Error> ResourceSession::replace_directory(const fs::path& staged, const fs::path& target) const {
  if (manifest_.artifacts.empty()) return std::unexpected(Error::failed("Resource manifest has no artifacts"));
  const auto& first = manifest_.artifacts.front();
  emit(first, ResourcePhase::kInstalling, 0, first.size_bytes);
  if (!target.has_parent_path())
    return std::unexpected(Error::failed("Resource target has no parent: " + target.string()));
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(Error::failed(ec.message()));
  return move_into_place(staged, target, target.parent_path() / (".invalid-" + common::crypto::uuid_v4()),
                         store_.log());
}

std::expected<void, Error> ResourceSession::complete_with_metadata_and_cleanup(
    const std::vector<fs::path>& installed_paths, const nlohmann::ordered_json& metadata,
    const std::optional<ResourceCleanupPolicy>& policy) const {
  ResourceInstallation record;
  record.manifest = manifest_;
  record.installed_paths = installed_paths;
  record.installed_at_ms = now_ms();
  record.metadata = common::json::dump_compact(metadata);
  for (const auto& path : installed_paths) {
    auto state = installed_path_state(path);
    if (!state) return std::unexpected(state.error());
    record.path_states.push_back(std::move(*state));
  }
  if (auto ok = atomic_write(resource_dir_ / "installed.json", installation_text(record)); !ok) return ok;
  if (policy && !manifest_.artifacts.empty()) {
    const auto& first = manifest_.artifacts.front();
    emit(first, ResourcePhase::kCleaningUp, 0, first.size_bytes);
    if (auto ok = cleanup_managed_entries(manifest_.id, record, *policy); !ok)
      warn(store_.log(), "failed to clean installed resource id=" + manifest_.id + " version=" + manifest_.version +
                             " error=" + ok.error().message());
  }
  if (auto ok = cleanup_downloads(resource_dir_); !ok)
    warn(store_.log(), "failed to clean resource cache id=" + manifest_.id + " version=" + manifest_.version +
                           " error=" + ok.error().message());
  return {};
}

std::expected<void, Error> ResourceSession::complete_with_metadata_and_cleanup(
    const std::vector<fs::path>& installed_paths, const std::optional<ResourceCleanupPolicy>& policy) const {
  return complete_with_metadata_and_cleanup(installed_paths, nlohmann::ordered_json(nullptr), policy);
}

std::expected<uint64_t, Error> copy_interruptible(const ResourceStore& store, const ChunkReader& reader,
                                                  const ChunkWriter& writer) {
  std::vector<char> buffer(kCopyChunk);
  uint64_t copied = 0;
  for (;;) {
    if (auto ok = store.check_running(); !ok) return std::unexpected(ok.error());
    auto got = reader(buffer.data(), buffer.size());
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return copied;
    if (auto ok = writer(buffer.data(), *got); !ok) return std::unexpected(ok.error());
    copied += *got;
  }
}

}  // namespace local_ai::resources
