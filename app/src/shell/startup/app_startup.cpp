#include "shell/startup/app_startup.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <tuple>

#include "common/files/paths.hpp"
#include <nlohmann/json.hpp>

#include "common/json/json_value.hpp"
#include "common/log/logger.hpp"
#include "desktop/gtk_backend.hpp"
#include "desktop/headless_backend.hpp"
#include "local_ai/models/download_reports.hpp"
#include "local_ai/models/local_ai_models.hpp"
#include "local_ai/runtime/local_ai_runtime.hpp"
#include "local_ai/runtime/local_llm_hardware_probe.hpp"
#include "local_ai/models/model_downloads.hpp"
#include "local_ai/resources/resource_manager.hpp"
#include "local_ai/packages/runtime_install.hpp"
#include "perception/classifier_sync/game_classifier_sync.hpp"
#include "shell/windows/app_context.hpp"
#include "shell/startup/app_main.hpp"
#include "shell/windows/app_windows.hpp"
#include "shell/services/desktop_behavior.hpp"
#include "desktop/gtk_backend.hpp"
#include "desktop/headless_backend.hpp"
#include "shell/services/hardware_check.hpp"
#include "shell/services/idle_sleep_guard.hpp"
#include "shell/commands/import_commands.hpp"
#include "common/log/logger.hpp"
#include "local_ai/runtime/local_ai_runtime.hpp"
#include "project/pipeline_queue.hpp"
#include "project/task_pause_commands.hpp"
#include "project/task_progress.hpp"
#include "project/task_recovery.hpp"
#include "project/task_services.hpp"
#include "render/clip_render_queue.hpp"
#include "render/clip_renders.hpp"
#include "render/promo_render_store.hpp"
#include "render/render_execution.hpp"
#include "render/renderer_runtime.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_pause_session.hpp"
#include "runtime/task_runner.hpp"
#include "runtime/worker_process.hpp"
#include "perception/face_detection/face_model.hpp"
#include "perception/face_detection/face_worker.hpp"
#include "perception/speaker_diarization/speaker_native.hpp"
#include "project/data/covers.hpp"
#include "project/task_pause_commands.hpp"
#include "project/task_services.hpp"
#include "project/data/thumbnails.hpp"
#include "service/access_token_bridge.hpp"
#include "service/diagnostics.hpp"
#include "service/http_client.hpp"
#include "service/performance_sampler.hpp"
#include "service/telemetry.hpp"
#include "shell/windows/app_context.hpp"
#include "shell/startup/app_main.hpp"
#include "shell/windows/app_windows.hpp"
#include "shell/services/desktop_behavior.hpp"
#include "shell/services/hardware_check.hpp"
#include "shell/services/idle_sleep_guard.hpp"
#include "shell/commands/import_commands.hpp"
#include "shell/playback/playback_server.hpp"
#include "shell/commands/render_commands.hpp"
#include "shell/startup/startup_steps.hpp"
#include "shell/startup/task_wiring.hpp"
#include "shell/commands/ui_command_dispatcher.hpp"
#include "shell/commands/ui_command_table.hpp"
#include "smart_clip/llm/llm_context.hpp"
#include "state/publishing_store.hpp"
#include "state/task_store.hpp"

namespace shell::startup {
namespace fs = std::filesystem;
namespace {

// Rendering as the idle-sleep guard sees it: a running render keeps the machine awake.
class RunningRenders final : public shell::services::RenderWork {
 public:
  RunningRenders(std::shared_ptr<const render::RenderActivity> activity, std::shared_ptr<render::ClipRenderQueue> queue)
      : activity_(std::move(activity)), queue_(std::move(queue)) {}
  bool has_work() override { return activity_->total() > 0 || (queue_ && queue_->has_work()); }

