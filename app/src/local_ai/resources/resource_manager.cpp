// The store's handle: the catalog of its data directory, the locked queries, and the install
// entry points (with_resource, ensure_files for plain files, get_or_adopt_files).
#include "local_ai/resources/resource_manager.hpp"

#include <nlohmann/json.hpp>

#include "common/log/logger.hpp"
#include "common/text/text.hpp"
#include "common/crypto/uuid.hpp"
#include "local_ai/resources/resource_store_state.hpp"
#include "runtime/task_pause.hpp"

namespace local_ai::resources {
namespace fs = std::filesystem;
using common::Error;

namespace {

Error catalog_unavailable() {
  return Error::failed("Resource catalog is unavailable: " + std::string(::runtime::kPoisonedLock));
}

// The metadata two registrations of one version must agree on (the URL may change).
bool same_release_metadata(const ResourceManifest& a, const ResourceManifest& b) {
  if (a.artifacts.size() != b.artifacts.size()) return false;
  for (size_t i = 0; i < a.artifacts.size(); ++i) {
    const auto& x = a.artifacts[i];
    const auto& y = b.artifacts[i];
    if (x.name != y.name || common::text::to_lower_ascii(x.sha256) != common::text::to_lower_ascii(y.sha256) ||
        x.size_bytes != y.size_bytes || x.install_path != y.install_path)
      return false;
  }
  return true;
}

// Whether `path`'s state now matches the recorded one (directories by the flag only).
bool unchanged(const fs::path& path, const InstalledPathState& recorded) {
  auto now = installed_path_state(path);
  if (!now || now->is_directory != recorded.is_directory) return false;
  return now->is_directory || (now->size_bytes == recorded.size_bytes && now->modified_ns == recorded.modified_ns);
}

// The built-in install step of plain-file resources: verify each artifact at its install path,
// download and move in what does not verify, then record the install.
class PlainFileInstall {
 public:
  PlainFileInstall(ResourceSession& session, std::string_view proxy_mode)
      : session_(session), store_(session.store()), manifest_(session.manifest()), proxy_mode_(proxy_mode) {
    for (const auto& artifact : manifest_.artifacts) total_ += artifact.size_bytes;
  }

  std::expected<std::vector<fs::path>, Error> run() {
    for (const auto& artifact : manifest_.artifacts)
      if (auto ok = install(artifact); !ok) return std::unexpected(ok.error());
    if (auto ok = session_.complete_with_metadata_and_cleanup(paths_, std::nullopt); !ok)
      return std::unexpected(ok.error());
    return paths_;
  }

 private:
  std::expected<void, Error> install(const ResourceArtifact& artifact) {
    if (auto ok = store_.check_running(); !ok) return ok;
    if (!artifact.install_path)
      return std::unexpected(
          Error::failed("Resource " + manifest_.id + " artifact " + artifact.name + " has no install path"));
    const fs::path& target = *artifact.install_path;
    if (auto ok = adopt_legacy_partials(artifact, target); !ok) return ok;
    session_.emit(artifact, ResourcePhase::kChecking, done_, total_);
    auto verified = verify_file(store_, target, artifact.size_bytes, artifact.sha256);
    if (!verified) return std::unexpected(verified.error());
    if (*verified) return ready(artifact, target);
    std::error_code ec;
    const bool existing = fs::exists(fs::symlink_status(target, ec));
    if (existing) session_.emit(artifact, ResourcePhase::kRepairing, done_, total_);
    auto downloaded = session_.download_artifact(artifact, proxy_mode_, done_, total_);
    if (!downloaded) return std::unexpected(downloaded.error());
    if (auto ok = install_downloaded(artifact, *downloaded, target); !ok) return ok;
    auto again = verify_file(store_, target, artifact.size_bytes, artifact.sha256);
    if (!again) return std::unexpected(again.error());
    if (!*again) {
      fs::remove(target, ec);
      return std::unexpected(
          Error::failed("Installed resource " + manifest_.id + " artifact " + artifact.name + " failed verification"));
    }
    return ready(artifact, target);
  }

  std::expected<void, Error> adopt_legacy_partials(const ResourceArtifact& artifact, const fs::path& target) {
    fs::path appended = target;
    appended += ".download";
    fs::path replaced = target;
    replaced.replace_extension("download");
    for (const auto& legacy : {appended, replaced}) {
      if (legacy == target) continue;
      if (auto ok = session_.adopt_partial(artifact, legacy); !ok) return ok;
    }
    return {};
  }

