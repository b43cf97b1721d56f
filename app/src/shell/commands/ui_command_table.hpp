#pragma once
// The commands the page can call, each with its argument binding and run mode. Commands of
// subsystems that are not part of the program yet are not registered, so the dispatcher
// answers them with its "not found" text.
//
// The handlers are built with the shared objects they serve, as start-up made them:
//
//   ui_command_table::Objects objects{store, publishing, runtime, desktop_behavior};
//   ui_command_table::register_commands(dispatcher, objects);
//
// A handler whose object was not given (the promo mode has no desktop behaviour) answers the
// dispatcher's "state not managed for field `<key>`" text.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "shell/commands/ui_command_dispatcher.hpp"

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
namespace shell::services {
struct DesktopBehaviorState;
}
namespace local_ai::packages {
struct RuntimeServices;
}
namespace service {
class HttpClients;
}
namespace project {
class StartupRecovery;
}  // namespace project
namespace shell::services {
struct IdentityCache;
}
namespace service {
class Bridge;
}
namespace local_ai::runtime {
class LocalAiRuntime;
}
namespace service {
class Telemetry;
class Diagnostics;
class PerformanceSampler;
}  // namespace service
namespace local_ai::user_files {
class UserFiles;
}
namespace local_ai::models {
class ModelDownloads;
}
namespace smart_clip::llm {
struct LlmRequestServices;
}
namespace project {
struct TaskServices;
struct PauseHooks;
}  // namespace project
namespace project::data {
class ThumbnailGenerator;
struct TaskThumbnailInputs;
}  // namespace project::data
namespace shell::playback {
class PlaybackServer;
}
namespace perception::face_detection {
class FaceDetector;
}
namespace render {
class ClipRenders;
class RodaVezezuRenderStore;
}  // namespace render

namespace shell::commands {

// What the commands serve; each may be none (see above).
struct CommandTableObjects {
  std::shared_ptr<state::TaskStore> store;
  std::shared_ptr<state::PublishingStore> publishing;
  std::shared_ptr<runtime::TaskRuntime> runtime;
  std::shared_ptr<shell::services::DesktopBehaviorState> desktop_behavior;
  std::shared_ptr<runtime::Runtime> rt;                        // the pause gate and the rest of the task runtime
  std::shared_ptr<service::HttpClients> http;                  // the service's cached HTTP clients
  std::shared_ptr<service::Bridge> tokens;                     // requests for the page's access token
  std::shared_ptr<local_ai::runtime::LocalAiRuntime> local_ai;  // the local language-model and speech servers
  // Where the installed language-model server is (none when no usable runtime is installed);
  // without a lookup the runtime counts as not installed.
  std::function<std::expected<std::optional<std::filesystem::path>, common::Error>()> llm_runtime_executable;
  std::shared_ptr<service::Telemetry> telemetry;             // usage events
  std::shared_ptr<service::Diagnostics> diagnostics;         // the diagnostics upload and its session
  std::shared_ptr<service::PerformanceSampler> performance;  // CPU and memory use
  // The local models' files, download slots and reports.
  std::shared_ptr<local_ai::models::ModelDownloads> model_downloads;
  std::shared_ptr<local_ai::packages::RuntimeServices> runtime_packages;
  // The user's own servers and model files (the choose_local_ai_* commands).
  std::shared_ptr<local_ai::user_files::UserFiles> user_files;
  // The project lifecycle and source-path commands (shell/commands/task_command_handlers.hpp), and
  // pausing, continuing and aborting (shell/commands/project_commands.hpp).
  std::shared_ptr<project::TaskServices> tasks;
  std::shared_ptr<shell::playback::PlaybackServer> playback;
  // Shared by the language-model requests of every analysis (built once at start-up).
  std::shared_ptr<smart_clip::llm::LlmRequestServices> llm_requests;
  // Project data and exports: the renders and imports pausing reaches, thumbnails and covers.
  std::shared_ptr<project::PauseHooks> pause_hooks;
  std::shared_ptr<project::data::ThumbnailGenerator> thumbnails;
  std::shared_ptr<project::data::TaskThumbnailInputs> thumbnail_inputs;
  // The clip render queue with its worker, and the promo render store.
  std::shared_ptr<render::ClipRenders> clip_renders;
  std::shared_ptr<render::RodaVezezuRenderStore> promos;
  // Video import: its registry, its transfers and its commands.
  std::shared_ptr<url_import::ImportServices> imports;
  // The start-up sweep of unfinished projects with its one offer of them, and the machine's
  // hardware identity once computed: one of each per program.
  std::shared_ptr<project::StartupRecovery> recovery;
  std::shared_ptr<shell::services::IdentityCache> hardware_identity;
  // The face detector of the preview face (start-up's, on the face model chosen in the
  // settings); none: as without a face model, the preview answers no face.
  std::shared_ptr<const perception::face_detection::FaceDetector> face_detector;
};

// Registers every command whose serving module is part of the program, each holding the
// objects it serves.
void register_command_table(shell::commands::Dispatcher& dispatcher, const CommandTableObjects& objects);

}  // namespace shell::commands
