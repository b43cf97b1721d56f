/*
 * Fills a dispatcher with named commands, each pairing a run mode with a lambda that serves the
 * page's call. The lambdas copy what they need at registration, mainly shared pointers, and read
 * the page's arguments by JSON key when called. The work itself is left to the serving modules,
 * whose std::expected results become a Result: JSON on success, the module's error otherwise. A
 * null shared pointer usually surfaces only at call time, through call.require, though some
 * commands accept one and a few groups are not registered without theirs.
 */
#include "shell/commands/chosen_paths.hpp"
#include "shell/commands/ui_command_table.hpp"

#include "common/json/json_reader.hpp"
#include "shell/windows/app_windows.hpp"
#include "common/json/json_value.hpp"
#include "shell/services/hardware_check.hpp"
#include "state/publishing_store.hpp"
#include "runtime/task_runner.hpp"
#include "shell/commands/command_args.hpp"
#include "shell/commands/command_args_codec.hpp"
#include "shell/services/desktop_behavior.hpp"
#include "shell/services/desktop_behavior_codec.hpp"
#include "shell/commands/import_commands.hpp"
#include "shell/commands/project_commands.hpp"
#include "shell/commands/render_commands.hpp"
#include "render/clip_renders.hpp"
#include "service/config_commands.hpp"
#include "service/heartbeat.hpp"
#include "shell/commands/service_commands.hpp"
#include "local_ai/runtime/local_ai_runtime.hpp"
#include "local_ai/runtime/local_llm_hardware_probe.hpp"
#include "shell/commands/task_command_handlers.hpp"
#include "shell/commands/telemetry_commands.hpp"
#include "local_ai/runtime/local_llm_hardware_profile_codec.hpp"
#include "local_ai/models/model_downloads.hpp"
#include "local_ai/packages/runtime_install.hpp"
#include "local_ai/packages/runtime_packages_codec.hpp"
#include "local_ai/user_files/user_files.hpp"
#include "common/log/logger.hpp"
#include "common/files/paths.hpp"
#include "perception/face_detection/face_preview.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_pause.hpp"
#include "runtime/task_pause_session.hpp"
#include "project/task_inspection.hpp"
#include "project/task_recovery.hpp"
#include "project/task_services.hpp"
#include "state/task_store.hpp"

