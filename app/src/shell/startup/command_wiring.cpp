/*
 * Connects the objects held in AppObjects to one another through closures, so that task, import,
 * render, pause and thumbnail code can call each other without owning the whole application.
 * wire_task_services comes first: it fills in the render, task and import services and returns the
 * pause hooks. register_command_table then takes those hooks and copies the filled pointers into
 * the command table, so a service assigned later would not reach the commands. setup_data gathers
 * what the setup stage needs, including the promo body when a promo was requested. Optional
 * services are null pointers, and a null one leaves its hooks unset.
 */
#include "shell/startup/startup_steps.hpp"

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
#include "shell/services/hardware_check.hpp"
#include "shell/services/idle_sleep_guard.hpp"
#include "shell/commands/import_commands.hpp"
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
#include "project/data/thumbnails.hpp"
#include "service/access_token_bridge.hpp"
#include "service/diagnostics.hpp"
#include "service/http_client.hpp"
#include "service/performance_sampler.hpp"
#include "service/telemetry.hpp"
#include "shell/playback/playback_server.hpp"
#include "shell/commands/render_commands.hpp"
#include "shell/startup/task_wiring.hpp"
#include "shell/commands/ui_command_dispatcher.hpp"
#include "shell/commands/ui_command_table.hpp"
#include "smart_clip/llm/llm_context.hpp"
#include "state/publishing_store.hpp"
#include "state/task_store.hpp"

