#pragma once
// Start-up, set-up and shut-down of the desktop and promo modes: the shared state objects in
// their fixed order, the application built from the generated context (on a thread with an
// 8 MiB stack), the set-up step, the second-instance hook and the exit sequence that stops
// what the program owns before the process ends.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/files/paths.hpp"
#include "common/log/log_sink.hpp"
#include "desktop/shell.hpp"
#include "shell/promo/headless_promo.hpp"

namespace common::log {
class SessionLog;
}
namespace runtime {
class TaskRuntime;
}
namespace runtime {
struct Runtime;
}
namespace url_import {
struct ImportServices;
}
namespace state {
class TaskStore;
}
namespace state {
class PublishingStore;
}
namespace project {
class PipelineQueue;
}
namespace shell::playback {
class PlaybackServer;
}
namespace shell::services {
struct DesktopBehaviorState;
}
namespace service {
class HttpClients;
}
namespace service {
class Bridge;
}
namespace local_ai::resources {
class ResourceStore;
}
namespace local_ai::packages {
struct RuntimeServices;
}
namespace local_ai::runtime {
class LocalAiRuntime;
class Locator;
}  // namespace local_ai::runtime
namespace local_ai::user_files {
class UserFiles;
}
namespace local_ai::models {
class ModelDownloads;
}
namespace service {
class Telemetry;
class Diagnostics;
class PerformanceSampler;
}  // namespace service
namespace render {
class RenderActivity;
class ClipRenderQueue;
class RodaVezezuRenderStore;
class ClipRenders;
}  // namespace render
namespace smart_clip::llm {
struct LlmRequestServices;
}
namespace project {
struct TaskServices;
}
namespace perception::face_detection {
class FaceDetector;
}

