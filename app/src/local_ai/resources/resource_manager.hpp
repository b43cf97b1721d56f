#pragma once
// The resource store: large downloadable files (model weights, runtime packages, the renderer
// base, classifier releases) kept under the data directory's "resource-manager" folder, verified
// by size and SHA-256, downloaded resumably in 2 MiB ranges, installed under a lock that holds
// across threads and processes, and remembered in each resource's "installed.json".
//
//   resource_manager::ResourceStore store(rt);               // once, at start-up
//   auto manager = resource_manager::ResourceManager::create(store, data_dir);
//   auto manifest = manager.resource("whisper-small");
//   auto paths = manager.ensure_files(*manifest, "system", [](const ResourceProgress& p) { ... });
//
// Layout under root, one folder per resource id: "resource.lock" (held with flock while the
// resource changes), "installed.json" (the record, resource_records.hpp), "downloads" (partial
// files "{version}-{artifact}.download", sanitised), and the transient names of installs
// (".install-*", ".invalid-*", ".installed.json.tmp", ".installed.json.previous").
//
// Every change runs inside a resource activity (counted in the runtime's ResourceFlags; refused
// while the application exits or work is paused) and under the resource's lock: an in-process
// mutex per id, then the lock file. Waiters poll both every 25 ms and give up with the exit or
// pause message. Lock order: the registry (briefly), the resource's mutex, its lock file; two
// resources never lock each other.
//
// Errors carry kinds: exiting (kExitingMessage), paused (the pause gate's message), invalid input
// (bad ids and manifests), failed (everything else, with the system's text).
//
// Thread safety: ResourceStore, ResourceManager and the free functions are safe for concurrent
// use. A ResourceSession belongs to the install step it was handed to.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "common/log/log_sink.hpp"
#include "state/modes.hpp"
#include "local_ai/resources/resource_records.hpp"

namespace runtime {
struct Runtime;
}
namespace runtime {
class PauseGate;
}
namespace runtime {
struct ResourceFlags;
}
namespace common::threads {
class JobContext;
}

namespace local_ai::resources {

// The catalog of one data directory, shared by its handles (defined with the store's state).
struct SharedCatalog;

inline constexpr std::string_view kExitingMessage = "Kestrova is exiting; partial resources were retained";

// ---- the store's shared state ----------------------------------------------------------------

// What every handle of the process shares: the pause gate, the exit flag and activity count
// (runtime::Runtime::resources), the catalog of each data directory and the lock registry. Built
// once at start-up (tests build their own) and outlives every handle made from it.
class ResourceStore {
 public:
  // The runtime's store: its pause gate, flags and log. `model_base` is the address the built-in
  // catalogs download models from (model_base_url of what start-up read); the built-in address
  // when not given.
  explicit ResourceStore(::runtime::Runtime& rt, std::string model_base = model_base_url(nullptr));
  // `log` empty: the installed session.
  ResourceStore(::runtime::PauseGate& pause, ::runtime::ResourceFlags& flags,
                std::string model_base = model_base_url(nullptr), common::log::LogSink log = {});
  ~ResourceStore();
  ResourceStore(const ResourceStore&) = delete;
  ResourceStore& operator=(const ResourceStore&) = delete;

  ::runtime::PauseGate& pause() const { return pause_; }
  ::runtime::ResourceFlags& flags() const { return flags_; }
  // Where the store and its installs write their lines.
  const common::log::LogSink& log() const { return log_; }
  const std::string& model_base() const { return model_base_; }

  bool exiting() const;
  bool paused() const;
  // The exit message when exiting, else the pause message when work is paused.
  std::expected<void, common::Error> check_running() const;

  // Internal to the store's files: the catalogs and the lock registry.
  struct Shared;
  Shared& shared() const { return *shared_; }

 private:
  ::runtime::PauseGate& pause_;
  ::runtime::ResourceFlags& flags_;
  const common::log::LogSink log_;
  const std::string model_base_;
  std::unique_ptr<Shared> shared_;
};

// One counted resource activity; uncounted when destroyed.
class ResourceActivity {
 public:
  // Passes the pause gate's admission (given back at once), then refuses with the exit message
  // or the pause message; otherwise counts one live activity.
  static std::expected<ResourceActivity, common::Error> begin(const ResourceStore& store);
  ResourceActivity(ResourceActivity&& other) noexcept;
  ResourceActivity& operator=(ResourceActivity&&) = delete;
  ~ResourceActivity();