namespace shell::commands {

using shell::commands::Call;
using shell::commands::Result;
using shell::commands::RunMode;

namespace {

// The program's folders, those of the runtime; none without one.
common::files::AppPaths folders_of(const CommandTableObjects& objects) {
  // The paths are returned by value, so a handler that captures them keeps its own copy from
  // registration time and does not look at the runtime again.
  return objects.rt ? objects.rt->app_paths : common::files::AppPaths{};
}

// The runtime's log; the empty sink (the installed session) without a runtime.
common::log::LogSink log_of(const CommandTableObjects& objects) {
  return objects.rt ? objects.rt->log_sink() : common::log::LogSink();
}

// Tray, close-to-tray, language, quit and the recorded hardware check.
void register_desktop_behavior(shell::commands::Dispatcher& d,
                               const std::shared_ptr<shell::services::DesktopBehaviorState>& state) {
  // Shared by the handlers that answer with the whole behaviour state. A setter using it hands the
  // page the new state at once, so no second get_desktop_behavior call is needed.
  auto behavior_result = [](const std::expected<shell::services::DesktopBehavior, common::Error>& b) -> Result {
    if (!b) return std::unexpected(b.error());
    return shell::services::behavior_json(*b);
  };
  d.add({"get_desktop_behavior", RunMode::Sync, [state, behavior_result](Call& call) -> Result {
           // require yields a plain reference, so the handler has no branch for a null object. The
           // second argument is the key that the missing-state text names, not the name of a page
           // argument.
           auto& behavior = call.require(state, "state");
           return behavior_result(shell::services::get_desktop_behavior(behavior));
         }});
  d.add({"set_close_to_tray", RunMode::Sync, [state, behavior_result](Call& call) -> Result {
           auto& behavior = call.require(state, "state");
           auto enabled = call.arg<bool>("enabled");
           return behavior_result(shell::services::set_close_to_tray_internal(call.app(), behavior, enabled));
         }});
  d.add({"set_tray_unread_count", RunMode::Sync, [state](Call& call) -> Result {
           auto& behavior = call.require(state, "state");
           auto count = call.arg<uint32_t>("count");
           if (auto done = shell::services::set_tray_unread_count(call.app(), behavior, count); !done)
             return std::unexpected(done.error());
           return nullptr;
         }});
  d.add({"set_native_desktop_language", RunMode::Sync, [state](Call& call) -> Result {
           auto& behavior = call.require(state, "state");
           auto text = call.arg<shell::services::DesktopText>("text");
           if (auto done =
                   shell::services::set_native_desktop_language(call.app(), call.window_label(), behavior, text);
               !done)
             return std::unexpected(done.error());
           return nullptr;
         }});
  d.add({"quit_for_update", RunMode::Sync, [state](Call& call) -> Result {
           // The raw pointer is passed without call.require, so a program that has no desktop
           // behaviour state still reaches quit_for_update, which then receives null. Using
           // require here would make quitting depend on that state.
           shell::services::quit_for_update(call.app(), state.get());
           return nullptr;
         }});
  d.add({"complete_hardware_check", RunMode::Sync, [state, behavior_result](Call& call) -> Result {
           auto& behavior = call.require(state, "state");
           auto version = call.arg<uint32_t>("version");
           // Only version is mandatory. A missing profile or hardwareIdentity travels on as an
           // empty optional, so complete_hardware_check can tell "not sent" from a value.
           auto profile = call.optional_arg<local_ai::runtime::LocalLlmHardwareProfile>("profile");
           auto identity = call.optional_arg<std::string>("hardwareIdentity");
           return behavior_result(
               shell::services::complete_hardware_check(behavior, version, std::move(profile), std::move(identity)));
         }});
}

// The local models: status, downloads and the download listing.
void register_local_models(shell::commands::Dispatcher& d,
                           const std::shared_ptr<local_ai::models::ModelDownloads>& downloads) {
  // A generic lambda, so one body serves results of different types: the to_json overload is
  // picked at compile time from the value inside the expected. A new command can use it only if
  // local_ai::models has a to_json for its result.
  auto answer = [](const auto& out) -> Result {
    if (!out) return std::unexpected(out.error());
    return local_ai::models::to_json(*out);
  };
  // The Blocking entries in this table carry a fourth field, a failure text of their own; the Sync
  // and Async entries leave it out. Keep the pair together when changing a command's run mode.
  d.add({"get_whisper_model_status", RunMode::Blocking,
         [downloads, answer](Call& call) -> Result {
           auto& models = call.require(downloads, "downloads");
           auto model = call.arg<std::string>("model");
           // require covers only the ModelDownloads pointer. The files member of its services is
           // dereferenced directly, as is runtimes in get_local_whisper_runtime_config, so both
           // must be set before these commands can be called.
           return answer(local_ai::models::whisper_model_status(*models.services().files, model));
         },
         "Whisper model status task failed"});
  d.add({"get_gemma_model_status", RunMode::Blocking,
         [downloads, answer](Call& call) -> Result {
           auto& models = call.require(downloads, "downloads");
           return answer(local_ai::models::gemma_model_status(*models.services().files));
         },
         "Gemma model status task failed"});
  d.add({"get_local_whisper_runtime_config", RunMode::Sync, [downloads, answer](Call& call) -> Result {
           auto& models = call.require(downloads, "downloads");
           return answer(local_ai::models::get_local_whisper_runtime_config(*models.services().files,
                                                                            *models.services().runtimes));
         }});
  d.add({"get_model_download_tasks", RunMode::Sync,
         [downloads, answer](Call& call) -> Result { return answer(call.require(downloads, "downloads").tasks()); }});
  d.add({"download_whisper_model", RunMode::Async, [downloads, answer](Call& call) -> Result {
           auto& models = call.require(downloads, "downloads");
           auto model = call.arg<std::string>("model");
           // proxyMode and trigger stay optionals all the way into ModelDownloads, which therefore
           // decides what a missing one means.
           auto proxy_mode = call.optional_arg<std::string>("proxyMode");
           auto trigger = call.optional_arg<std::string>("trigger");
           return answer(models.download_whisper_model(model, proxy_mode, trigger));
         }});
  d.add({"download_gemma_model", RunMode::Async, [downloads, answer](Call& call) -> Result {
           auto& models = call.require(downloads, "downloads");
           auto proxy_mode = call.optional_arg<std::string>("proxyMode");
           auto trigger = call.optional_arg<std::string>("trigger");
           return answer(models.download_gemma_model(proxy_mode, trigger));
         }});
}

// The runtime packages of the local servers: status and installation.
void register_runtime_packages(shell::commands::Dispatcher& d,
                               const std::shared_ptr<local_ai::packages::RuntimeServices>& packages) {
  using local_ai::packages::RuntimeComponent;
  d.add({"get_local_ai_runtime_status", RunMode::Sync, [packages](Call& call) -> Result {
           auto& services = call.require(packages, "runtime_packages");
           auto component = call.arg<RuntimeComponent>("component");
           auto status = local_ai::packages::get_local_ai_runtime_status(services, component);
           if (!status) return std::unexpected(status.error());
           return common::json::write_json(*status);
         }});
  d.add({"download_local_ai_runtime", RunMode::Blocking,
         [packages](Call& call) -> Result {
           auto& services = call.require(packages, "runtime_packages");
           auto component = call.arg<RuntimeComponent>("component");
           // prepare_runtime gets a plain string here, so a missing proxyMode is replaced before
           // the call and the callee cannot see that the page left it out. The model downloads
           // differ: they pass the optional on.
           auto proxy_mode = call.optional_arg<std::string>("proxyMode").value_or("");
           auto status = local_ai::packages::prepare_runtime(services, component, proxy_mode, nullptr);
           if (!status) return std::unexpected(status.error());
           return common::json::write_json(*status);
         },
         "Local AI runtime download task failed"});
}

// The user's own servers and model files: what is chosen, choosing (checked, recorded with
// its digest) and forgetting. A refused choice answers its message and changes nothing.
void register_user_files(shell::commands::Dispatcher& d,
                         const std::shared_ptr<local_ai::user_files::UserFiles>& user_files,
                         const std::shared_ptr<local_ai::packages::RuntimeServices>& packages) {
  using local_ai::packages::RuntimeComponent;
  using local_ai::user_files::ChosenSlot;
  // Reads a slot name and accepts it only if it is of the wanted kind. With servers = false, as
  // choose_local_ai_model_file calls it, a name that parses to a server slot is refused with the
  // same message as a name that does not parse at all.
  auto slot_arg = [](Call& call, std::string_view key, bool servers) -> std::expected<ChosenSlot, common::Error> {
    auto text = call.arg<std::string>(std::string(key));
    auto slot = local_ai::user_files::parse_slot(text);
    // The test for an empty slot must stay first, since the right-hand side dereferences it.
    if (!slot || local_ai::user_files::is_server(*slot) != servers)
      return std::unexpected(common::Error::invalid_input("Unknown local AI file: " + text));
    return *slot;
  };
  // Runs after a choice has been accepted, to answer with the resulting status. Without runtime
  // packages it answers null rather than an error, because the choice itself went through. For the
  // same reason an error from here does not mean the choice was refused: nothing is undone.
  auto status_of = [packages](RuntimeComponent component) -> Result {
    if (!packages) return nullptr;
    auto status = local_ai::packages::get_local_ai_runtime_status(*packages, component);
    if (!status) return std::unexpected(status.error());
    return common::json::write_json(*status);
  };
  d.add({"get_local_ai_user_files", RunMode::Sync, [user_files](Call& call) -> Result {
           auto& files = call.require(user_files, "user_files");
           // The record goes through its text form and back into JSON, so the page sees exactly
           // what record_text writes. ordered_json keeps the keys in the order of that text, which
           // plain nlohmann::json would sort.
           auto record = common::json::parse<nlohmann::ordered_json>(local_ai::user_files::record_text(files.load()));
           if (!record) return std::unexpected(record.error());
           return std::move(*record);
         }});
  d.add({"choose_local_ai_server", RunMode::Blocking,
         [user_files, status_of](Call& call) -> Result {
           auto& files = call.require(user_files, "user_files");
           auto component = call.arg<RuntimeComponent>("component");
           // A program the program will run: only the one the person picked in the file dialog.
           auto path = shell::commands::dialog_choice(call, desktop::DialogChoices::Kind::File);
           if (!path) return std::unexpected(path.error());
           // The choice has to come before status_of, so that the status sent back is read with
           // the new server in place.
           auto chosen = files.choose_server(local_ai::packages::server_slot(component), *path);
           if (!chosen) return std::unexpected(chosen.error());
           return status_of(component);
         },
         "Local AI server check failed"});
  d.add({"choose_local_ai_runtime_folder", RunMode::Blocking,
         [user_files, status_of](Call& call) -> Result {
           auto& files = call.require(user_files, "user_files");
           auto path = shell::commands::dialog_choice(call, desktop::DialogChoices::Kind::Folder);
           if (!path) return std::unexpected(path.error());
           auto chosen = files.choose_runtime_folder(*path);
           if (!chosen) return std::unexpected(chosen.error());
           nlohmann::ordered_json out;
           // One folder may affect several components, so the answer maps each component's name to
           // its status. The first status that fails ends the loop and its error replaces the
           // whole answer, although the folder stays chosen. Without runtime packages each name
           // maps to null.
           for (RuntimeComponent component : local_ai::packages::kComponents) {
             auto status = status_of(component);
             if (!status) return status;
             out[std::string(local_ai::packages::component_name(component))] = *status;
           }
           return out;
         },
         "Local AI server check failed"});
  d.add({"choose_local_ai_model_file", RunMode::Blocking,
         [user_files, slot_arg](Call& call) -> Result {
           auto& files = call.require(user_files, "user_files");
           // The slot name is checked before the dialog choice is looked up, so an unknown name or
           // a server slot ends the command without touching the chosen path.
           auto slot = slot_arg(call, "file", false);
           if (!slot) return std::unexpected(slot.error());
           auto path = shell::commands::dialog_choice(call, desktop::DialogChoices::Kind::File);
           if (!path) return std::unexpected(path.error());
           auto chosen = files.choose_model(*slot, *path);
           if (!chosen) return std::unexpected(chosen.error());
           // A record with just this one slot filled is written and parsed again, so the entry
           // sent back has the same form as the one get_local_ai_user_files shows for the slot.
           local_ai::user_files::ChosenFiles one;
           one.at(*slot) = *chosen;
           auto record = common::json::parse<nlohmann::ordered_json>(local_ai::user_files::record_text(one));
           if (!record) return std::unexpected(record.error());
           // slot_name must give the very key that record_text writes. On a mismatch the non-const
           // operator[] would add that key with a null value, and the page would get null instead
           // of an error.
           return (*record)[std::string(local_ai::user_files::slot_name(*slot))];
         },
         "Model file check failed"});
  d.add({"forget_local_ai_choice", RunMode::Sync, [user_files](Call& call) -> Result {
           auto& files = call.require(user_files, "user_files");
           // Parsed directly and not through slot_arg, because both kinds can be forgotten:
           // slot_arg would accept either servers or model files, but not both.
           auto slot = local_ai::user_files::parse_slot(call.arg<std::string>("file"));
           if (!slot) return std::unexpected(common::Error::invalid_input("Unknown local AI file"));
           if (auto forgotten = files.forget(*slot); !forgotten) return std::unexpected(forgotten.error());
           return nullptr;
         }});
}

// The first frame of a source video with the box of its largest face.
void register_preview_face(shell::commands::Dispatcher& d,
                           std::shared_ptr<const perception::face_detection::FaceDetector> detector,
                           const common::files::AppPaths& folders, const common::log::LogSink& log) {
  // Everything is captured by value because the handler runs long after this function has
  // returned. The folders and log arrive as references to temporaries that end with the
  // registering statement, so capturing them by reference would leave them dangling.
  d.add({"detect_preview_face", RunMode::Blocking,
         [detector, folders, log](Call& call) -> Result {
           auto video = call.arg<std::string>("sourceVideoPath");
           auto temp = folders.temp_dir();
           if (!temp)
             return std::unexpected(
                 common::Error::failed("Cannot create preview face detection directory: " + temp.error().message()));
           // A missing detector is no error here, so call.require is not used and the substitute
           // detector takes its place. faces is only a reference, and the object behind it has to
           // live until the preview is done.
           const auto& faces = detector ? *detector : *perception::face_detection::unavailable_detector();
           auto preview = perception::face_detection::detect_preview_face_blocking(video, faces, *temp, log);
           if (!preview) return std::unexpected(preview.error());
           return perception::face_detection::to_json(*preview);
         },
         "Preview face detection task failed"});
}

// The processing state, the task list and its start-up recovery, the pipeline run inspection,
// client log events and new windows.
void register_tasks_and_windows(shell::commands::Dispatcher& d, const CommandTableObjects& objects) {
  // The init capture copies one shared pointer out of objects. Capturing objects itself by
  // reference would tie the handler to a struct that belongs to the caller.
  d.add({"get_task_processing_state", RunMode::Sync, [rt = objects.rt](Call& call) -> Result {
           auto& runtime = call.require(rt, "runtime");
           auto state = common::json::parse<nlohmann::ordered_json>(runtime::write_state_text(runtime.pause.state()));
           if (!state) return std::unexpected(state.error());
           return std::move(*state);
         }});
  d.add({"get_tasks", RunMode::Sync, [store = objects.store](Call& call) -> Result {
           auto& tasks = call.require(store, "store");
           // Made an array explicitly: a default-constructed JSON value is null, so with no tasks
           // the page would receive null instead of [].
           nlohmann::ordered_json out = nlohmann::ordered_json::array();
           for (const auto& task : tasks.tasks()) out.push_back(state::task_to_value(task));
           return out;
         }});
  d.add({"mark_interrupted_tasks", RunMode::Sync,
         [store = objects.store, recovery = objects.recovery, folders = folders_of(objects)](Call& call) -> Result {
           auto& tasks_store = call.require(store, "store");
           // The store and the recovery object are both required, and a missing store is reported
           // first. The answer lists the tasks that the sweep returned, not the whole store as
           // get_tasks does.
           auto tasks = call.require(recovery, "recovery").mark_interrupted_tasks(folders, tasks_store);
           if (!tasks) return std::unexpected(tasks.error());
           nlohmann::ordered_json out = nlohmann::ordered_json::array();
           for (const auto& task : *tasks) out.push_back(state::task_to_value(task));
           return out;
         }});
  d.add({"claim_startup_recovery_tasks", RunMode::Sync, [recovery = objects.recovery](Call& call) -> Result {
           auto& startup = call.require(recovery, "recovery");
           nlohmann::ordered_json out = nlohmann::ordered_json::array();
           // Claiming uses up the recovery object's one offer, so this is not a read that a page
           // can repeat freely. It returns a plain range, hence no error branch.
           for (const auto& task : startup.claim_startup_recovery_tasks()) out.push_back(state::task_to_value(task));
           return out;
         }});
  // Handled for diagnostics; the windows' permission list leaves it out.
  d.add({"inspect_client_pipeline_run", RunMode::Sync, [folders = folders_of(objects)](Call& call) -> Result {
           auto document = project::inspect_client_pipeline_run(folders, call.arg<std::string>("localId"));
           if (!document) return std::unexpected(document.error());
           return std::move(*document);
         }});
  d.add({"log_client_event", RunMode::Sync, [log = log_of(objects)](Call& call) -> Result {
           auto request = call.arg<common::log::ClientLogRequest>("request");
           log.log_client_event(request);
           return nullptr;
         }});
  d.add({"create_app_webview_window", RunMode::Async, [](Call& call) -> Result {
           // The options are parsed by WindowConfig's own from_json, handed to arg_with, instead
           // of by the binding that call.arg uses.
           auto options = call.arg_with<desktop::WindowConfig>("options", desktop::WindowConfig::from_json);
           auto created = shell::windows::create_app_webview_window(call.app(), options);
           if (!created) return std::unexpected(created.error());
           return nullptr;
         }});
}

// Task runtime services and the application shell.
void register_runtime_and_shell(shell::commands::Dispatcher& d, const CommandTableObjects& objects) {
  d.add({"get_running_local_task_count", RunMode::Sync, [runtime = objects.runtime](Call& call) -> Result {
           // The cast fixes the JSON number as an unsigned 64-bit integer whatever type
           // running_count has.
           return static_cast<uint64_t>(call.require(runtime, "runtime").running_count());
         }});
  d.add({"cleanup_old_client_logs", RunMode::Blocking,
         [executor = d.executor(), folders = folders_of(objects)](Call&) -> Result {
           auto deleted = common::log::cleanup_old_client_logs(*executor, folders);
           if (!deleted) return std::unexpected(deleted.error());
           return *deleted;
         },
         "Log cleanup worker failed"});
  d.add({"get_system_language", RunMode::Sync,
         [language = objects.rt ? objects.rt->environment.language : std::nullopt](Call&) -> Result {
           if (!language) return nullptr;
           return *language;
         }});
  d.add({"get_hardware_identity", RunMode::Blocking,
         [cache = objects.hardware_identity, executor = d.executor()](Call& call) -> Result {
           // The cache is shared between calls, so an identity found once can be reused. refresh
           // is passed on as an optional, leaving the default for a missing value to the service.
           auto identity = shell::services::get_hardware_identity(*executor, call.require(cache, "hardware_identity"),
                                                                  call.optional_arg<bool>("refresh"));
           if (!identity) return std::unexpected(identity.error());
           return *identity;
         },
         "Hardware identity probe failed"});
}

// Whether the settings' recognition mode runs the language model on this device: in the
// custom and cloud modes the provider answers, and only the speech server is local.
bool language_model_is_local(const state::TaskStore* store) {
  // A null store and a store without a config both end up as an empty optional, so the line below
  // needs only one test.
  auto config = store ? store->config() : std::nullopt;
  // Without settings the answer is true, so a verification then includes the language-model
  // server. Otherwise the mode text is normalised before the comparison: a text that normalises to
  // Local gives true, and one that normalises to another kind gives false.
  return !config || service::normalize_recognition_mode(config->recognitionMode.text()) == state::RecognitionKind::Local;
}

// The local AI runtime.
void register_local_ai_runtime(shell::commands::Dispatcher& d, const CommandTableObjects& objects) {
  // Starts the local servers the settings' mode uses (the language-model server only when the
  // language model runs here) for the given speech model and backend under a lease of its own;
  // the servers stay up while other leases hold them.
  d.add({"verify_local_ai_runtime", RunMode::Blocking,
         [local_ai = objects.local_ai, store = objects.store](Call& call) -> Result {
           // Three different objects report themselves missing under the key "runtime": this
           // supervisor, the Runtime behind get_task_processing_state and the TaskRuntime behind
           // get_running_local_task_count. The command name is needed to tell which one is absent.
           auto& supervisor = call.require(local_ai, "runtime");
           auto model = call.arg<std::string>("model");
           auto backend = call.arg<std::string>("backend");
           auto lease = supervisor.acquire();
           if (!lease) return std::unexpected(lease.error());
           // The mode is read from the store at each call, so a changed setting counts from the
           // next verification on. The store is not required: a null one is passed on and means a
           // local language model.
           auto verification = supervisor.verify_services_with_preference(
               model, language_model_is_local(store.get()), local_ai::runtime::preference_from_config(backend));
           // Released only after the verification, because the lease is what keeps the servers up
           // while they are checked. The outcome has no error branch: it goes out as the JSON
           // answer, while a refused lease is returned as an error.
           lease->release();
           return local_ai::runtime::verification_json(verification);
         },
         "Local AI runtime verification task failed"});
  d.add({"get_local_llm_hardware_profile", RunMode::Blocking,
         [lookup = objects.llm_runtime_executable](Call&) -> Result {
           // The lookup may be an empty function and is passed on as it is, since no lookup simply
           // counts as no installed runtime.
           return local_ai::runtime::hardware_profile_json(local_ai::runtime::get_local_llm_hardware_profile(lookup));
         },
         "Hardware profile check failed"});
}

// The application state store.
void register_app_state(shell::commands::Dispatcher& d, const CommandTableObjects& objects) {
  d.add({"save_onboarding_state", RunMode::Sync, [store = objects.store](Call& call) -> Result {
           auto& tasks = call.require(store, "store");
           auto value = call.arg<nlohmann::json>("onboardingState");
           std::optional<common::json::Value> onboarding;
           // JSON null leaves the optional empty, so sending null clears the saved onboarding
           // state. The page's own key order is not kept in any case: nlohmann::json sorts object
           // keys, so {"b":1,"a":2} is already a, b here.
           if (!value.is_null())
             onboarding = common::json::Value(common::json::sorted_keys(nlohmann::ordered_json(value)));
           // Only the onboarding field is assigned; the rest of the config stays as update_config
           // hands it in. The lambda refers to a local variable, so it has to run before
           // update_config returns.
           auto saved = tasks.update_config([&](state::AppConfig& config) { config.onboarding = onboarding; });
           if (!saved) return std::unexpected(saved.error());
           return nullptr;
         }});
  d.add({"load_publishing_state", RunMode::Sync, [publishing = objects.publishing](Call& call) -> Result {
           return state::state_json(call.require(publishing, "store").state());
         }});
  d.add({"save_publishing_settings", RunMode::Sync, [publishing = objects.publishing](Call& call) -> Result {
           auto& store = call.require(publishing, "store");
           // The small lambda bridges two JSON types: arg_with supplies nlohmann::json, and the
           // value is converted to ordered_json for read_settings_value.
           auto settings = call.arg_with<state::PublishingSettings>("settings", [](const nlohmann::json& value) {
             return state::read_settings_value(nlohmann::ordered_json(value));
           });
           auto saved = state::save_publishing_settings(store, std::move(settings));
           if (!saved) return std::unexpected(saved.error());
           // Answers with the state that the save returned, in the same form as
           // load_publishing_state, so the page need not load again.
           return state::state_json(*saved);
         }});
}

// The clip renders in the queue, for the activity report; none without a render queue.
std::function<std::vector<service::ActivityRender>()> queued_renders(
    const std::shared_ptr<render::ClipRenders>& clip_renders) {
  // This is an empty std::function, not one that returns an empty list. Calling it would throw
  // std::bad_function_call, so a user of it has to test it first.
  if (!clip_renders) return {};
  // The captured shared pointer keeps the render queue alive for as long as the function exists.
  // The queue is read at each call, and the list returned is a copy of ids and statuses that later
  // queue changes do not alter.
  return [clips = clip_renders] {
    std::vector<service::ActivityRender> out;
    for (const auto& s : clips->queue().items()) out.push_back({s.localId, s.status});
    return out;
  };
}

}  // namespace

// The objects must be in place before this call: a pointer put into the struct afterwards does not
// reach the handlers already built here. The struct itself may go away once the call returns, as
// those handlers hold copies of its members.
void register_command_table(shell::commands::Dispatcher& d, const CommandTableObjects& objects) {
  register_preview_face(d, objects.face_detector, folders_of(objects), log_of(objects));
  register_desktop_behavior(d, objects.desktop_behavior);
  // The values in the braces are matched by position, here and in the other braced lists below, so
  // their order must follow the receiving struct. Neighbours of the same type could be swapped
  // without a compile error.
  shell::commands::register_service_commands(
      d, {objects.store, objects.http, objects.tokens, folders_of(objects),
          objects.rt ? objects.rt->environment.update_helper_path : std::nullopt, log_of(objects)});
  const auto renders = queued_renders(objects.clip_renders);
  shell::commands::register_telemetry_commands(d, {objects.store,
                                                   objects.tokens,
                                                   objects.telemetry,
                                                   objects.diagnostics,
                                                   objects.performance,
                                                   {},
                                                   renders,
                                                   folders_of(objects).data,
                                                   log_of(objects)});
  register_local_models(d, objects.model_downloads);
  register_runtime_packages(d, objects.runtime_packages);
  register_user_files(d, objects.user_files, objects.runtime_packages);
  shell::commands::register_task_commands(d, objects.tasks, objects.playback);
  // Without a render queue these commands are not registered at all, so the page gets the
  // dispatcher's "not found" text instead of the missing-state text. The task services are
  // optional even then: without them allow_asset is passed as null.
  if (objects.clip_renders)
    shell::commands::register_render_commands(d, {objects.clip_renders, objects.promos, objects.playback,
                                                  objects.tasks ? objects.tasks->allow_asset : nullptr});
  // Registered only with import services, so their absence also shows as "not found".
  if (objects.imports) shell::commands::register_import_commands(d, objects.imports, objects.playback);
  shell::commands::register_project_commands(
      d, {objects.store, objects.tasks, objects.pause_hooks, objects.thumbnails, objects.thumbnail_inputs});
  register_tasks_and_windows(d, objects);
  register_runtime_and_shell(d, objects);
  register_local_ai_runtime(d, objects);
  register_app_state(d, objects);
}

}  // namespace shell::commands