 private:
  std::shared_ptr<const render::RenderActivity> activity_;
  std::shared_ptr<render::ClipRenderQueue> queue_;
};

// The runtime packages of the local servers as the model downloads use them.
class PackageRuntimes final : public local_ai::models::RuntimeSetup {
 public:
  explicit PackageRuntimes(std::shared_ptr<local_ai::packages::RuntimeServices> packages)
      : packages_(std::move(packages)) {}
  std::expected<void, common::Error> prepare(std::string_view component, std::string_view proxy_mode,
                                             local_ai::resources::ProgressCallback progress) const override {
    auto which = parse(component);
    if (!which) return std::unexpected(which.error());
    auto prepared = local_ai::packages::prepare_runtime(*packages_, *which, proxy_mode, std::move(progress));
    if (!prepared) return std::unexpected(prepared.error());
    return {};
  }
  std::expected<std::optional<fs::path>, common::Error> installed_executable(
      std::string_view component) const override {
    auto which = parse(component);
    if (!which) return std::unexpected(which.error());
    return local_ai::packages::installed_runtime_executable(*packages_, *which);
  }
  std::optional<common::Error> packages_unavailable(std::string_view) const override {
    return local_ai::packages::packages_unavailable(packages_->fetch);
  }

 private:
  static std::expected<local_ai::packages::RuntimeComponent, common::Error> parse(std::string_view component) {
    if (auto which = local_ai::packages::parse_component(component)) return *which;
    return std::unexpected(
        common::Error::invalid_input("unknown local AI runtime component: " + std::string(component)));
  }
  std::shared_ptr<local_ai::packages::RuntimeServices> packages_;
};

// The shared model downloads with everything they point to: the model files over the
// resource store, the runtime packages and the reports to the telemetry sender.
struct LocalModels {
  LocalModels(std::shared_ptr<const local_ai::resources::ResourceStore> store,
              std::shared_ptr<local_ai::packages::RuntimeServices> packages,
              std::shared_ptr<const state::TaskStore> settings, std::shared_ptr<service::Telemetry> sender,
              std::shared_ptr<const local_ai::user_files::UserFiles> chosen, local_ai::models::EventEmitter emit,
              const fs::path& data_dir)
      : resources(std::move(store)),
        user_files(std::move(chosen)),
        files(*resources, data_dir, user_files.get()),
        runtimes(std::move(packages)),
        // The sender drops the reports while usage analytics are off and sends in the background.
        reports(std::move(settings),
                [sender = std::move(sender)](const state::AppConfig& config, std::string_view event,
                                             const nlohmann::json& properties) {
                  sender->report_client_event_best_effort(config, event, std::nullopt,
                                                          common::json::Value(nlohmann::ordered_json(properties)),
                                                          std::nullopt);
                }),
        downloads({&files, &runtimes, resources.get(), std::move(emit), &reports}) {}
  std::shared_ptr<const local_ai::resources::ResourceStore> resources;
  std::shared_ptr<const local_ai::user_files::UserFiles> user_files;
  local_ai::models::ResourceModelStore files;
  PackageRuntimes runtimes;
  local_ai::models::StoredSettingsSink reports;
  local_ai::models::ModelDownloads downloads;
};

void remove_legacy_preview_files(const fs::path& data_dir) {
  std::error_code ec;
  const fs::path queue = data_dir / "preview-render-queue.json";
  if (fs::is_regular_file(queue, ec)) {
    if (!fs::remove(queue, ec) && ec)
      common::log::write_line("warn", "clip-render", "failed to remove legacy preview queue: " + ec.message());
  }
  const fs::path renders = data_dir / "preview-renders";
  if (fs::is_directory(renders, ec)) {
    fs::remove_all(renders, ec);
    if (ec) common::log::write_line("warn", "clip-render", "failed to remove legacy preview renders: " + ec.message());
  }
}

bool display_available() {
  const char* headless = std::getenv("KESTROVA_HEADLESS");
  if (headless && *headless) return false;
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (wayland && *wayland);
}

// SIGTERM, SIGINT and SIGHUP become an exit request of the application: the handler only
// writes to a pipe, a thread reads it and asks the backend to exit.
int signal_pipe[2] = {-1, -1};
extern "C" void on_exit_signal(int) {
  const char byte = 1;
  [[maybe_unused]] auto n = ::write(signal_pipe[1], &byte, 1);
}

void install_exit_signals(const desktop::AppHandle& app) {
  if (::pipe2(signal_pipe, O_CLOEXEC) != 0) return;
  std::weak_ptr<desktop::Backend> weak = app;
  std::thread([weak] {
    char byte;
    while (::read(signal_pipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    if (auto strong = weak.lock()) strong->exit(0);
  }).detach();
  struct sigaction action {};
  action.sa_handler = on_exit_signal;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &action, nullptr);
}

// The folders the asset scope's "$DATA" and "$APPDATA" stand on, from this process's environment.
shell::windows::ScopeBases scope_bases() {
  shell::windows::ScopeBases bases{.data = common::files::user_data_dir()};
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/')
    bases.config = x;
  else if (const char* h = std::getenv("HOME"); h && *h == '/')
    bases.config = fs::path(h) / ".config";
  return bases;
}

std::shared_ptr<desktop::AssetScope> build_scope(const shell::windows::Configuration& config,
                                                 const common::files::AppPaths& folders, const fs::path& data_dir) {
  std::vector<std::string> patterns;
  const shell::windows::ScopeBases bases = scope_bases();
  for (const auto& pattern : config.asset_scope)
    if (auto resolved = shell::windows::resolve_scope_pattern(pattern, config.identifier, folders, bases))
      patterns.push_back(*resolved);
  return std::make_shared<desktop::AssetScope>(std::move(patterns), std::vector<fs::path>{data_dir},
                                               std::vector<std::string>{"updater", "logs"});
}

int fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

// The desktop services of the context: its assets and their scope, its names and link schemes,
// the program's folders and the user's base folders, and whether a WebDriver session may drive
// the windows (said in the log when it may).
std::shared_ptr<desktop::Services> desktop_services(const shell::windows::AppContext& context,
                                                    const common::files::AppPaths& folders, const fs::path& data_dir,
                                                    desktop::BaseFolders base_folders, bool allow_automation) {
  auto services = std::make_shared<desktop::Services>();
  services->authority = context.authority;
  services->assets = context.assets;
  services->scope = build_scope(context.config, folders, data_dir);
  services->content_security_policy = desktop::content_security_policy(*context.assets);
  services->app_name = context.config.product_name;
  services->app_version = context.config.version;
  services->identifier = context.config.identifier;
  services->window_icon = shell::windows::default_icon_image();
  services->url_schemes = context.config.deep_link_schemes();
  services->base_folders = std::move(base_folders);
  const char* appimage = std::getenv("APPIMAGE");
  services->appimage = appimage != nullptr && *appimage != '\0';
  services->app_paths = folders;
  services->allow_automation = allow_automation;
  if (allow_automation)
    common::log::write_line("warn", "app",
                            "automation allowed: started with " + std::string(kAllowAutomation) +
                                ", a WebDriver session may drive the windows");
  return services;
}

// The backend the options make, else GTK when there is a display, else the headless one.
std::shared_ptr<desktop::Backend> choose_backend(const Options& options,
                                                 const std::shared_ptr<desktop::Services>& services, bool promo) {
  if (options.make_backend) return options.make_backend(services);
  if (!promo && display_available()) return std::make_shared<desktop::GtkBackend>(services);
  // Without a display the program is still one instance per session.
  return std::make_shared<desktop::HeadlessBackend>(
      services,
      promo ? desktop::HeadlessBackend::InstanceScope::Process : desktop::HeadlessBackend::InstanceScope::SessionBus);
}

// The service every setting follows: the built-in one, or, in a start for automation only, a
// loopback address from KESTROVA_AUTOMATION_SERVICE_URL (a window test's stand-in of the
// analysis service). Anything else in the variable is ignored and said so.
std::string service_url_for(bool allow_automation) {
  const char* given = allow_automation ? std::getenv("KESTROVA_AUTOMATION_SERVICE_URL") : nullptr;
  if (!given || !*given) return state::builtin_service_url();
  const std::string_view url(given);
  if (!url.starts_with("http://127.0.0.1:") && !url.starts_with("http://localhost:")) {
    common::log::write_line("warn", "app",
                            "automation: KESTROVA_AUTOMATION_SERVICE_URL is not a loopback address; ignored");
    return state::builtin_service_url();
  }
  common::log::write_line("warn", "app", "automation: the service is " + std::string(url));
  return std::string(url);
}

// The playback server, the service clients, the telemetry and the model downloads, whose events
// go to the page through the application while it exists; the desktop behaviour outside the
// promo mode. Fails when the playback server cannot start.
std::expected<void, std::string> add_service_objects(AppObjects& objects,
                                                     const std::shared_ptr<desktop::Backend>& backend, bool promo) {
  auto playback = shell::playback::PlaybackServer::start({.log = objects.rt->log_sink()});
  if (!playback) return std::unexpected("failed to start local video playback server: " + playback.error().message());
  objects.playback = *playback;
  objects.http = std::make_shared<service::HttpClients>();
  objects.tokens = std::make_shared<service::Bridge>();
  auto telemetry_services = service::Services::defaults(objects.rt->app_paths, objects.rt->log_sink());
  telemetry_services.hardware_profile = [] {
    return std::optional(local_ai::runtime::local_llm_hardware_profile_for_adapter(std::nullopt));
  };
  objects.telemetry = service::Telemetry::create(std::move(telemetry_services));
  auto models = std::make_shared<LocalModels>(
      objects.resources, objects.runtime_packages, objects.store, objects.telemetry, objects.user_files,
      [weak = std::weak_ptr<desktop::Backend>(backend)](const std::string& event,
                                                        const nlohmann::ordered_json& payload) {
        if (auto app = weak.lock()) app->emit(event, payload);
      },
      objects.rt->app_paths.data);
  objects.model_downloads = std::shared_ptr<local_ai::models::ModelDownloads>(models, &models->downloads);
  objects.performance = std::make_shared<service::PerformanceSampler>();
  objects.diagnostics =
      std::make_shared<service::Diagnostics>(objects.telemetry, objects.performance, objects.rt->app_paths.data);
  if (!promo) {
    // A service on the local network is reached once early, so that access to it is settled
    // before the first real request.
    service::probe_local_server_on_startup(objects.store->config());
    objects.desktop_behavior = std::make_shared<shell::services::DesktopBehaviorState>();
    objects.desktop_behavior->imports = std::shared_ptr<const runtime::ActiveImports>(objects.rt, &objects.rt->imports);
    objects.desktop_behavior->log = objects.rt->log_sink();
  }
  return {};
}
}  // namespace

int run(const common::files::AppPaths& folders, std::optional<shell::promo::HeadlessPromoRequest> promo,
        Options options) {
  auto data_dir = folders.data_dir();
  if (!data_dir) return fatal("failed to resolve app data directory: " + data_dir.error().message());

  // The application's context, built on a thread with an 8 MiB stack.
  auto context = shell::windows::create_on_thread(desktop::FrontendAssetTable::embedded());
  if (!context) {
    if (context.error().is_unavailable()) return fatal(context.error().message());
    std::fprintf(stderr, "the generated application context failed during creation: %s\n",
                 context.error().message().c_str());
    return 101;
  }
  auto windows = take_over_windows(context->config.windows, promo.has_value());
  auto services = desktop_services(*context, folders, *data_dir, options.base_folders, options.allow_automation);
  auto backend = choose_backend(options, services, promo.has_value());
  // A later start hands its arguments to the running instance and ends here, before it has
  // touched any state file. The promo mode is no instance of the desktop application.
  if (!promo && backend->claim_single_instance(options.args) == desktop::Backend::InstanceRole::Secondary) return 0;
  // The application menu of the windows (the default bar with the program's own About item).
  auto menu = shell::windows::build_macos_app_menu(shell::windows::default_menu_bar());
  if (!menu) return fatal("error while building Kestrova: " + menu.error().message());
  backend->set_app_menu(std::move(*menu));

  remove_legacy_preview_files(*data_dir);

  // The shared objects, in their fixed order.
  AppObjects objects;
  open_state_objects(objects, folders, options.log, promo.has_value(), service_url_for(options.allow_automation));
  // From here on the desktop layer writes to the runtime's log (before, to the installed session).
  services->log = objects.rt->log_sink();
  // The guard watches the runtime's import count without keeping the runtime alive, and the
  // running renders while `renders` lives.
  auto renders = std::make_shared<RunningRenders>(objects.renders, objects.clip_queue);
  shell::services::start(objects.store, objects.runtime, renders,
                         std::shared_ptr<const runtime::ActiveImports>(objects.rt, &objects.rt->imports),
                         objects.rt->log_sink());
  add_local_ai_objects(objects, *data_dir, options);
  if (auto added = add_service_objects(objects, backend, promo.has_value()); !added) return fatal(added.error());

  std::weak_ptr<desktop::Backend> weak = backend;
  if (!promo) {
    services->on_second_instance = [weak](const std::vector<std::string>& args, const std::string& cwd) {
      if (auto app = weak.lock()) handle_second_instance(app, args, cwd);
    };
  }
  services->on_exit_requested = [rt = objects.rt, local_ai = objects.local_ai, playback = objects.playback](int) {
    handle_exit_requested(*rt, local_ai, playback);
  };

  // One thumbnail generator for the commands and the cover prewarm after each analysis.
  auto thumbnails = std::make_shared<project::data::ThumbnailGenerator>();
  auto pause_hooks = wire_task_services(objects, *data_dir, backend, promo.has_value(), thumbnails);
  SetupData setup = setup_data(objects, *data_dir, std::move(windows), std::move(promo));
  shell::commands::Dispatcher dispatcher(std::shared_ptr<common::threads::Executor>(objects.rt, &objects.rt->executor));
  register_command_table(dispatcher, objects, pause_hooks, thumbnails);
  dispatcher.install(backend);
  if (options.handle_signals) install_exit_signals(backend);

  int code = backend->run([&] {
    if (auto ok = setup_application(backend, setup); !ok) {
      std::fprintf(stderr, "Kestrova set-up failed: %s\n", ok.error().message().c_str());
      backend->exit(1);
      return;
    }
    if (options.on_ready) options.on_ready(backend, objects);
  });
  // The loop may end without an exit request (the last window closed): stop what we own.
  handle_exit_requested(*objects.rt, objects.local_ai, objects.playback);
  if (!setup.promo) local_ai::packages::cleanup_inactive_runtimes(*objects.runtime_packages);
  if (!setup.promo && setup.classifier_store)
    perception::classifier_sync::cleanup_inactive_game_classifiers({setup.classifier_store.get(), setup.data_dir,
                                                                    setup.classifier_base_url,
                                                                    setup.classifier_proxy_mode, setup.classifier_log});
  services->dispatcher = nullptr;
  return code;
}

std::vector<desktop::WindowConfig> take_over_windows(std::vector<desktop::WindowConfig>& windows, bool promo) {
  std::vector<desktop::WindowConfig> taken;
  if (promo) windows.clear();
  for (auto& window : windows) {
    if (!window.create) continue;
    window.create = false;
    taken.push_back(window);
  }
  return taken;
}

namespace {

// Removes inactive classifier releases, then checks the release host once on a thread of its
// own, which keeps the store alive until it ends; a thread that cannot start is said in `log`.
void start_classifier_sync(const SetupData& data, const common::log::LogSink& log) {
  const perception::classifier_sync::SyncServices sync{data.classifier_store.get(), data.data_dir,
                                                       data.classifier_base_url, data.classifier_proxy_mode,
                                                       data.classifier_log};
  perception::classifier_sync::cleanup_inactive_game_classifiers(sync);
  try {
    std::thread([sync, store = data.classifier_store] {
      perception::classifier_sync::sync_game_classifier(sync);
    }).detach();
  } catch (const std::system_error& e) {
    log.write_line("warn", "game-classifier", std::string("game classifier update skipped error=") + e.what());
  }
}

}  // namespace

std::expected<void, common::Error> setup_application(const desktop::AppHandle& app, const SetupData& data) {
  if (data.promo) {
    std::weak_ptr<desktop::Backend> weak = app;
    try {
      std::thread([app, request = *data.promo, body = data.run_promo] {
        auto done =
            body ? body(request) : std::unexpected(common::Error::unavailable("The promo mode is not available"));
        if (!done) std::fprintf(stderr, "Headless promo failed: %s\n", done.error().message().c_str());
        app->exit(done ? 0 : 1);
      }).detach();
    } catch (const std::system_error& e) {
      return std::unexpected(common::Error::unavailable(std::string("failed to spawn thread: ") + e.what()));
    }
    return {};
  }
  const common::log::LogSink& log = app->services().log;
  log.write_line("info", "app", "deep link schemes are registered by the macOS app bundle");
  if (data.runtime_packages) local_ai::packages::cleanup_inactive_runtimes(*data.runtime_packages);
  if (data.classifier_store) start_classifier_sync(data, log);
  // Tray, close-to-tray and the desktop preferences, before the first window exists.
  if (auto installed =
          shell::services::install(app, data.desktop_behavior, data.data_dir, shell::windows::default_icon_image());
      !installed)
    return std::unexpected(installed.error());
  for (const auto& window : data.windows) {
    if (auto created = shell::windows::create(app, window); !created) return std::unexpected(created.error());
  }
  return {};
}

void handle_exit_requested(runtime::Runtime& rt, const std::shared_ptr<local_ai::runtime::LocalAiRuntime>& local_ai,
                           const std::shared_ptr<shell::playback::PlaybackServer>& playback) {
  std::call_once(rt.exit_sequence, [&] {
    // Resource downloads, hashing and lock waits return at their next check, keeping partial files.
    rt.resources.exiting.store(true, std::memory_order_seq_cst);
    if (local_ai) {
      local_ai->exiting.store(true, std::memory_order_release);
      local_ai->stop();
    }
    rt.workers.exiting.store(true);
    (void)rt.workers.terminate_owned(std::nullopt);
    if (playback) playback->stop();
  });
}

void handle_second_instance(const desktop::AppHandle& app, const std::vector<std::string>& args,
                            const std::string& cwd) {
  std::vector<std::string> redacted;
  redacted.reserve(args.size());
  for (const auto& arg : args) redacted.push_back(shell::startup::redact_auth_arg(arg));
  app->services().log.write_line("info", "app",
                                 "secondary app instance routed to primary cwd=" + cwd + " args_count=" +
                                     std::to_string(args.size()) + " args=" + shell::startup::list_notation(redacted));
  restore_main_window_for_external_activation(app);
}

void restore_main_window_for_external_activation(const desktop::AppHandle& app) {
  auto labels = app->window_labels();
  if (std::find(labels.begin(), labels.end(), "main") == labels.end()) {
    app->services().log.write_line("warn", "app", "main window not found for external activation");
    return;
  }
  // Each step is tried even when the one before it failed.
  using Step = desktop::Backend::WindowStep;
  const std::pair<Step, const char*> steps[] = {
      {Step::Unminimize, "failed to unminimize main window phase="},
      {Step::Show, "failed to show main window phase="},
      {Step::Focus, "failed to focus main window phase="},
  };
  for (const auto& [step, message] : steps)
    if (auto done = app->window_step("main", step); !done)
      app->services().log.write_line("warn", "app", std::string(message) + "immediate: " + done.error().message());
}

}  // namespace shell::startup
