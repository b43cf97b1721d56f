#pragma once
// Installed runtimes: preparing (downloading, extracting, verifying, recording) the runtime
// package of a component, reading back what is installed, the status the settings screen
// shows, the lookup the server supervisor starts `whisper-server` / `llama-server` from, and
// the removal of inactive installs at start-up and exit.
//
//   local_ai_runtime_packages::RuntimeServices services{store, data_dir, task_store.get(),
//                                                       fetch_for_app(rt.pause), &installs};
//   auto status = prepare_runtime(services, RuntimeComponent::Llm, "system", nullptr);
//   auto exe = installed_runtime_executable(services, RuntimeComponent::Llm);  // none: not installed
//
// Where things live: the component folder <data>/local-ai-runtimes/<component> holds one folder
// per installed package (named by its install name) and, during an install, a staging folder
// ".install-…"; the resource store's record of "local-ai-runtime-<component>" holds the
// `InstalledRuntime` as its metadata, with the install folder as its one installed path.
//
// A runtime counts as installed only while its server executable still has the SHA-256 that
// was recorded when it was extracted from an archive that matched a signed manifest. Records of
// the older "current.json" layout carry no such proof and are never adopted; the clean-up
// removes them.
//
// Thread safety: every function may be called from any thread. An installation holds the
// component's resource lock for its whole download; `get_local_ai_runtime_status` never waits
// for it (see RuntimeInstallGate).
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "local_ai/resources/resource_manager.hpp"
#include "local_ai/packages/runtime_packages.hpp"
#include "local_ai/user_files/user_files.hpp"

namespace local_ai::packages {

// Which components are being installed right now, so that the status command can answer
// "installing" instead of waiting for the install's lock. An install marks its component
// before it takes the lock and waits until the status reads already in flight have ended, so
// no status read ever waits behind an install of this process. One per program.
class RuntimeInstallGate {
 public:
  class Mark {
   public:
    Mark(RuntimeInstallGate* gate, RuntimeComponent component, bool install)
        : gate_(gate), component_(component), install_(install) {}
    Mark(Mark&& other) noexcept : gate_(other.gate_), component_(other.component_), install_(other.install_) {
      other.gate_ = nullptr;
    }
    Mark& operator=(Mark&&) = delete;
    ~Mark();

   private:
    RuntimeInstallGate* gate_;
    RuntimeComponent component_;
    bool install_;
  };

  // Marks an install of `component`; returns once no status read of it is in flight.
  Mark begin_install(RuntimeComponent component);
  // A status read of `component`, or none while an install of it is marked.
  std::optional<Mark> begin_status_read(RuntimeComponent component);

 private:
  friend class Mark;
  struct Counts {
    int installs = 0;
    int reads = 0;
  };
  Counts& counts(RuntimeComponent component) { return component == RuntimeComponent::Asr ? asr_ : llm_; }
  void end(RuntimeComponent component, bool install);