  std::expected<void, Error> install_downloaded(const ResourceArtifact& artifact, const fs::path& downloaded,
                                                const fs::path& target) {
    session_.emit(artifact, ResourcePhase::kInstalling, done_, total_);
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(Error::failed(ec.message()));
    fs::path quarantine = target;
    quarantine.replace_extension("invalid-" + common::crypto::uuid_v4());
    return local_ai::resources::move_into_place(downloaded, target, quarantine, session_.store().log());
  }

  std::expected<void, Error> ready(const ResourceArtifact& artifact, const fs::path& target) {
    done_ += artifact.size_bytes;
    session_.emit(artifact, ResourcePhase::kReady, done_, total_);
    paths_.push_back(target);
    return {};
  }

  ResourceSession& session_;
  const ResourceStore& store_;
  const ResourceManifest& manifest_;
  std::string_view proxy_mode_;
  uint64_t total_ = 0;
  uint64_t done_ = 0;
  std::vector<fs::path> paths_;
};

}  // namespace

ResourceSession::ResourceSession(const ResourceStore& store, fs::path resource_dir, ResourceManifest manifest,
                                 ProgressCallback progress)
    : store_(store),
      resource_dir_(std::move(resource_dir)),
      manifest_(std::move(manifest)),
      progress_(std::move(progress)) {}

ResourceManager ResourceManager::create(const ResourceStore& store, const fs::path& data_dir) {
  std::shared_ptr<SharedCatalog> catalog;
  {
    // A poisoned table still hands out catalogs: the table's own entries are always whole.
    auto table = store.shared().catalogs.lock();
    if (table) {
      auto& slot = (**table)[data_dir.string()];
      if (!slot) slot = std::make_shared<SharedCatalog>(builtin_catalog(data_dir, store.model_base()));
      catalog = slot;
    } else {
      catalog = std::make_shared<SharedCatalog>(builtin_catalog(data_dir, store.model_base()));
    }
  }
  return ResourceManager(store, data_dir / "resource-manager", std::move(catalog));
}

std::expected<ResourceManifest, Error> ResourceManager::resource(std::string_view id,
                                                                 const std::optional<std::string>& version) const {
  auto catalog = catalog_->catalog.lock();
  if (!catalog) return std::unexpected(catalog_unavailable());
  return (*catalog)->select(id, version);
}

std::expected<ResourceManifest, Error> ResourceManager::register_current(const ResourceManifest& manifest) const {
  auto catalog = catalog_->catalog.lock();
  if (!catalog) return std::unexpected(catalog_unavailable());
  if (auto ok = manifest.validate(); !ok) return std::unexpected(ok.error());
  auto& releases = (*catalog)->releases;
  auto existing = std::find_if(releases.begin(), releases.end(), [&](const ResourceManifest& r) {
    return r.id == manifest.id && r.version == manifest.version;
  });
  if (existing != releases.end()) {
    if (!same_release_metadata(*existing, manifest))
      return std::unexpected(Error::failed("Resource " + manifest.id + " version " + manifest.version +
                                           " was registered with conflicting metadata"));
    *existing = manifest;
  } else {
    releases.push_back(manifest);
  }
  (*catalog)->current[manifest.id] = manifest.version;
  return (*catalog)->select(manifest.id);
}

std::expected<void, Error> ResourceManager::with_resource_void(
    const ResourceManifest& manifest, ProgressCallback progress,
    const std::function<std::expected<void, Error>(ResourceSession&)>& step) const {
  auto activity = ResourceActivity::begin(store_);
  if (!activity) return std::unexpected(activity.error());
  if (auto ok = manifest.validate(); !ok) return ok;
  return with_resource_id(manifest.id, [&](const fs::path& dir) -> std::expected<void, Error> {
    if (auto ok = store_.check_running(); !ok) return ok;
    ResourceSession session(store_, dir, manifest, std::move(progress));
    return step(session);
  });
}

std::expected<std::optional<ResourceInstallation>, Error> ResourceManager::installed(std::string_view id) const {
  std::optional<ResourceInstallation> found;
  auto ran = with_resource_id(id, [&](const fs::path& dir) -> std::expected<void, Error> {
    auto record = read_installation(dir / "installed.json", store_.log());
    if (!record) return std::unexpected(record.error());
    found = std::move(*record);
    return {};
  });
  if (!ran) return std::unexpected(ran.error());
  return found;
}

std::expected<void, Error> ResourceManager::discard_installation_if_unchanged(std::string_view id,
                                                                              std::optional<u128> expected,
                                                                              std::string_view reason) const {
  return with_resource_id(id, [&](const fs::path& dir) -> std::expected<void, Error> {
    const fs::path path = dir / "installed.json";
    auto record = read_installation(path, store_.log());
    if (!record) return std::unexpected(record.error());
    if (!*record) return {};
    if (expected && (*record)->installed_at_ms != *expected) return {};
    store_.log().log_event("warn", "resource-manager",
                           "discarding resource installation id=" + std::string(id) + " path=" + path.string() +
                               " reason=" + std::string(reason));
    std::error_code ec;
    if (!fs::remove(path, ec) && ec) return std::unexpected(Error::failed(ec.message()));
    return {};
  });
}

std::expected<void, Error> ResourceManager::cleanup_installation(std::string_view id,
                                                                 const ResourceCleanupPolicy& policy) const {
  return with_resource_id(id, [&](const fs::path& dir) -> std::expected<void, Error> {
    auto record = read_installation(dir / "installed.json", store_.log());
    if (!record) return std::unexpected(record.error());
    return cleanup_managed_entries(id, *record, policy);
  });
}

std::expected<uint64_t, Error> ResourceManager::retained_bytes(const ResourceManifest& manifest) const {
  if (auto ok = manifest.validate(); !ok) return std::unexpected(ok.error());
  uint64_t sum = 0;
  const fs::path downloads = root_ / manifest.id / "downloads";
  for (const auto& artifact : manifest.artifacts) {
    std::error_code ec;
    if (artifact.install_path && fs::is_regular_file(*artifact.install_path, ec) &&
        local_ai::resources::file_size(*artifact.install_path) == artifact.size_bytes) {
      sum += artifact.size_bytes;
      continue;
    }
    const fs::path partial =
        downloads / (sanitize_component(manifest.version) + "-" + sanitize_component(artifact.name) + ".download");
    sum += std::min(local_ai::resources::file_size(partial), artifact.size_bytes);
  }
  return sum;
}

std::expected<std::vector<fs::path>, Error> ResourceManager::ensure_files(const ResourceManifest& manifest,
                                                                          std::string_view proxy_mode,
                                                                          ProgressCallback progress) const {
  return with_resource<std::vector<fs::path>>(manifest, std::move(progress), [proxy_mode](ResourceSession& session) {
    return PlainFileInstall(session, proxy_mode).run();
  });
}

std::expected<std::optional<std::vector<fs::path>>, Error> ResourceManager::get_files(
    const ResourceManifest& manifest) const {
  using Paths = std::optional<std::vector<fs::path>>;
  if (auto ok = manifest.validate(); !ok) return std::unexpected(ok.error());
  auto record = installed(manifest.id);
  if (!record) return std::unexpected(record.error());
  if (!*record) return Paths{};
  const ResourceInstallation& installation = **record;
  if (installation.manifest != manifest) return Paths{};
  const auto& paths = installation.installed_paths;
  const auto& states = installation.path_states;
  if (states.size() != paths.size()) return Paths{};
  for (size_t i = 0; i < paths.size(); ++i) {
    if (states[i].path != utf8_text(paths[i]) || !unchanged(paths[i], states[i])) return Paths{};
  }
  if (paths.size() != manifest.artifacts.size()) return Paths{};
  for (size_t i = 0; i < paths.size(); ++i) {
    const auto& install_path = manifest.artifacts[i].install_path;
    if (!install_path || *install_path != paths[i]) return Paths{};
  }
  return Paths(paths);
}

std::expected<std::optional<std::vector<fs::path>>, Error> ResourceManager::get_or_adopt_files(
    const ResourceManifest& manifest) const {
  using Paths = std::optional<std::vector<fs::path>>;
  auto existing = get_files(manifest);
  if (!existing || *existing) return existing;
  return with_resource<Paths>(manifest, nullptr, [](ResourceSession& session) -> std::expected<Paths, Error> {
    std::vector<fs::path> paths;
    for (const auto& artifact : session.manifest().artifacts) {
      if (!artifact.install_path) return Paths{};
      auto verified = verify_file(session.store(), *artifact.install_path, artifact.size_bytes, artifact.sha256);
      if (!verified) return std::unexpected(verified.error());
      if (!*verified) return Paths{};
      paths.push_back(*artifact.install_path);
    }
    if (auto ok = session.complete_with_metadata_and_cleanup(paths, std::nullopt); !ok)
      return std::unexpected(ok.error());
    return Paths(std::move(paths));
  });
}

}  // namespace local_ai::resources