 private:
  explicit ResourceActivity(::runtime::ResourceFlags* flags) : flags_(flags) {}
  ::runtime::ResourceFlags* flags_;
};

// ---- progress --------------------------------------------------------------------------------

enum class ResourcePhase : uint8_t {
  kChecking = 0,
  kDownloading = 1,
  kVerifying = 2,
  kRepairing = 3,
  kInstalling = 4,
  kCleaningUp = 5,
  kReady = 6,
};

struct ResourceProgress {
  std::string resource_id;
  std::string version;
  std::string artifact;
  ResourcePhase phase = ResourcePhase::kChecking;
  uint64_t downloaded_bytes = 0;  // earlier artifacts of this install plus the current one
  uint64_t total_bytes = 0;       // as the caller passed it

  bool operator==(const ResourceProgress&) const = default;
};

// Called on the installing thread.
using ProgressCallback = std::function<void(const ResourceProgress&)>;

// ---- HTTP clients of the store ----------------------------------------------------------------

// Settings of the store's HTTP requests: user agent "Kestrova/<version>", the system proxy for
// the proxy mode "system" (exactly) and no proxy otherwise, and the caller's time-outs.
struct DownloadClient {
  std::string user_agent;
  bool system_proxy = false;
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds total_timeout{0};
  // The certificate authorities to trust instead of the system's (tests only).
  std::optional<std::filesystem::path> ca_file;

  // "system proxy" or "direct".
  std::string route_label() const;
};

// The asynchronous client of the downloads (exchanges run on the async runtime through the pause
// gate's run_async) and its route label; the client library's text when it cannot be built.
struct RoutedClient {
  DownloadClient client;
  std::string route;
};
std::expected<RoutedClient, common::Error> download_async_http_client(const state::ProxyMode& proxy_mode,
                                                                      std::chrono::milliseconds connect_timeout,
                                                                      std::chrono::milliseconds total_timeout);

// The blocking client of the store's other transfers (the classifier releases use 10 s and 180 s):
// the same settings and label, or the client library's text.
std::expected<RoutedClient, common::Error> download_http_client(std::string_view proxy_mode,
                                                                std::chrono::milliseconds connect_timeout,
                                                                std::chrono::milliseconds total_timeout);

// One blocking GET of `url` with the client's settings: the status and the whole body, whatever
// the status; the transport's text when no answer came.
struct HttpAnswer {
  long status = 0;
  std::string body;
};
std::expected<HttpAnswer, common::Error> http_get(const DownloadClient& client, const std::string& url);

// One blocking GET that keeps at most `limit` bytes of the body: the status with its reason
// phrase ("404 Not Found"), the declared length when the answer names one, and the body (a
// longer one is not read further, and `over_limit` is set). Redirects keep to https when `url` is https. The
// transport's text when no answer came.
struct LimitedAnswer {
  long status = 0;
  std::string status_text;
  std::optional<uint64_t> declared_length;
  std::string body;
  bool over_limit = false;
};
std::expected<LimitedAnswer, common::Error> http_get_limited(const DownloadClient& client, const std::string& url,
                                                             size_t limit);

// One ranged block: GET `url` with "Range: bytes={first}-{last}" inside a job of the async
// runtime. Returns at most last - first + 1 bytes (fewer when the body ends early). Fails with
// the transport's text, the client's status text for 400 and above, or "{code} {reason} instead
// of a ranged response" for any other status than 206.
std::expected<std::string, common::Error> fetch_range(common::threads::JobContext& ctx, const DownloadClient& client,
                                                      const std::string& url, uint64_t first, uint64_t last);

// ---- files -------------------------------------------------------------------------------------

// Lowercase hex SHA-256 of the file, read 1 MiB at a time inside a resource activity, stopping
// with the exit or pause message between chunks.
std::expected<std::string, common::Error> file_sha256(const ResourceStore& store, const std::filesystem::path& path);
// False when not a regular file or of another length; else whether the digest matches (any case).
std::expected<bool, common::Error> verify_file(const ResourceStore& store, const std::filesystem::path& path,
                                               uint64_t size, std::string_view sha256);
// The file's length, 0 when it cannot be inspected.
uint64_t file_size(const std::filesystem::path& path);

// Reads into the buffer: the count read (0 at the end) or the reader's error.
using ChunkReader = std::function<std::expected<size_t, common::Error>(char* buffer, size_t capacity)>;
// Writes the whole chunk or returns the error.
using ChunkWriter = std::function<std::expected<void, common::Error>(const char* data, size_t size)>;
// Copies 256 KiB at a time, checking exit and pause before every chunk; the bytes copied.
std::expected<uint64_t, common::Error> copy_interruptible(const ResourceStore& store, const ChunkReader& reader,
                                                          const ChunkWriter& writer);

// ---- clean-up ------------------------------------------------------------------------------------

// What may be removed from the direct entries of one folder next to an install.
struct ResourceCleanupPolicy {
  std::filesystem::path root;
  std::vector<std::string> names;     // removed when equal
  std::vector<std::string> prefixes;  // removed when the name starts with one
  std::vector<std::string> suffixes;  // removed when the name ends with one
  bool remove_other_directories = false;