  std::mutex mutex_;
  std::condition_variable reads_done_;
  Counts asr_;  // guarded by mutex_
  Counts llm_;  // guarded by mutex_
};

// What the runtime package functions work with; built once by start-up (tests build their own).
struct RuntimeServices {
  const local_ai::resources::ResourceStore* store = nullptr;  // required
  std::filesystem::path data_dir;                          // the application data directory
  const state::TaskStore* settings = nullptr;              // `localAiBackend`; none reads as "auto"
  ManifestFetch fetch;                                     // the signing key and transport rule
  RuntimeInstallGate* installs = nullptr;                  // required
  // The runtime base address (runtime_base_url_from the variable at start-up; tests point it at
  // their host).
  std::string runtime_base{kBuiltInRuntimeBaseUrl};
  // The user's own servers chosen in the settings; none: packages only. A chosen server
  // stands in for the component's package everywhere below (status, lookup, preparation).
  const local_ai::user_files::UserFiles* user_files = nullptr;
};

// The slot of the user's own server for a component.
local_ai::user_files::ChosenSlot server_slot(RuntimeComponent component);

// The program's services: the store, settings and runtime are kept alive as long as the
// returned services (the command bodies hold them on pool threads).
std::shared_ptr<RuntimeServices> make_runtime_services(std::shared_ptr<const void> owners,
                                                       const local_ai::resources::ResourceStore& store,
                                                       std::filesystem::path data_dir, const state::TaskStore* settings,
                                                       ManifestFetch fetch);

// The resource description of a package: id "local-ai-runtime-<component>", version the
// install name, one artifact "runtime.zip" at `archive_address`.
local_ai::resources::ResourceManifest runtime_resource_manifest(RuntimeComponent component,
                                                                const RuntimePackage& package,
                                                                const std::string& archive_address);
// Removes ".install-*", "*.download" and "current.json" from the component folder.
local_ai::resources::ResourceCleanupPolicy runtime_transient_cleanup(const std::filesystem::path& component_root);

// The installed runtime of the component from the store's record, or none. A record whose
// metadata does not read, or whose installed path is not its install folder, is discarded.
std::expected<std::optional<InstalledRuntime>, common::Error> read_installed_runtime(const RuntimeServices& services,
                                                                                     RuntimeComponent component);
// <component folder>/<installDir>/<executable>, both checked as safe relative paths.
std::expected<std::filesystem::path, common::Error> executable_from_install(const RuntimeServices& services,
                                                                            RuntimeComponent component,
                                                                            const InstalledRuntime& record);
// Whether the executable is a regular file with the recorded 64-digit SHA-256 (any case).
std::expected<bool, common::Error> runtime_install_verified(const RuntimeServices& services, RuntimeComponent component,
                                                            const InstalledRuntime& record);
std::expected<LocalAiRuntimeStatus, common::Error> status_from_install(const RuntimeServices& services,
                                                                       RuntimeComponent component,
                                                                       const InstalledRuntime& record);

// The body of the command `get_local_ai_runtime_status`: the user's own server when one is chosen
// (installed while it is unchanged, origin "user", backend and version empty), else the
// installed, verified runtime of the current backend, else the not-installed status;
// `installing` set (and nothing read) while an installation of the component runs. Not
// installed in a build that cannot have packages: `packagesUnavailable` says so and names the
// setting to turn to.
std::expected<LocalAiRuntimeStatus, common::Error> get_local_ai_runtime_status(const RuntimeServices& services,
                                                                               RuntimeComponent component);
// The user's own server when one is chosen (its change refused with a message naming it), else
// the verified server executable of the current backend, none otherwise.
std::expected<std::optional<std::filesystem::path>, common::Error> installed_runtime_executable(
    const RuntimeServices& services, RuntimeComponent component);
// Where the component's server comes from: "user" while the user has chosen a server of their
// own (the lookup above then answers that one or refuses), "package" otherwise.
std::string runtime_origin(const RuntimeServices& services, RuntimeComponent component);
// Removes everything but the active install folder from both component folders; failures are
// logged ("failed to clean inactive <component> runtimes: <reason>"), never returned.
void cleanup_inactive_runtimes(const RuntimeServices& services);

// Makes sure the component's package for the current backend is installed and intact: reuses
// the installed one when it is the same build and verifies, otherwise downloads (resuming),
// verifies, extracts, hashes and records it. Blocks for the whole install. With the user's own
// server chosen nothing is downloaded: its status is answered (or why it cannot be used). A
// build without the signing key refuses at once: "This build has no Local AI runtime signing
// key; runtime packages are refused; choose your speech server in Settings" (or "your
// language-model server").
std::expected<LocalAiRuntimeStatus, common::Error> prepare_runtime(const RuntimeServices& services,
                                                                   RuntimeComponent component,
                                                                   std::string_view proxy_mode,
                                                                   local_ai::resources::ProgressCallback progress);

}  // namespace local_ai::packages
