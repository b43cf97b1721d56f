#include "local_ai/packages/runtime_install.hpp"

#include <nlohmann/json.hpp>

#include "common/json/json_record.hpp"
#include "common/json/json_value.hpp"
#include "common/log/logger.hpp"
#include "common/text/text.hpp"
#include "common/text/utf8.hpp"
#include "local_ai/packages/runtime_archive.hpp"
#include "local_ai/packages/runtime_packages_codec.hpp"

namespace fs = std::filesystem;
using common::Error;
using local_ai::resources::ResourceManager;
using local_ai::resources::ResourceSession;

namespace local_ai::packages {

// ---- the install gate -------------------------------------------------------------------------

RuntimeInstallGate::Mark::~Mark() {
  if (gate_ != nullptr) gate_->end(component_, install_);
}

RuntimeInstallGate::Mark RuntimeInstallGate::begin_install(RuntimeComponent component) {
  std::unique_lock<std::mutex> lk(mutex_);
  Counts& c = counts(component);
  ++c.installs;
  reads_done_.wait(lk, [&] { return c.reads == 0; });
  return Mark(this, component, true);
}

std::optional<RuntimeInstallGate::Mark> RuntimeInstallGate::begin_status_read(RuntimeComponent component) {
  std::lock_guard<std::mutex> lk(mutex_);
  Counts& c = counts(component);
  if (c.installs > 0) return std::nullopt;
  ++c.reads;
  return Mark(this, component, false);
}

void RuntimeInstallGate::end(RuntimeComponent component, bool install) {
  std::lock_guard<std::mutex> lk(mutex_);
  Counts& c = counts(component);
  if (install) {
    --c.installs;
  } else if (--c.reads == 0) {
    reads_done_.notify_all();
  }
}

std::shared_ptr<RuntimeServices> make_runtime_services(std::shared_ptr<const void> owners,
                                                       const local_ai::resources::ResourceStore& store,
                                                       fs::path data_dir, const state::TaskStore* settings,
                                                       ManifestFetch fetch) {
  struct Held {
    std::shared_ptr<const void> owners;
    RuntimeInstallGate gate;
    RuntimeServices services;
  };
  auto held = std::make_shared<Held>();
  held->owners = std::move(owners);
  held->services.store = &store;
  held->services.data_dir = std::move(data_dir);
  held->services.settings = settings;
  held->services.fetch = std::move(fetch);
  held->services.installs = &held->gate;
  return std::shared_ptr<RuntimeServices>(held, &held->services);
}

// ---- descriptions -------------------------------------------------------------------------------

local_ai::resources::ResourceManifest runtime_resource_manifest(RuntimeComponent component,
                                                                const RuntimePackage& package,
                                                                const std::string& archive_address) {
  return local_ai::resources::ResourceManifest::create(
      resource_id(component), install_name(package),
      {local_ai::resources::ResourceArtifact::downloadable("runtime.zip", archive_address, package.sha256,
                                                           package.sizeBytes)});
}

local_ai::resources::ResourceCleanupPolicy runtime_transient_cleanup(const fs::path& component_root) {
  return local_ai::resources::ResourceCleanupPolicy(component_root)
      .remove_prefix(".install-")
      .remove_suffix(".download")
      .remove_name("current.json");
}

namespace {

ResourceManager manager_of(const RuntimeServices& services) {
  return ResourceManager::create(*services.store, services.data_dir);
}

nlohmann::ordered_json metadata_of(const InstalledRuntime& record) {
  return common::json::sorted_keys(common::json::write_json(record));
}

bool same_build(const RuntimePackage& a, const RuntimePackage& b) {
  return a.version == b.version && a.backend == b.backend &&
         common::text::to_lower_ascii(a.sha256) == common::text::to_lower_ascii(b.sha256);
}

bool is_current_backend(const RuntimeServices& services, std::string_view backend) {
  std::string candidate = backend_candidates(configured_backend(services.settings)).front();
  return common::text::to_lower_ascii(backend) == candidate;
}

}  // namespace

// ---- the user's own servers ----------------------------------------------------------------------

local_ai::user_files::ChosenSlot server_slot(RuntimeComponent component) {
  return component == RuntimeComponent::Asr ? local_ai::user_files::ChosenSlot::kSpeechServer
                                            : local_ai::user_files::ChosenSlot::kLanguageServer;
}

namespace {

// The chosen server's status; none when the user chose none.
std::optional<LocalAiRuntimeStatus> user_server_status(const RuntimeServices& services, RuntimeComponent component) {
  if (!services.user_files) return std::nullopt;
  const auto chosen = services.user_files->load().at(server_slot(component));
  if (!chosen) return std::nullopt;
  LocalAiRuntimeStatus status = not_installed_status(component);
  status.executablePath = chosen->path;
  status.origin = "user";
  auto verified = services.user_files->verified(server_slot(component));
  status.installed = verified && *verified;
  return status;
}

// Why this build cannot install the component's package, pointing to the user's own server.
std::optional<Error> package_refusal(const RuntimeServices& services, RuntimeComponent component) {
  auto why = packages_unavailable(services.fetch);
  if (!why) return std::nullopt;
  return Error::invalid_input(why->message() + "; " + local_ai::user_files::choose_hint(server_slot(component)));
}

}  // namespace

// ---- installed runtimes -----------------------------------------------------------------------

std::expected<std::optional<InstalledRuntime>, Error> read_installed_runtime(const RuntimeServices& services,
                                                                             RuntimeComponent component) {
  const ResourceManager manager = manager_of(services);
  const std::string id = resource_id(component);
  auto installation = manager.installed(id);
  if (!installation) return std::unexpected(installation.error());
  if (!*installation) return std::nullopt;
  const auto& recorded = **installation;

  auto discard = [&](const std::string& reason) -> std::expected<std::optional<InstalledRuntime>, Error> {
    auto discarded = manager.discard_installation_if_unchanged(id, recorded.installed_at_ms, reason);
    if (!discarded) return std::unexpected(discarded.error());
    return std::nullopt;
  };
  auto record = read_installed_runtime_text(recorded.metadata);
  if (!record) return discard("invalid runtime metadata: " + record.error().message());
  const fs::path install_dir = runtime_component_root(services.data_dir, component) / record->installDir;
  if (recorded.installed_paths.empty() || recorded.installed_paths.front() != install_dir)
    return discard("runtime path does not match its metadata");
  return std::move(*record);
}

std::expected<fs::path, Error> executable_from_install(const RuntimeServices& services, RuntimeComponent component,
                                                       const InstalledRuntime& record) {
  auto install_dir = safe_relative_path(record.installDir);
  if (!install_dir) return std::unexpected(install_dir.error());
  auto executable = safe_relative_path(record.package.executable);
  if (!executable) return std::unexpected(executable.error());
  return runtime_component_root(services.data_dir, component) / *install_dir / *executable;
}

std::expected<bool, Error> runtime_install_verified(const RuntimeServices& services, RuntimeComponent component,
                                                    const InstalledRuntime& record) {
  auto executable = executable_from_install(services, component, record);
  if (!executable) return std::unexpected(executable.error());
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(*executable, ec)) || record.executableSha256.size() != 64) return false;
  auto digest = local_ai::resources::file_sha256(*services.store, *executable);
  if (!digest) return std::unexpected(digest.error());
  return common::text::to_lower_ascii(*digest) == common::text::to_lower_ascii(record.executableSha256);
}