namespace shell::startup {

// The application's shared objects, made by `run` in their fixed order and handed by it to
// what uses them: the command table, the set-up step and the exit sequence.
struct AppObjects {
  std::shared_ptr<runtime::Runtime> rt;  // the pause gate, cancel words, workers, media lock, imports
  // The resource store's catalogs and lock registry; uses rt's pause gate and resource flags.
  std::shared_ptr<local_ai::resources::ResourceStore> resources;
  std::shared_ptr<state::TaskStore> store;
  std::shared_ptr<state::PublishingStore> publishing;
  std::shared_ptr<runtime::TaskRuntime> runtime;
  std::shared_ptr<project::PipelineQueue> queue;
  // The running renders per project and in total; a running render keeps the machine awake.
  std::shared_ptr<render::RenderActivity> renders;
  // The persistent clip render queue (after the pipeline queue, before the promo store), the
  // promo render store, and the clip render commands' worker over them.
  std::shared_ptr<render::ClipRenderQueue> clip_queue;
  std::shared_ptr<render::RodaVezezuRenderStore> promos;
  // Video import: its registry, its transfers and its commands.
  std::shared_ptr<url_import::ImportServices> imports;
  std::shared_ptr<render::ClipRenders> clip_renders;
  // The supervisor of the local language-model and speech servers.
  std::shared_ptr<local_ai::runtime::LocalAiRuntime> local_ai;
  // Where the supervisor's servers, their models and the hardware profile come from (the
  // default supervisor's; also built when a test makes its own supervisor).
  std::shared_ptr<local_ai::runtime::Locator> locator;
  std::shared_ptr<shell::playback::PlaybackServer> playback;
  std::shared_ptr<service::HttpClients> http;                // the service's cached HTTP clients
  std::shared_ptr<service::Bridge> tokens;                   // requests for the page's access token
  std::shared_ptr<service::Telemetry> telemetry;             // usage events and their stage timing
  std::shared_ptr<service::PerformanceSampler> performance;  // shared by the heartbeat and diagnostics
  std::shared_ptr<service::Diagnostics> diagnostics;         // the diagnostics upload and the app session
  // Filled by the set-up step (desktop_behavior::install); none in the promo mode.
  std::shared_ptr<shell::services::DesktopBehaviorState> desktop_behavior;
  // The user's own servers and model files chosen in the settings (checks servers through rt's
  // workers).
  std::shared_ptr<local_ai::user_files::UserFiles> user_files;
  // The runtime packages of the local servers (keeps rt, resources, store and user_files alive).
  std::shared_ptr<local_ai::packages::RuntimeServices> runtime_packages;
  // The local models' download slots, over the resource store and the runtime packages; their
  // events go to the page, their reports to the telemetry sender.
  std::shared_ptr<local_ai::models::ModelDownloads> model_downloads;
  // What the project lifecycle commands work with (over the objects above).
  std::shared_ptr<project::TaskServices> tasks;
  // What every language-model request of clip finding shares: the request numbering, the
  // candidate JPEG cache's write lock and sequence, and the back-off wait through rt's pause
  // gate.
  std::shared_ptr<smart_clip::llm::LlmRequestServices> llm_requests;
  // Face detection for the preview face and the precision step: the face-detection worker
  // under rt's workers on the face model chosen in user_files, looked up at every call (keeps
  // rt and user_files alive); without a chosen model it reports that no model is present.
  std::shared_ptr<const perception::face_detection::FaceDetector> face_detector;
};

struct Options {
  // The session's log, handed to the runtime object, which installs it while it lives;
  // default: none (the runtime installs none, and lines go to the session a test installed).
  std::shared_ptr<common::log::SessionLog> log;
  // The desktop backend for these services; default: GTK when a display is there (and
  // KESTROVA_HEADLESS is not set), else the headless backend. The promo mode is always headless.
  std::function<std::shared_ptr<desktop::Backend>(std::shared_ptr<desktop::Services>)> make_backend;
  // Makes the supervisor of the local AI servers over the runtime object, the data directory
  // and the program's own locator (the runtime packages and the user's own files); default:
  // that locator's servers on their own ports.
  std::function<std::shared_ptr<local_ai::runtime::LocalAiRuntime>(
      std::shared_ptr<runtime::Runtime>, const std::filesystem::path&, std::shared_ptr<local_ai::runtime::Locator>)>
      make_local_ai;
  // Called on the event loop once set-up has run, with the application and its objects
  // (tests drive the application from here).
  std::function<void(const desktop::AppHandle&, const AppObjects&)> on_ready;
  // SIGTERM, SIGINT and SIGHUP ask the application to exit (the program itself; not tests).
  bool handle_signals = false;
  // The program's arguments, its path first (for the single-instance hand-over).
  std::vector<std::string> args;
  // The windows accept a WebDriver session: only with the start switch kAllowAutomation,
  // never in a normal start; said in the log when on.
  bool allow_automation = false;
  // The user's base folders the page's path commands answer with, resolved from the
  // environment where the program starts; default: none (see desktop::BaseFolders).
  desktop::BaseFolders base_folders;
  // The program the face-detection workers run in; default: the running program (tests give
  // the built `app`, since a test program has no worker modes).
  std::function<std::expected<std::filesystem::path, common::Error>()> face_worker_executable;
};

// The start switch that lets WebDriver drive the program's windows (tests of the pages).
inline constexpr std::string_view kAllowAutomation = "--allow-automation";

// Continues the start after the mode selection over the program's folders; returns when the
// event loop ends, with the exit status. Fatal failures print their message on standard error
// and return non-zero.
int run(const common::files::AppPaths& folders, std::optional<shell::promo::HeadlessPromoRequest> promo,
        Options options = {});

// What the set-up step receives.
struct SetupData {
  std::filesystem::path data_dir;
  std::vector<desktop::WindowConfig> windows;  // taken over from the context, in order
  std::optional<shell::promo::HeadlessPromoRequest> promo;
  // The promo's body over the application's objects (run on the promo thread).
  std::function<std::expected<void, common::Error>(const shell::promo::HeadlessPromoRequest&)> run_promo;
  // The state the set-up step fills (none in the promo mode, which installs no tray).
  std::shared_ptr<shell::services::DesktopBehaviorState> desktop_behavior;
  // Inactive runtime installs are removed in set-up (none: nothing to clean).
  std::shared_ptr<local_ai::packages::RuntimeServices> runtime_packages;
  // The store the game-classifier releases are installed through: inactive releases are removed
  // in set-up and a thread checks the release host once (none: neither happens).
  std::shared_ptr<const local_ai::resources::ResourceStore> classifier_store;
  std::string classifier_base_url;  // the release base (game_classifier_sync::release_base_url)
  std::string classifier_proxy_mode = "none";  // the settings' proxy mode at start-up
  common::log::LogSink classifier_log;         // where the releases' lines go (the runtime's sink)
};
// The windows the set-up step creates itself: every configuration with the create flag, in
// order, with the flag cleared there and in `windows` (so the framework creates none of them).
// Configurations without the flag are never created; the promo mode takes (and keeps) none.
std::vector<desktop::WindowConfig> take_over_windows(std::vector<desktop::WindowConfig>& windows, bool promo);

// The set-up step: an error ends the application with its message.
std::expected<void, common::Error> setup_application(const desktop::AppHandle& app, const SetupData& data);

// The exit sequence (once per runtime object, so once per process), in this order: the local AI servers (no new
// start from then on), the workers (refused and stopped), the application's playback server.
void handle_exit_requested(runtime::Runtime& rt, const std::shared_ptr<local_ai::runtime::LocalAiRuntime>& local_ai,
                           const std::shared_ptr<shell::playback::PlaybackServer>& playback);

// A second start of the program reached this instance.
void handle_second_instance(const desktop::AppHandle& app, const std::vector<std::string>& args,
                            const std::string& cwd);
// Brings the window "main" to the front.
void restore_main_window_for_external_activation(const desktop::AppHandle& app);

}  // namespace shell::startup