  explicit ResourceCleanupPolicy(std::filesystem::path root_dir) : root(std::move(root_dir)) {}
  ResourceCleanupPolicy remove_name(std::string name) &&;
  ResourceCleanupPolicy remove_prefix(std::string prefix) &&;
  ResourceCleanupPolicy remove_suffix(std::string suffix) &&;
  ResourceCleanupPolicy remove_name(std::string name) const&;
  ResourceCleanupPolicy remove_prefix(std::string prefix) const&;
  ResourceCleanupPolicy remove_suffix(std::string suffix) const&;
};

// Removes the policy's matching entries that are not installed paths of `installation` (of
// resource `id`). Nothing happens without an installation of that id or when the root is not a
// folder; refuses when no active path lies directly in the root.
std::expected<void, common::Error> cleanup_managed_entries(std::string_view id,
                                                           const std::optional<ResourceInstallation>& installation,
                                                           const ResourceCleanupPolicy& policy);

// ---- the session of an install step ----------------------------------------------------------------

class ResourceSession {
 public:
  ResourceSession(const ResourceStore& store, std::filesystem::path resource_dir, ResourceManifest manifest,
                  ProgressCallback progress);

  const std::filesystem::path& resource_dir() const { return resource_dir_; }
  const ResourceManifest& manifest() const { return manifest_; }
  const ResourceStore& store() const { return store_; }

  // downloads/"{version}-{artifact}.download" (sanitised); creates "downloads".
  std::expected<std::filesystem::path, common::Error> download_path(std::string_view artifact_name) const;
  // Moves a partial download of an older layout into place when it is longer than the current
  // one and not longer than the artifact; otherwise deletes it.
  std::expected<void, common::Error> adopt_partial(const ResourceArtifact& artifact,
                                                   const std::filesystem::path& legacy_path) const;
  // Downloads (resuming the partial file) and verifies the artifact; the path of the complete,
  // verified partial file, which the caller moves into place. A peer that is refused (its
  // certificate does not verify, an https address redirects off https) fails at once as
  // invalid input; other failed ranges are tried again up to 12 times in a row.
  std::expected<std::filesystem::path, common::Error> download_artifact(const ResourceArtifact& artifact,
                                                                        std::string_view proxy_mode,
                                                                        uint64_t done_before, uint64_t total) const;
  // Reports progress through the session's callback.
  void emit(const ResourceArtifact& artifact, ResourcePhase phase, uint64_t downloaded, uint64_t total) const;
  // Removes the resource directory's "downloads" folder.
  static std::expected<void, common::Error> cleanup_downloads(const std::filesystem::path& resource_dir);

  // A new ".install-{id}-{uuid}" folder in `parent`.
  std::expected<std::filesystem::path, common::Error> staging_directory(std::string_view id,
                                                                        const std::filesystem::path& parent) const;
  // Moves `staged` to `target`, the old target set aside and deleted afterwards (rolled back when
  // the move fails).
  std::expected<void, common::Error> replace_directory(const std::filesystem::path& staged,
                                                       const std::filesystem::path& target) const;
  // Writes "installed.json" (the install counts as done from here), then applies the policy and
  // removes "downloads"; failures after the record are only logged.
  std::expected<void, common::Error> complete_with_metadata_and_cleanup(
      const std::vector<std::filesystem::path>& installed_paths, const nlohmann::ordered_json& metadata,
      const std::optional<ResourceCleanupPolicy>& policy) const;
  // The same with null metadata.
  std::expected<void, common::Error> complete_with_metadata_and_cleanup(
      const std::vector<std::filesystem::path>& installed_paths,
      const std::optional<ResourceCleanupPolicy>& policy) const;