std::expected<LocalAiRuntimeStatus, Error> status_from_install(const RuntimeServices& services,
                                                               RuntimeComponent component,
                                                               const InstalledRuntime& record) {
  auto executable = executable_from_install(services, component, record);
  if (!executable) return std::unexpected(executable.error());
  auto verified = runtime_install_verified(services, component, record);
  if (!verified) return std::unexpected(verified.error());
  LocalAiRuntimeStatus status;
  status.component = component;
  status.installed = *verified;
  status.backend = record.package.backend;
  status.version = record.package.version;
  status.executablePath = common::text::lossy_utf8(executable->native());
  return status;
}

namespace {

std::expected<LocalAiRuntimeStatus, Error> runtime_status(const RuntimeServices& services, RuntimeComponent component) {
  if (auto user = user_server_status(services, component)) return *user;
  auto read = services.installs->begin_status_read(component);
  if (!read) {
    LocalAiRuntimeStatus installing = not_installed_status(component);
    installing.installing = true;
    return installing;
  }
  auto record = read_installed_runtime(services, component);
  if (!record) return std::unexpected(record.error());
  if (!*record) return not_installed_status(component);
  auto status = status_from_install(services, component, **record);
  if (!status) return std::unexpected(status.error());
  if (status->installed && is_current_backend(services, status->backend)) return *status;
  return not_installed_status(component);
}

}  // namespace