namespace shell::startup {
namespace {

// Render telemetry through the service client's sender, with the task's effective settings.
render::RenderEventSender render_event_sender(std::shared_ptr<service::Telemetry> sender,
                                              std::shared_ptr<state::TaskStore> store) {
  // The closure shares ownership of the sender and the store, so it can still report after the
  // caller has dropped its own pointers.
  return [sender = std::move(sender), store = std::move(store)](const state::ClipTask& task, std::string_view event,
                                                                const render::RenderEventProperties& build) {
    // Settings are read again for each event, so a configuration change applies from the next
    // event on. When no effective configuration can be formed for the task, the event is dropped
    // silently and `build` is never called.
    auto effective = project::task_runtime_config(store->config_or_defaults(), task);
    if (!effective) return;
    // `build` receives the same effective settings that the sender uses, so the reported
    // properties and the delivery agree on one configuration.
    sender->report_client_event_best_effort(*effective, event, task.localId, common::json::Value(build(*effective)),
                                            std::nullopt);
  };
}

// The clip render commands' worker over the application's objects; its events go to the page
// while the application exists.
std::shared_ptr<render::ClipRenders> make_clip_renders(const AppObjects& objects, const fs::path& data_dir,
                                                       std::weak_ptr<desktop::Backend> app) {
  // objects.resources is dereferenced here, so it must be set whenever a clip queue exists. The
  // manager sits behind a shared pointer because the resolver closure below outlives this
  // function.
  auto manager = std::make_shared<local_ai::resources::ResourceManager>(
      local_ai::resources::ResourceManager::create(*objects.resources, data_dir));
  render::ClipRenderHost host;
  host.rt = objects.rt;
  host.store = objects.store;
  host.queue = objects.clip_queue;
  host.activity = objects.renders;
  // The proxy mode is read on every call rather than captured, so a changed setting takes effect
  // the next time the renderer is resolved. Everything else is held by value or shared pointer and
  // does not depend on `objects` staying around.
  host.resolve_app = [manager, data_dir, store = objects.store, rt = objects.rt] {
    const std::string proxy = store->config_or_defaults().proxyMode.text();
    return render::resolve_renderer_runtime(*manager, data_dir, rt->app_paths.resource, proxy, rt->environment,
                                            rt->ffmpeg);
  };
  // Only a weak pointer is held: a render that finishes while the application is being torn down
  // finds no backend and its event is discarded, instead of the render keeping the backend alive.
  host.emit = [app](const std::string& event, const nlohmann::ordered_json& payload) {
    if (auto backend = app.lock()) backend->emit(event, payload);
  };
  if (objects.telemetry) host.report = render_event_sender(objects.telemetry, objects.store);
  return render::ClipRenders::create(std::move(host));
}

// Where the installed language-model server is, for the hardware profile command.
std::function<std::expected<std::optional<fs::path>, common::Error>()> llm_runtime_lookup(
    std::shared_ptr<local_ai::packages::RuntimeServices> packages) {
  // The lookup is made on each call and nothing is cached here. The closure shares ownership of
  // the services but dereferences them, so calling it needs a non-null pointer.
  return [packages = std::move(packages)]() {
    return local_ai::packages::installed_runtime_executable(*packages, local_ai::packages::RuntimeComponent::Llm);
  };
}

// The promo mode over the application's objects: its own render activity and local AI servers
// of the shared supervisor, the clip renderer on the shipped render app.
std::function<std::expected<void, common::Error>(const shell::promo::HeadlessPromoRequest&)> promo_body(
    const AppObjects& objects, const fs::path& data_dir) {
  // Captures a full copy of AppObjects, which keeps the shared objects alive for as long as this
  // function object exists, whatever becomes of the caller's copy.
  return [objects, data_dir](const shell::promo::HeadlessPromoRequest& request) -> std::expected<void, common::Error> {
    auto manager = std::make_shared<local_ai::resources::ResourceManager>(
        local_ai::resources::ResourceManager::create(*objects.resources, data_dir));
    // Read once per promo run, so the whole run uses one proxy mode, unlike the clip renders,
    // which read it at every resolve.
    const std::string proxy = objects.store->config_or_defaults().proxyMode.text();
    // The pointers taken with get() carry no ownership; they stay valid during the run because the
    // closure's copy of `objects` holds the owners. Telemetry and local AI may be absent, in which
    // case their entries are null.
    shell::promo::PromoServices services{
        .store = *objects.store,
        .rt = *objects.rt,
        .renders = *objects.renders,
        .data_dir = data_dir,
        .resolve_app =
            [manager, data_dir, proxy, rt = objects.rt] {
              return render::resolve_renderer_runtime(*manager, data_dir, rt->app_paths.resource, proxy,
                                                      rt->environment, rt->ffmpeg);
            },
        .report = objects.telemetry ? render_event_sender(objects.telemetry, objects.store) : nullptr,
        .local_ai = objects.local_ai ? shell::startup::make_run_local_ai(objects.local_ai, objects.store) : nullptr,
        .llm_requests = objects.llm_requests,
        .http = objects.http.get(),
        .classifier_store = objects.resources.get(),
        .face_detector = objects.face_detector};
    return shell::promo::run(services, request);
  };
}

}  // namespace

// Changes `objects` in place, and the order of the steps matters: each hook below is added only if
// the services it joins were set by an earlier step. The clip queue, render activity, runtime and
// store are inputs and must be in place before the call.
std::shared_ptr<project::PauseHooks> wire_task_services(
    AppObjects& objects, const fs::path& data_dir, const std::shared_ptr<desktop::Backend>& backend, bool promo,
    const std::shared_ptr<project::data::ThumbnailGenerator>& thumbnails) {
  std::weak_ptr<desktop::Backend> weak = backend;
  // Without a clip queue no clip renders are made here, which later selects the simpler
  // render_running check. They are made before the task services because make_task_services is
  // handed `objects` as a whole.
  if (objects.clip_queue) objects.clip_renders = make_clip_renders(objects, data_dir, backend);
  objects.tasks = shell::startup::make_task_services(backend, objects);
  // Promo mode creates no import services, so both import hook steps further down are skipped as
  // well.
  if (!promo)
    objects.imports =
        shell::commands::make_services(objects.rt, objects.store, objects.telemetry,
                                       [weak](const std::string& event, const nlohmann::ordered_json& payload) {
                                         if (auto app = weak.lock()) app->emit(event, payload);
                                       });
  if (objects.tasks && objects.imports) shell::commands::add_import_task_hooks(*objects.tasks, objects.imports);
  if (objects.tasks && objects.clip_renders)
    shell::commands::add_render_task_hooks(*objects.tasks, objects.clip_renders, objects.promos, objects.renders);
  // The executor and the activities are members of the runtime. These shared pointers point at the
  // member but count as owners of the runtime, so the hook cannot outlast the memory it uses.
  if (objects.tasks)
    objects.tasks->prewarm_project_cover = project::data::project_cover_prewarm_hook(
        objects.rt->app_paths, std::shared_ptr<common::threads::Executor>(objects.rt, &objects.rt->executor),
        thumbnails, std::shared_ptr<runtime::Activities>(objects.rt, objects.rt ? &objects.rt->activities : nullptr));
  auto pause_hooks = std::make_shared<project::PauseHooks>();
  if (objects.clip_renders) {
    shell::commands::add_render_pause_hooks(*pause_hooks, objects.clip_renders, objects.promos, objects.renders);
  } else {
    // With a task id, only that task's active renders count; without one, any render does. With
    // two renders active for task "a", asking for "b" gives false and asking with no id gives
    // true.
    pause_hooks->render_running = [renders = objects.renders](const std::optional<std::string>& task_id) {
      return task_id ? renders->has_active_for(*task_id) : renders->total() != 0;
    };
  }
  if (objects.imports) shell::commands::add_import_pause_hooks(*pause_hooks, objects.imports);
  // The weak pointer keeps this hook from extending the local AI runtime's life; once that is
  // gone, or if there never was one, the call does nothing.
  pause_hooks->set_all_tasks_paused = [local_ai = std::weak_ptr(objects.local_ai)](bool paused) {
    if (auto runtime = local_ai.lock()) runtime->all_tasks_paused.store(paused);
  };
  return pause_hooks;
}

SetupData setup_data(const AppObjects& objects, const fs::path& data_dir, std::vector<desktop::WindowConfig> windows,
                     std::optional<shell::promo::HeadlessPromoRequest> promo) {
  // Values are matched by position, so their order must follow SetupData. `windows` and `promo`
  // are moved from here, which is why the later promo check reads setup.promo.
  SetupData setup{data_dir, std::move(windows),       std::move(promo),
                  {},       objects.desktop_behavior, objects.runtime_packages};
  // The synchronisation thread may outlive `run`: it holds the store and the runtime the store
  // works with.
  if (objects.resources) {
    // The pair's members are destroyed in reverse order, so the store's reference is released
    // before the runtime's.
    auto owners = std::make_shared<
        std::pair<std::shared_ptr<runtime::Runtime>, std::shared_ptr<local_ai::resources::ResourceStore>>>(
        objects.rt, objects.resources);
    // Points at the store but owns the pair, so one pointer keeps both objects alive for its
    // holder.
    setup.classifier_store = std::shared_ptr<const local_ai::resources::ResourceStore>(owners, owners->second.get());
  }
  setup.classifier_base_url =
      perception::classifier_sync::release_base_url(std::getenv("KESTROVA_GAME_CLASSIFIER_BASE_URL"));
  // With no store or no stored configuration, the proxy mode keeps SetupData's initial value.
  if (objects.store)
    if (auto config = objects.store->config()) setup.classifier_proxy_mode = config->proxyMode.text();
  if (objects.rt) setup.classifier_log = objects.rt->log_sink();
  if (setup.promo) setup.run_promo = promo_body(objects, data_dir);
  return setup;
}

// Needs a non-null runtime, and wire_task_services must have run on the same `objects`.
void register_command_table(shell::commands::Dispatcher& dispatcher, const AppObjects& objects,
                            const std::shared_ptr<project::PauseHooks>& pause_hooks,
                            const std::shared_ptr<project::data::ThumbnailGenerator>& thumbnails) {
  auto hardware_identity = std::make_shared<shell::services::IdentityCache>();
  hardware_identity->log = objects.rt->log_sink();
  auto thumbnail_inputs = std::make_shared<project::data::TaskThumbnailInputs>();
  // Copies the function as it is now; replacing it in the task services later has no effect on
  // thumbnails.
  if (objects.tasks) thumbnail_inputs->allow_asset = objects.tasks->allow_asset;
  // The closure owns a reference to the queue and builds a fresh list on each call, so callers see
  // the states of that moment. Without a queue, render_states stays unset.
  if (auto queue = objects.clip_queue)
    thumbnail_inputs->render_states = [queue](const std::string& task_id) {
      std::vector<project::data::RenderedClipState> out;
      for (const auto& s : queue->items_for(task_id)) out.push_back({s.clipId, s.status, s.outputPath, s.updatedAt});
      return out;
    };
  // Designated initializers must keep the order in which the target type declares its fields, so a
  // new entry has to go in at its declared place.
  shell::commands::register_command_table(dispatcher,
                                          {.store = objects.store,
                                           .publishing = objects.publishing,
                                           .runtime = objects.runtime,
                                           .desktop_behavior = objects.desktop_behavior,
                                           .rt = objects.rt,
                                           .http = objects.http,
                                           .tokens = objects.tokens,
                                           .local_ai = objects.local_ai,
                                           .llm_runtime_executable = llm_runtime_lookup(objects.runtime_packages),
                                           .telemetry = objects.telemetry,
                                           .diagnostics = objects.diagnostics,
                                           .performance = objects.performance,
                                           .model_downloads = objects.model_downloads,
                                           .runtime_packages = objects.runtime_packages,
                                           .user_files = objects.user_files,
                                           .tasks = objects.tasks,
                                           .playback = objects.playback,
                                           .llm_requests = objects.llm_requests,
                                           .pause_hooks = pause_hooks,
                                           .thumbnails = thumbnails,
                                           .thumbnail_inputs = thumbnail_inputs,
                                           .clip_renders = objects.clip_renders,
                                           .promos = objects.promos,
                                           .imports = objects.imports,
                                           .recovery = std::make_shared<project::StartupRecovery>(),
                                           .hardware_identity = hardware_identity,
                                           .face_detector = objects.face_detector});
}

}  // namespace shell::startup
