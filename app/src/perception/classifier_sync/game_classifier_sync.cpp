#include "perception/classifier_sync/game_classifier_sync.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "common/json/json_record.hpp"
#include "common/text/text.hpp"
#include "local_ai/resources/resource_manager.hpp"
#include "perception/file_io.hpp"
#include "runtime/http_rules.hpp"
#include "perception/classifier_sync/game_classifier_release.hpp"
#include "perception/classifier_sync/game_config_archive.hpp"

namespace fs = std::filesystem;
using common::Error;
using local_ai::resources::ResourceManager;
using local_ai::resources::ResourceSession;

template <>
struct common::json::RecordDef<perception::classifier_sync::Release> {
  static const RecordDefinition<perception::classifier_sync::Release>& get() {
    using R = perception::classifier_sync::Release;
    constexpr auto Req = Presence::Required;
    static const RecordDefinition<R> def{
        "Release",
        {field("version", &R::version, Req), field("archive", &R::archive, Req), field("sha256", &R::sha256, Req),
         field("size", &R::size, Req)},
        false};
    return def;
  }
};

namespace perception::classifier_sync {

namespace {

constexpr std::string_view kCategory = "game-classifier";
constexpr std::chrono::seconds kConnectTimeout{10};
constexpr std::chrono::seconds kTotalTimeout{180};

std::unexpected<Error> refused_release(std::string message) {
  return std::unexpected(Error::invalid_input(std::move(message)));
}

bool hex_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// https, or http to a loopback host (the tests' release host), read from the parsed URL.
std::expected<void, Error> check_transport(std::string_view url) {
  if (runtime::check_https(url, /*allow_loopback_http=*/true)) return {};
  return refused_release("Game classifier releases need an https:// address: " + std::string(url));
}

fs::path store_root(const fs::path& data_dir) { return data_dir / kStoreFolder; }

local_ai::resources::ResourceManifest resource_of(const Release& release, const std::string& base_url) {
  return local_ai::resources::ResourceManifest::create(
      std::string(kResourceId), release.version,
      {local_ai::resources::ResourceArtifact::downloadable(release.archive, base_url + "/" + release.archive,
                                                           release.sha256, release.size)});
}

std::expected<Release, Error> fetch_release(const std::string& base_url, const std::string& proxy_mode) {
  const std::string url = base_url + "/version.json";
  if (auto transport = check_transport(url); !transport) return std::unexpected(transport.error());
  auto client = local_ai::resources::download_http_client(proxy_mode, kConnectTimeout, kTotalTimeout);
  if (!client) return std::unexpected(client.error());
  auto answer = local_ai::resources::http_get_limited(client->client, url, kReleaseRecordLimit);
  if (!answer) return std::unexpected(answer.error());
  auto body = perception::classifier_sync::read_limited(*answer, kReleaseRecordLimit);
  if (!body) return std::unexpected(body.error());
  return read_release(*body);
}

// Logs each completed tenth of the download once.
class DownloadProgress {
 public:
  explicit DownloadProgress(common::log::LogSink log) : log_(std::move(log)) {}
  void operator()(const local_ai::resources::ResourceProgress& p) {
    if (p.phase != local_ai::resources::ResourcePhase::kDownloading || p.total_bytes == 0) return;
    const unsigned __int128 product = static_cast<unsigned __int128>(p.downloaded_bytes) * 10;
    const uint64_t tenth = static_cast<uint64_t>(product / p.total_bytes);
    if (last_ && *last_ == tenth) return;
    last_ = tenth;
    log_.log_event("info", kCategory,
                   "download progress resource=" + p.resource_id + " version=" + p.version + " artifact=" + p.artifact +
                       " percent=" + std::to_string(std::min<uint64_t>(tenth * 10, 100)));
  }

 private:
  common::log::LogSink log_;
  std::optional<uint64_t> last_;
};

// The install step run under the lock of "game-classifier".
class ReleaseInstall {
 public:
  ReleaseInstall(const SyncServices& services, Release release)
      : services_(services),
        release_(std::move(release)),
        target_(store_root(services.data_dir) / release_.version),
        policy_(cleanup_policy(store_root(services.data_dir))) {}

  std::expected<std::optional<std::string>, Error> step(ResourceSession& session) {
    if (auto running = services_.store->check_running(); !running) return std::unexpected(running.error());
    auto current = already_current(session);
    if (!current) return std::unexpected(current.error());
    if (!*current) {
      auto adopted = adoptable();
      if (!adopted) return std::unexpected(adopted.error());
      current = adopted;
    }
    if (*current) {
      if (auto done = complete(session); !done) return std::unexpected(done.error());
      return std::nullopt;
    }
    return download_and_install(session);
  }

 private:
  std::expected<void, Error> complete(ResourceSession& session) const {
    return session.complete_with_metadata_and_cleanup({target_}, policy_);
  }

  std::expected<bool, Error> already_current(ResourceSession& session) const {
    auto installation = local_ai::resources::read_installation(session.resource_dir() / "installed.json");
    if (!installation) return std::unexpected(installation.error());
    if (!*installation) return false;
    const auto& record = **installation;
    if (record.manifest.version != release_.version || record.manifest.artifacts != session.manifest().artifacts ||
        record.installed_paths.empty() || record.installed_paths.front().lexically_normal() != target_.lexically_normal())
      return false;
    return bool(verify(target_, release_.version));
  }