std::expected<LocalAiRuntimeStatus, Error> get_local_ai_runtime_status(const RuntimeServices& services,
                                                                       RuntimeComponent component) {
  auto status = runtime_status(services, component);
  if (status && !status->installed && !status->installing)
    if (auto refused = package_refusal(services, component)) status->packagesUnavailable = refused->message();
  return status;
}

std::expected<std::optional<fs::path>, Error> installed_runtime_executable(const RuntimeServices& services,
                                                                           RuntimeComponent component) {
  if (services.user_files) {
    auto user = services.user_files->verified(server_slot(component));
    if (!user || *user) return user;
  }
  auto record = read_installed_runtime(services, component);
  if (!record) return std::unexpected(record.error());
  if (!*record || !is_current_backend(services, (*record)->package.backend)) return std::nullopt;
  auto executable = executable_from_install(services, component, **record);
  if (!executable) return std::unexpected(executable.error());
  auto verified = runtime_install_verified(services, component, **record);
  if (!verified) return std::unexpected(verified.error());
  if (!*verified) return std::nullopt;
  return *executable;
}

std::string runtime_origin(const RuntimeServices& services, RuntimeComponent component) {
  if (services.user_files && services.user_files->load().at(server_slot(component))) return "user";
  return "package";
}

void cleanup_inactive_runtimes(const RuntimeServices& services) {
  for (RuntimeComponent component : kComponents) {
    auto cleaned = [&]() -> std::expected<void, Error> {
      if (auto record = read_installed_runtime(services, component); !record) return std::unexpected(record.error());
      auto policy = runtime_transient_cleanup(runtime_component_root(services.data_dir, component));
      policy.remove_other_directories = true;
      return manager_of(services).cleanup_installation(resource_id(component), policy);
    }();
    if (!cleaned)
      services.store->log().write_line("warn", "local-ai",
                                       "failed to clean inactive " + std::string(component_name(component)) +
                                           " runtimes: " + cleaned.error().message());
  }
}

// ---- installation -------------------------------------------------------------------------------

namespace {

// One preparation: what was chosen before the lock, and the install step run under it.
class RuntimeInstall {
 public:
  RuntimeInstall(const RuntimeServices& services, RuntimeComponent component, std::string_view proxy_mode,
                 std::optional<InstalledRuntime> previous, RuntimePackage package, fs::path root,
                 local_ai::resources::ResourceManifest resource)
      : services_(services),
        component_(component),
        proxy_mode_(proxy_mode),
        previous_(std::move(previous)),
        package_(std::move(package)),
        root_(std::move(root)),
        install_dir_(root_ / install_name(package_)),
        resource_(std::move(resource)),
        policy_(runtime_transient_cleanup(root_)) {}

  std::expected<LocalAiRuntimeStatus, Error> step(ResourceSession& session) {
    if (auto running = services_.store->check_running(); !running) return std::unexpected(running.error());
    if (previous_ && same_build(previous_->package, package_)) {
      auto reused = reuse(session);
      if (!reused) return std::unexpected(reused.error());
      if (*reused) return std::move(**reused);
    }
    const auto& artifact = resource_.artifacts.front();
    if (auto adopted = session.adopt_partial(artifact, root_ / legacy_partial_name()); !adopted)
      return std::unexpected(adopted.error());
    auto archive = session.download_artifact(artifact, proxy_mode_, 0, package_.sizeBytes);
    if (!archive) return std::unexpected(archive.error());
    auto staging = session.staging_directory(resource_.id, root_);
    if (!staging) return std::unexpected(staging.error());
    auto installed = install_staged(session, *archive, *staging);
    if (!installed) {
      std::error_code ec;
      fs::remove_all(*staging, ec);
    }
    return installed;
  }

 private:
  // The installed runtime again when it still verifies; none when it must be installed anew.
  std::expected<std::optional<LocalAiRuntimeStatus>, Error> reuse(ResourceSession& session) {
    auto verified = runtime_install_verified(services_, component_, *previous_);
    if (!verified) return std::unexpected(verified.error());
    if (!*verified) return std::nullopt;
    // The record's own folder: a digest that differs only in letter case names another folder.
    const fs::path previous_dir = root_ / previous_->installDir;
    if (auto done = session.complete_with_metadata_and_cleanup({previous_dir}, metadata_of(*previous_), policy_); !done)
      return std::unexpected(done.error());
    auto status = status_from_install(services_, component_, *previous_);
    if (!status) return std::unexpected(status.error());
    return std::optional<LocalAiRuntimeStatus>(std::move(*status));
  }