 private:
  const ResourceStore& store_;
  std::filesystem::path resource_dir_;
  ResourceManifest manifest_;
  ProgressCallback progress_;
};

// ---- the handle ------------------------------------------------------------------------------------

class ResourceManager {
 public:
  // The store of `data_dir` (root: data_dir/"resource-manager"), sharing the data directory's
  // catalog with every other handle of `store`; the built-in catalog on first use. Never fails.
  static ResourceManager create(const ResourceStore& store, const std::filesystem::path& data_dir);

  const std::filesystem::path& root() const { return root_; }
  const ResourceStore& store() const { return store_; }

  // A copy of the catalog's release; "Resource catalog is unavailable: {}" when its lock is poisoned.
  std::expected<ResourceManifest, common::Error> resource(
      std::string_view id, const std::optional<std::string>& version = std::nullopt) const;
  // Adds or refreshes a release and makes it current; the selection of its id.
  std::expected<ResourceManifest, common::Error> register_current(const ResourceManifest& manifest) const;

  // Runs `install_step` once inside an activity and under the resource lock, after the record's
  // recovery; its value or error comes back unchanged.
  template <class T>
  std::expected<T, common::Error> with_resource(
      const ResourceManifest& manifest, ProgressCallback progress,
      std::function<std::expected<T, common::Error>(ResourceSession&)> install_step) const;

  // The record under the resource lock (no activity).
  std::expected<std::optional<ResourceInstallation>, common::Error> installed(std::string_view id) const;
  // Under the lock: deletes "installed.json" when it is still the record installed at `expected`
  // (any record when none is given). The installed files are not touched.
  std::expected<void, common::Error> discard_installation_if_unchanged(std::string_view id,
                                                                       std::optional<u128> expected_installed_at_ms,
                                                                       std::string_view reason) const;
  // Under the lock: cleanup_managed_entries with the current record.
  std::expected<void, common::Error> cleanup_installation(std::string_view id,
                                                          const ResourceCleanupPolicy& policy) const;
  // Bytes already on disk toward the manifest (installed files of the right size, else partial
  // downloads); an estimate for progress, taken without the lock.
  std::expected<uint64_t, common::Error> retained_bytes(const ResourceManifest& manifest) const;

  // Downloads, verifies and installs every artifact that does not verify at its install path;
  // the install paths in artifact order.
  std::expected<std::vector<std::filesystem::path>, common::Error> ensure_files(const ResourceManifest& manifest,
                                                                                std::string_view proxy_mode,
                                                                                ProgressCallback progress) const;
  // The installed paths when the record matches the manifest and no path changed (sizes and
  // modification times only); none otherwise.
  std::expected<std::optional<std::vector<std::filesystem::path>>, common::Error> get_files(
      const ResourceManifest& manifest) const;
  // get_files, else records files already in place that verify by digest.
  std::expected<std::optional<std::vector<std::filesystem::path>>, common::Error> get_or_adopt_files(
      const ResourceManifest& manifest) const;

  // The two-level lock of `id` around `body` (given the resource directory). Used by every
  // locked operation.
  std::expected<void, common::Error> with_resource_id(
      std::string_view id,
      const std::function<std::expected<void, common::Error>(const std::filesystem::path&)>& body) const;

 private:
  ResourceManager(const ResourceStore& store, std::filesystem::path root, std::shared_ptr<SharedCatalog> catalog)
      : store_(store), root_(std::move(root)), catalog_(std::move(catalog)) {}

  std::expected<void, common::Error> with_resource_void(
      const ResourceManifest& manifest, ProgressCallback progress,
      const std::function<std::expected<void, common::Error>(ResourceSession&)>& step) const;

  const ResourceStore& store_;
  std::filesystem::path root_;
  std::shared_ptr<SharedCatalog> catalog_;
};

template <class T>
std::expected<T, common::Error> ResourceManager::with_resource(
    const ResourceManifest& manifest, ProgressCallback progress,
    std::function<std::expected<T, common::Error>(ResourceSession&)> install_step) const {
  std::optional<std::expected<T, common::Error>> outcome;
  auto ran = with_resource_void(manifest, std::move(progress),
                                [&](ResourceSession& session) -> std::expected<void, common::Error> {
                                  outcome.emplace(install_step(session));
                                  return {};
                                });
  if (!ran) return std::unexpected(ran.error());
  return std::move(*outcome);
}

}  // namespace local_ai::resources
