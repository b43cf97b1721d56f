#include "shell/commands/service_commands.hpp"

#include <climits>
#include <cstdint>

#include "common/json/json_reader.hpp"
#include "common/threads/async_runtime.hpp"
#include "service/config_commands.hpp"
#include "service/http_client.hpp"
#include "service/publication_upload.hpp"
#include "common/files/paths.hpp"
#include "shell/commands/chosen_paths.hpp"
#include "shell/commands/command_args.hpp"
#include "service/update_check.hpp"
#include "service/update_helper.hpp"
#include "state/task_store.hpp"

namespace shell::commands {

using shell::commands::Call;
using shell::commands::Result;
using shell::commands::RunMode;

namespace {

std::optional<std::string> stored_proxy_mode(const std::shared_ptr<state::TaskStore>& store) {
  if (!store) return std::nullopt;
  auto config = store->config();
  if (!config) return std::nullopt;
  return config->proxyMode.text();
}

void register_updates(shell::commands::Dispatcher& d, const ServiceObjects& o) {
  d.add({"check_client_update", RunMode::Async, [store = o.store, http = o.http, log = o.log](Call& call) -> Result {
           auto& clients = call.require(http, "clients");
           service::UpdateCheckRequest request{
               call.arg<std::string>("serverUrl"),       call.arg<std::string>("installId"),
               call.arg<std::string>("currentVersion"),  call.arg<std::string>("platform"),
               call.optional_arg<std::string>("userId"), call.optional_arg<std::string>("locale"),
               call.optional_arg<std::string>("region"),
           };
           common::threads::JobContext ctx;
           auto answer = service::check_client_update(ctx, clients, stored_proxy_mode(store), request,
                                                      {.installation = service::running_installation(), .log = log});
           if (!answer) return std::unexpected(answer.error());
           return std::move(*answer);
         }});
  d.add({"report_client_update", RunMode::Async, [store = o.store, http = o.http, log = o.log](Call& call) -> Result {
           auto& clients = call.require(http, "clients");
           service::UpdateReportRequest request{
               call.arg<std::string>("serverUrl"),
               call.arg<std::string>("installId"),
               call.arg<std::string>("platform"),
               call.arg<std::string>("eventType"),
               call.optional_arg<std::string>("userId"),
               call.optional_arg<std::string>("currentVersion"),
               call.optional_arg<std::string>("targetVersion"),
               call.optional_arg<std::string>("status"),
               call.optional_arg<std::string>("message"),
           };
           common::threads::JobContext ctx;
           auto reported = service::report_client_update(ctx, clients, stored_proxy_mode(store), request, {.log = log});
           if (!reported) return std::unexpected(reported.error());
           return nullptr;
         }});
}

// The outer bounds of the window "main" in physical pixels; none without it.
std::optional<service::WindowBounds> main_window_bounds(const desktop::AppHandle& app) {
  auto info = app->window_info("main");
  if (!info || info->outer_width < 0 || info->outer_height < 0) return std::nullopt;
  auto in_range = [](int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; };
  if (!in_range(info->outer_x) || !in_range(info->outer_y) || info->outer_width > UINT32_MAX ||
      info->outer_height > UINT32_MAX)
    return std::nullopt;
  return service::WindowBounds{static_cast<int32_t>(info->outer_x), static_cast<int32_t>(info->outer_y),
                               static_cast<uint32_t>(info->outer_width), static_cast<uint32_t>(info->outer_height)};
}

std::expected<std::filesystem::path, common::Error> data_dir(const common::files::AppPaths& folders) {
  auto env = service::process_environment(folders, std::nullopt);
  if (!env) return std::unexpected(env.error());
  return env->data_dir;
}

void register_update_helper(shell::commands::Dispatcher& d, const common::files::AppPaths& folders,
                            const std::optional<std::string>& helper_path) {
  d.add({"start_update_helper", RunMode::Sync, [folders, helper_path](Call& call) -> Result {
           service::StartRequest request;
           request.updateMode = call.arg<std::string>("updateMode");
           request.environment = call.arg<std::string>("environment");
           request.currentVersion = call.arg<std::string>("currentVersion");
           request.targetVersion = call.arg<std::string>("targetVersion");
           request.downloadUrl = call.arg<std::string>("downloadUrl");
           request.sha256 = call.arg<std::string>("sha256");
           request.sizeBytes = call.optional_arg<uint64_t>("sizeBytes");
           request.releaseNotes = call.optional_arg<std::string>("releaseNotes");
           request.silent = call.arg<bool>("silent");
           auto env = service::process_environment(folders, helper_path);
           if (!env) return std::unexpected(env.error());
           env->main_window = main_window_bounds(call.app());
           auto started = service::start_update_helper(*env, request);
           if (!started) return std::unexpected(started.error());
           return std::move(*started);
         }});
  d.add({"get_update_helper_state", RunMode::Sync, [folders](Call&) -> Result {
           auto dir = data_dir(folders);
           if (!dir) return std::unexpected(dir.error());
           auto state = service::get_update_helper_state(*dir);
           if (!state) return std::unexpected(state.error());
           return std::move(*state);
         }});
  d.add({"restart_for_update", RunMode::Sync, [folders](Call& call) -> Result {
           auto dir = data_dir(folders);
           if (!dir) return std::unexpected(dir.error());
           auto app = call.app();
           auto done = service::restart_for_update(*dir, [app](int code) { app->exit(code); });
           if (!done) return std::unexpected(done.error());
           return nullptr;
         }});
  d.add({"cleanup_macos_update_backup", RunMode::Sync, [folders](Call&) -> Result {
           auto env = service::process_environment(folders, std::nullopt);
           if (!env) return std::unexpected(env.error());
           if (!env->executable)
             return std::unexpected(common::Error::failed("Kestrova is not running from an installation folder"));
           auto removed = service::cleanup_macos_update_backup(env->data_dir, *env->executable);
           if (!removed) return std::unexpected(removed.error());
           return *removed;
         }});
}

// An optional argument read by its own reader; absent and null give none.
template <class T, class Reader>
std::optional<T> optional_record(Call& call, std::string_view key, Reader reader) {
  auto value = call.optional_arg<nlohmann::json>(key);
  if (!value) return std::nullopt;
  auto read = reader(*value);
  if (!read) call.fail(key, read.error());
  return std::move(*read);
}

service::SaveConfigArgs save_config_args(Call& call) {
  service::SaveConfigArgs a;
  a.userId = call.optional_arg<std::string>("userId");
  a.serverUrl = call.arg<std::string>("serverUrl");
  a.enableHardwareDecode = call.optional_arg<bool>("enableHardwareDecode");
  a.candidateStrategy = call.arg<std::string>("candidateStrategy");
  a.proxyMode = call.optional_arg<std::string>("proxyMode");
  a.clipStorageLocation = call.optional_arg<std::string>("clipStorageLocation");
  a.whisperModel = call.optional_arg<std::string>("whisperModel");
  a.recognitionMode = call.optional_arg<std::string>("recognitionMode");
  a.localAiBackend = call.optional_arg<std::string>("localAiBackend");
  a.localRecognitionModel = call.optional_arg<std::string>("localRecognitionModel");
  a.localSpeakerEnrollmentPath = call.optional_arg<std::string>("localSpeakerEnrollmentPath");
  a.providerBaseUrl = call.optional_arg<std::string>("providerBaseUrl");
  a.providerApiKey = call.optional_arg<std::string>("providerApiKey");
  a.providerModel = call.optional_arg<std::string>("providerModel");
  a.providerContextTokens = call.optional_arg<uint64_t>("providerContextTokens");
  a.cloudRecognitionModel = call.optional_arg<std::string>("cloudRecognitionModel");
  auto notifications =
      [](const nlohmann::json& v) -> std::expected<std::optional<state::NotificationPreferences>, std::string> {
    auto read = shell::commands::read_notification_preferences(v);
    if (!read) return std::unexpected(read.error().message());
    return std::move(*read);
  };
  a.localNotifications =
      optional_record<std::optional<state::NotificationPreferences>>(call, "localNotifications", notifications)
          .value_or(std::nullopt);
  a.emailNotifications =
      optional_record<std::optional<state::NotificationPreferences>>(call, "emailNotifications", notifications)
          .value_or(std::nullopt);
  a.preventSystemSleep = call.optional_arg<bool>("preventSystemSleep");
  a.usageAnalytics = call.optional_arg<bool>("usageAnalytics");
  a.productionDefaults = optional_record<state::ProductionPreferences>(
      call, "productionDefaults",
      [](const nlohmann::json& v) -> std::expected<state::ProductionPreferences, std::string> {
        auto preferences = state::read_preferences_value(v);
        if (!preferences) return std::unexpected(preferences.error().message());
        return std::move(*preferences);
      });
  return a;
}

void register_config(shell::commands::Dispatcher& d, const ServiceObjects& o) {
  d.add({"load_config", RunMode::Sync, [store = o.store](Call& call) -> Result {
           auto config = service::load_config(call.require(store, "store"));
           if (!config) return nullptr;
           return state::config_to_value(*config);
         }});
  d.add({"save_config", RunMode::Sync, [store = o.store, log = o.log](Call& call) -> Result {
           auto& tasks = call.require(store, "store");
           auto args = save_config_args(call);
           if (auto chosen = shell::commands::check_clip_folder_choice(call, store, args.clipStorageLocation); !chosen)
             return std::unexpected(chosen.error());
           auto saved = service::save_config(tasks, std::move(args), log);
           if (!saved) return std::unexpected(saved.error());
           return state::config_to_value(*saved);
         }});
  d.add({"open_external_url", RunMode::Sync, [log = o.log](Call& call) -> Result {
           auto opened = service::open_external_url(call.arg<std::string>("url"), log);
           if (!opened) return std::unexpected(opened.error());
           return nullptr;
         }});
  d.add({"dev_reset_auth", RunMode::Sync, [](Call&) -> Result {
           return std::unexpected(common::Error::failed("dev_reset_auth is only available in development builds"));
         }});
}

void register_publication(shell::commands::Dispatcher& d, const ServiceObjects& o) {
  d.add({"compute_file_sha256", RunMode::Blocking,
         [folders = o.folders](Call& call) -> Result {
           auto path = call.arg<std::string>("path");
           auto data = folders.data_dir();
           if (!data) return std::unexpected(data.error());
           auto digest = service::compute_file_sha256(*data, path);
           if (!digest) return std::unexpected(digest.error());
           return *digest;
         },
         "Publication hash task failed"});
  d.add({"upload_file_to_signed_url", RunMode::Blocking,
         [store = o.store, http = o.http, folders = o.folders, log = o.log](Call& call) -> Result {
           auto& clients = call.require(http, "clients");
           service::SignedUpload upload;
           upload.path = call.arg<std::string>("path");
           upload.url = call.arg<std::string>("url");
           upload.method = call.arg<std::string>("method");
           for (auto& [name, value] : call.arg<std::map<std::string, std::string>>("headers"))
             upload.headers.emplace_back(name, value);
           auto data = folders.data_dir();
           if (!data) return std::unexpected(data.error());
           auto done = service::upload_file_to_signed_url(clients, *data, stored_proxy_mode(store).value_or("none"),
                                                          upload, {.log = log});
           if (!done) return std::unexpected(done.error());
           return nullptr;
         },
         "Publication upload task failed"});
}

}  // namespace

service::Emitter window_emitter(const desktop::AppHandle& app) {
  std::weak_ptr<desktop::Backend> weak = app;
  return [weak](const std::string& event, const std::string& payload) -> std::expected<void, common::Error> {
    auto backend = weak.lock();
    if (!backend) return std::unexpected(common::Error::failed("the application has ended"));
    auto value = common::json::parse<nlohmann::ordered_json>(payload);
    if (!value) return std::unexpected(value.error());
    backend->emit(event, *value);
    return {};
  };
}

void register_service_commands(shell::commands::Dispatcher& d, const ServiceObjects& o) {
  register_updates(d, o);
  register_update_helper(d, o.folders, o.update_helper_path);
  register_config(d, o);
  register_publication(d, o);
  d.add({"provide_access_token", RunMode::Sync, [tokens = o.tokens](Call& call) -> Result {
           auto& bridge = call.require(tokens, "bridge");
           auto request_id = call.arg<std::string>("requestId");
           auto token = call.optional_arg<std::string>("accessToken");
           if (auto done = bridge.provide_access_token(request_id, token); !done) return std::unexpected(done.error());
           return nullptr;
         }});
}

}  // namespace shell::commands