  std::string legacy_partial_name() const {
    return name_part(package_.version) + "-" + name_part(package_.backend) + "-" +
           common::text::to_lower_ascii(package_.sha256) + ".zip.download";
  }

  std::expected<LocalAiRuntimeStatus, Error> install_staged(ResourceSession& session, const fs::path& archive,
                                                            const fs::path& staging) {
    if (auto extracted = extract_archive(archive, staging, *services_.store); !extracted)
      return std::unexpected(extracted.error());
    auto executable = safe_relative_path(package_.executable);
    if (!executable) return std::unexpected(executable.error());
    const fs::path staged = staging / *executable;
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(staged, ec)))
      return std::unexpected(Error::invalid_input("Downloaded " + std::string(component_name(component_)) +
                                                  " runtime is missing " + package_.executable));
    auto digest = local_ai::resources::file_sha256(*services_.store, staged);
    if (!digest) return std::unexpected(digest.error());
    if (auto moved = session.replace_directory(staging, install_dir_); !moved) return std::unexpected(moved.error());
    if (install_dir_.filename().empty())
      return std::unexpected(Error::failed("Local AI runtime install directory is invalid"));
    InstalledRuntime record{package_, common::text::lossy_utf8(install_dir_.filename().native()), *digest};
    if (auto done = session.complete_with_metadata_and_cleanup({install_dir_}, metadata_of(record), policy_); !done)
      return std::unexpected(done.error());
    return status_from_install(services_, component_, record);
  }

  const RuntimeServices& services_;
  RuntimeComponent component_;
  std::string proxy_mode_;
  std::optional<InstalledRuntime> previous_;
  RuntimePackage package_;
  fs::path root_;
  fs::path install_dir_;
  local_ai::resources::ResourceManifest resource_;
  local_ai::resources::ResourceCleanupPolicy policy_;
};

}  // namespace

std::expected<LocalAiRuntimeStatus, Error> prepare_runtime(const RuntimeServices& services, RuntimeComponent component,
                                                           std::string_view proxy_mode,
                                                           local_ai::resources::ProgressCallback progress) {
  if (auto user = user_server_status(services, component)) {
    if (user->installed) return *user;
    auto verified = services.user_files->verified(server_slot(component));
    return std::unexpected(verified ? Error::invalid_input("The chosen server changed; " +
                                                           local_ai::user_files::choose_hint(server_slot(component)))
                                    : verified.error());
  }
  if (auto refused = package_refusal(services, component)) return std::unexpected(*refused);
  auto activity = local_ai::resources::ResourceActivity::begin(*services.store);
  if (!activity) return std::unexpected(activity.error());
  auto mark = services.installs->begin_install(component);
  auto previous = read_installed_runtime(services, component);
  if (!previous) return std::unexpected(previous.error());

  const std::string platform_base = platform_base_url(services.runtime_base);
  auto manifest = fetch_manifest(services.fetch, platform_base, proxy_mode);
  if (!manifest) return std::unexpected(manifest.error());
  auto package = select_package(manifest->packages, component, configured_backend(services.settings));
  if (!package) return std::unexpected(package.error());
  if (auto valid = validate_package(*package, services.runtime_base); !valid) return std::unexpected(valid.error());

  const fs::path root = runtime_component_root(services.data_dir, component);
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return std::unexpected(Error::failed("Cannot create " + root.string() + ": " + ec.message()));
  auto address = archive_url(platform_base, package->archive);
  if (!address) return std::unexpected(address.error());
  if (auto transport = check_transport(*address, services.fetch.allow_loopback_http); !transport)
    return std::unexpected(transport.error());

  const ResourceManager manager = manager_of(services);
  auto resource = runtime_resource_manifest(component, *package, *address);
  if (auto registered = manager.register_current(resource); !registered) return std::unexpected(registered.error());
  RuntimeInstall install(services, component, proxy_mode, std::move(*previous), std::move(*package), root, resource);
  return manager.with_resource<LocalAiRuntimeStatus>(resource, std::move(progress),
                                                     [&](ResourceSession& session) { return install.step(session); });
}

}  // namespace local_ai::packages
