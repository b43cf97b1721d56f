/*
 * Builds the long-lived objects of the program and stores them in AppObjects, in two phases.
 * open_state_objects comes first: it creates the runtime, then the stores, queues and LLM request
 * services that draw on it. add_local_ai_objects follows, because it reads the runtime, resource
 * store and task store set by the first phase, and adds the user's chosen models, face detector,
 * runtime packages and local AI runtime. Several objects hold plain pointers or references into
 * others, so creation order and shared ownership both matter.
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
#include "shell/startup/program_environment.hpp"
#include "shell/startup/task_wiring.hpp"
#include "shell/commands/ui_command_dispatcher.hpp"
#include "shell/commands/ui_command_table.hpp"
#include "smart_clip/llm/llm_context.hpp"
#include "state/publishing_store.hpp"
#include "state/task_store.hpp"

namespace shell::startup {
namespace {

// An ONNX model the user chooses is opened with the program's ONNX Runtime: a speaker model
// must carry what sherpa-onnx reads, a face model the face detector's tensor names and shapes.
std::expected<void, common::Error> check_onnx_model(const perception::OnnxServices& onnx,
                                                    local_ai::user_files::ChosenSlot slot, const fs::path& path) {
  using local_ai::user_files::ChosenSlot;
  using perception::speaker_diarization::SpeakerModelKind;
  // Face models have their own check. Of the remaining slots only kSpeakerSegmentationModel is
  // told apart: any other value is checked as a speaker embedding model, so a new slot kind needs
  // its own branch here.
  if (slot == ChosenSlot::kFaceModel) return perception::face_detection::check_model_file(onnx, path);
  return perception::speaker_diarization::check_model_file(
      onnx, path,
      slot == ChosenSlot::kSpeakerSegmentationModel ? SpeakerModelKind::Segmentation : SpeakerModelKind::Embedding);
}

// The program's face detector: the face-detection worker (of the running program, or the one
// `executable` names) under rt's workers, on the face model the user chose while it is still
// the one chosen.
std::shared_ptr<const perception::face_detection::FaceDetector> chosen_face_detector(
    const AppObjects& objects, const std::function<std::expected<fs::path, common::Error>()>& executable) {
  // Keeps the runtime beside the launcher that is built from its workers. Members are destroyed in
  // reverse order, so the launcher goes before this hold on the runtime is released.
  struct Workers {
    std::shared_ptr<runtime::Runtime> rt;
    perception::game_scene::WorkerLauncher launcher;
  };
  auto owner =
      std::make_shared<Workers>(Workers{objects.rt, perception::game_scene::WorkerLauncher{objects.rt->workers}});
  // An empty function leaves the launcher's own choice of executable in place.
  if (executable) owner->launcher.executable = executable;
  owner->launcher.onnx = {objects.rt->app_paths.resource, objects.rt->log_sink()};
  // Aliasing pointer: it points at the launcher but counts references on the whole Workers object,
  // so whoever holds the launcher also keeps the runtime alive.
  std::shared_ptr<const perception::game_scene::WorkerLauncher> launcher(owner, &owner->launcher);
  return perception::face_detection::chosen_model_detector(
      std::move(launcher), [files = objects.user_files]() -> std::expected<std::optional<fs::path>, common::Error> {
        // Looked up at each call of the lambda rather than once at creation, so a later change of
        // the chosen model is seen without building a new detector. A failed verification is
        // passed on as the error.
        auto model = files->verified(local_ai::user_files::ChosenSlot::kFaceModel);
        if (!model) return std::unexpected(model.error());
        return *model;
      });
}

// Where the local AI servers and their models come from: the server executables from the
// installed runtime packages, the verified model files from the resource store, the hardware
// profile measured anew for each start.
class InstalledRuntimes final : public local_ai::runtime::Locator {
 public:
  // The parameters are moved from before files_ is built, so files_ is given the members
  // resources_ and user_files_ instead. This works because members are initialized in the order
  // they are declared.
  InstalledRuntimes(std::shared_ptr<local_ai::packages::RuntimeServices> packages,
                    std::shared_ptr<const local_ai::resources::ResourceStore> resources,
                    std::shared_ptr<const local_ai::user_files::UserFiles> user_files, const fs::path& data_dir)
      : packages_(std::move(packages)),
        resources_(std::move(resources)),
        user_files_(std::move(user_files)),
        files_(*resources_, data_dir, user_files_.get()) {}
  // Two enums share the name RuntimeComponent: the unqualified one below is the packages one, the
  // parameter is the runtime one. kAsr maps to Asr and any other value to Llm.
  std::expected<std::optional<fs::path>, common::Error> installed_executable(
      local_ai::runtime::RuntimeComponent component) override {
    using local_ai::packages::RuntimeComponent;
    return local_ai::packages::installed_runtime_executable(
        *packages_,
        component == local_ai::runtime::RuntimeComponent::kAsr ? RuntimeComponent::Asr : RuntimeComponent::Llm);
  }
  std::expected<fs::path, common::Error> whisper_model(const std::string& model_name) override {
    return local_ai::models::ensure_whisper_model_ready(files_, model_name);
  }
  // The ready pair is moved into GemmaModelFiles by position, so the order of its two paths must
  // match the order of that struct's fields.
  std::expected<local_ai::runtime::GemmaModelFiles, common::Error> gemma_model() override {
    auto ready = local_ai::models::ensure_gemma_model_ready(files_);
    if (!ready) return std::unexpected(ready.error());
    return local_ai::runtime::GemmaModelFiles{std::move(ready->first), std::move(ready->second)};
  }
  local_ai::runtime::LocalLlmHardwareProfile hardware_profile() override {
    return local_ai::runtime::local_llm_hardware_profile_for_adapter(std::nullopt);
  }
  // Uses the same mapping as installed_executable. The two must stay in step, or the origin
  // reported would belong to a different package than the executable that is started.
  std::string runtime_origin(local_ai::runtime::RuntimeComponent component) override {
    using local_ai::packages::RuntimeComponent;
    return local_ai::packages::runtime_origin(*packages_, component == local_ai::runtime::RuntimeComponent::kAsr
                                                              ? RuntimeComponent::Asr
                                                              : RuntimeComponent::Llm);
  }

 private:
  std::shared_ptr<local_ai::packages::RuntimeServices> packages_;
  std::shared_ptr<const local_ai::resources::ResourceStore> resources_;  // files_ reads it
  std::shared_ptr<const local_ai::user_files::UserFiles> user_files_;    // files_ reads it
  // Declared last on purpose: it is built after the pointers it reads through and destroyed before
  // them.
  local_ai::models::ResourceModelStore files_;
};

// Used when the startup options bring no make_local_ai of their own. Only the data folder is set
// here; the other options keep their defaults.
std::shared_ptr<local_ai::runtime::LocalAiRuntime> default_local_ai(
    std::shared_ptr<runtime::Runtime> rt, const fs::path& data_dir,
    std::shared_ptr<local_ai::runtime::Locator> locator) {
  local_ai::runtime::Options options;
  options.data_dir = data_dir;
  return local_ai::runtime::LocalAiRuntime::create(std::move(rt), std::move(locator), options);
}

// The ffmpeg locator also looks in the downloaded renderer base once one is installed; a
// renderer root (KESTROVA_RENDERER_ROOT) is the locator's base already.
void add_downloaded_renderer_base(const AppObjects& objects, const fs::path& data_dir) {
  if (objects.rt->environment.renderer_root) return;
  // The callback is handed to the runtime's ffmpeg locator, so it holds the resource store weakly:
  // a shared pointer would keep the store alive for as long as the runtime keeps the callback.
  objects.rt->ffmpeg.set_renderer_base([resources =
                                            std::weak_ptr<const local_ai::resources::ResourceStore>(objects.resources),
                                        data_dir, base_url = objects.rt->environment.renderer_base_url]()
                                           -> std::optional<fs::path> {
    // The locked pointer keeps the store alive until the call ends. Once the store is gone, the
    // answer is simply that there is no downloaded base.
    auto store = resources.lock();
    if (!store) return std::nullopt;
    // The lookup is made afresh at each call, so a renderer base installed after startup can be
    // found without registering the callback again.
    return render::installed_renderer_base(local_ai::resources::ResourceManager::create(*store, data_dir), data_dir,
                                           base_url);
  });
}

}  // namespace

// With promo set, clip_queue and promos are not assigned, so code that serves both modes must
// expect them to be null.
void open_state_objects(AppObjects& objects, const common::files::AppPaths& folders,
                        std::shared_ptr<common::log::SessionLog> log, bool promo, const std::string& service_url) {
  const fs::path& data_dir = folders.data;
  // Comes first because everything below takes the runtime, its log sink or its pause session. The
  // log is moved in here, so the parameter must not be used afterwards.
  objects.rt = std::make_shared<runtime::Runtime>(folders, std::move(log), read_program_environment());
  // Every record from here on writes its lines to the runtime's log.
  const common::log::LogSink log_sink = objects.rt->log_sink();
  objects.resources = std::make_shared<local_ai::resources::ResourceStore>(
      *objects.rt, local_ai::resources::model_base_url(std::getenv("KESTROVA_LOCAL_AI_MODEL_BASE_URL")));
  add_downloaded_renderer_base(objects, data_dir);
  state::StoreServices store_services = state::TaskStore::app_services(data_dir / "state.json", log_sink);
  // Set before the services are moved into the store on the next line; a later change would not
  // reach it.
  store_services.service_url = service_url;
  objects.store = state::TaskStore::open(data_dir / "state.json", std::move(store_services));
  // A failed restore is logged and startup goes on.
  if (auto restored = runtime::restore(objects.rt->pause); !restored)
    log_sink.log_error("task", "failed to restore paused task session", restored.error().message());
  objects.publishing = state::PublishingStore::create(data_dir / "publishing-state.json", nullptr, log_sink);
  // The running set lives in the runtime; this handle shares the runtime's lifetime.
  objects.runtime = std::shared_ptr<runtime::TaskRuntime>(objects.rt, &objects.rt->tasks);
  objects.queue = std::make_shared<project::PipelineQueue>(objects.rt->pause);
  objects.renders = std::make_shared<render::RenderActivity>();
  // A render that was queued or running when the program ended loads as interrupted. The promo
  // mode renders outside the queues and leaves the desktop's files alone.
  if (!promo) {
    objects.clip_queue =
        std::make_shared<render::ClipRenderQueue>(data_dir / "clip-render-queue.json", objects.rt->pause, log_sink);
    objects.promos = std::make_shared<render::RodaVezezuRenderStore>(data_dir / "roda-vezezu-render-state.json",
                                                                     objects.rt->pause, log_sink);
    // Needs both objects: it runs on the promo store and is handed the clip queue, so it must stay
    // after the two are created.
    objects.promos->migrate_legacy_states(*objects.clip_queue);
  }
  objects.llm_requests = std::make_shared<smart_clip::llm::LlmRequestServices>();
  // The gate and the activities are plain pointers into the runtime and do not keep it alive, so
  // the runtime must outlive every use of llm_requests.
  objects.llm_requests->gate = &objects.rt->pause;
  objects.llm_requests->activities = &objects.rt->activities;
  // The sink is captured by value because the local variable is gone once this function returns.
  objects.llm_requests->log = [log_sink](std::string_view level, std::string_view category, std::string_view message,
                                         std::optional<std::string_view> detail) {
    log_sink.write_line(level, category, message, detail);
  };
}

// The steps build on each other: user_files goes into the face detector and the packages, the
// packages into the locator, and the locator into the local AI runtime. Moving one up would pass
// on a null pointer.
void add_local_ai_objects(AppObjects& objects, const fs::path& data_dir, const Options& options) {
  const perception::OnnxServices onnx{objects.rt->app_paths.resource, objects.rt->log_sink()};
  // Holds its own copy of the ONNX services, so the check can still be called after this function
  // has returned.
  auto onnx_check = [onnx](local_ai::user_files::ChosenSlot slot, const fs::path& path) {
    return check_onnx_model(onnx, slot, path);
  };
  objects.user_files = std::make_shared<local_ai::user_files::UserFiles>(
      data_dir, local_ai::user_files::Options{
                    .workers = &objects.rt->workers, .onnx_check = onnx_check, .log = objects.rt->log_sink()});
  // The detector copies the user_files pointer at this moment, so assigning a different one to
  // objects later would not affect it.
  objects.face_detector = chosen_face_detector(objects, options.face_worker_executable);
  using PackageOwners =
      std::tuple<std::shared_ptr<runtime::Runtime>, std::shared_ptr<local_ai::resources::ResourceStore>,
                 std::shared_ptr<state::TaskStore>, std::shared_ptr<local_ai::user_files::UserFiles>>;
  // The services work with references and plain pointers to the resource store and the task store.
  // The tuple bundles the shared pointers behind them, and the runtime, into one owner that is
  // passed along.
  objects.runtime_packages = local_ai::packages::make_runtime_services(
      std::make_shared<PackageOwners>(objects.rt, objects.resources, objects.store, objects.user_files),
      *objects.resources, data_dir, objects.store.get(), local_ai::packages::fetch_for_app(objects.rt->pause));
  // A plain pointer, whose object is among the owners passed above.
  objects.runtime_packages->user_files = objects.user_files.get();
  // The name is copied into a std::string to get the terminating null that getenv needs. The
  // temporary may die after the call, since the result points into the environment and not into
  // the name.
  const char* runtime_base = std::getenv(std::string(local_ai::packages::kBaseUrlVariable).c_str());
  // An unset variable becomes nullopt, because building a string_view from a null pointer is
  // undefined behaviour.
  objects.runtime_packages->runtime_base = local_ai::packages::runtime_base_url_from(
      runtime_base ? std::optional<std::string_view>(runtime_base) : std::nullopt);
  objects.locator =
      std::make_shared<InstalledRuntimes>(objects.runtime_packages, objects.resources, objects.user_files, data_dir);
  // A factory in the options replaces the default runtime but receives the same three arguments,
  // so either one starts from the locator created just above.
  objects.local_ai = options.make_local_ai ? options.make_local_ai(objects.rt, data_dir, objects.locator)
                                           : default_local_ai(objects.rt, data_dir, objects.locator);
}

}  // namespace shell::startup