  // A pointer file of the older scheme naming this release, with a verifying target folder.
  std::expected<bool, Error> adoptable() const {
    std::optional<Release> pointer;
    for (std::string_view name : {"version.json", "version.previous.json"}) {
      auto text = perception::read_file(store_root(services_.data_dir) / name);
      if (!text) continue;
      if (auto record = read_release(*text)) pointer = std::move(*record);
      break;
    }
    if (!pointer || pointer->version != release_.version ||
        common::text::to_lower_ascii(pointer->sha256) != common::text::to_lower_ascii(release_.sha256))
      return false;
    return bool(verify(target_, release_.version));
  }

  std::expected<std::optional<std::string>, Error> download_and_install(ResourceSession& session) {
    const auto& artifact = session.manifest().artifacts.front();
    auto archive = session.download_artifact(artifact, services_.proxy_mode, 0, release_.size);
    if (!archive) return std::unexpected(archive.error());
    auto staging = session.staging_directory(kResourceId, store_root(services_.data_dir));
    if (!staging) return std::unexpected(staging.error());
    auto placed = place(session, *archive, *staging);
    if (!placed) {
      std::error_code ec;
      fs::remove_all(*staging, ec);
      return std::unexpected(placed.error());
    }
    if (auto done = complete(session); !done) return std::unexpected(done.error());
    return release_.version;
  }

  std::expected<void, Error> place(ResourceSession& session, const fs::path& archive, const fs::path& staging) const {
    if (auto extracted = perception::classifier_sync::extract_archive(archive, staging); !extracted) return extracted;
    if (auto valid = verify(staging, release_.version); !valid) return valid;
    std::error_code ec;
    if (!fs::exists(target_, ec)) return session.replace_directory(staging, target_);
    auto existing = verify(target_, release_.version);
    if (!existing) {
      services_.log.log_event(
          "warn", kCategory,
          "replacing invalid cached classifier version=" + release_.version + " error=" + existing.error().message());
      return session.replace_directory(staging, target_);
    }
    auto old_bundle = perception::read_file(target_ / kBundleFile);
    if (!old_bundle) return std::unexpected(old_bundle.error());
    auto new_bundle = perception::read_file(staging / kBundleFile);
    if (!new_bundle) return std::unexpected(new_bundle.error());
    if (*old_bundle != *new_bundle)
      return std::unexpected(Error::failed("Classifier version already exists with different content"));
    fs::remove_all(staging, ec);
    return {};
  }

  const SyncServices& services_;
  Release release_;
  fs::path target_;
  local_ai::resources::ResourceCleanupPolicy policy_;
};

}  // namespace

std::expected<Release, Error> read_release(std::string_view text) {
  auto record = common::json::read_text<Release>(text);
  if (!record) return refused_release(record.error().message);
  const Release& r = *record;
  if (!valid_version_name(r.version) || r.archive != r.version + ".zip" || !hex_digest(r.sha256) || r.size == 0 ||
      r.size > kMaxArchiveBytes)
    return refused_release("Invalid game classifier release");
  return std::move(*record);
}

std::string release_base_url(const char* given) {
  std::string base =
      (given != nullptr && common::json::valid_utf8(given)) ? std::string(given) : std::string(kBuiltInReleaseBase);
  while (base.ends_with('/')) base.pop_back();
  return base;
}

std::expected<std::optional<std::string>, Error> sync_if_needed(const SyncServices& services) {
  auto release = fetch_release(services.base_url, services.proxy_mode);
  if (!release) return std::unexpected(release.error());
  const std::string archive_url = services.base_url + "/" + release->archive;
  if (auto transport = check_transport(archive_url); !transport) return std::unexpected(transport.error());
  std::error_code ec;
  fs::create_directories(store_root(services.data_dir), ec);
  if (ec) return std::unexpected(Error::failed(ec.message()));
  const auto resource = resource_of(*release, services.base_url);
  const ResourceManager manager = ResourceManager::create(*services.store, services.data_dir);
  if (auto registered = manager.register_current(resource); !registered) return std::unexpected(registered.error());
  ReleaseInstall install(services, std::move(*release));
  return manager.with_resource<std::optional<std::string>>(
      resource, DownloadProgress{services.log}, [&](ResourceSession& session) { return install.step(session); });
}

local_ai::resources::ResourceCleanupPolicy cleanup_policy(const fs::path& release_store) {
  return local_ai::resources::ResourceCleanupPolicy(release_store)
      .remove_prefix(".install-")
      .remove_prefix(".invalid-")
      .remove_prefix("staging-")
      .remove_prefix("invalid-")
      .remove_name("version.json")
      .remove_name("version.previous.json")
      .remove_name("version.tmp");
}

std::expected<void, Error> cleanup_inactive(const SyncServices& services) {
  auto policy = cleanup_policy(store_root(services.data_dir));
  policy.remove_other_directories = true;
  return ResourceManager::create(*services.store, services.data_dir).cleanup_installation(kResourceId, policy);
}

void sync_game_classifier(const SyncServices& services) {
  auto outcome = sync_if_needed(services);
  if (!outcome) {
    services.log.write_line("warn", kCategory, "game classifier update skipped error=" + outcome.error().message());
  } else if (!*outcome) {
    services.log.write_line("info", kCategory, "game classifier is current");
  } else {
    services.log.write_line("info", kCategory, "game classifier updated version=" + **outcome);
  }
}

void cleanup_inactive_game_classifiers(const SyncServices& services) {
  if (auto cleaned = cleanup_inactive(services); !cleaned)
    services.log.write_line("warn", kCategory,
                            "failed to clean inactive classifier releases: " + cleaned.error().message());
}

}  // namespace perception::classifier_sync
