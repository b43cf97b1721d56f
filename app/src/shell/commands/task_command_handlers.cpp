#include "shell/commands/task_command_handlers.hpp"

#include "project/task_lifecycle.hpp"
#include "project/task_services.hpp"
#include "shell/commands/command_args.hpp"
#include "shell/commands/command_args_codec.hpp"
#include "shell/playback/playback_server.hpp"
#include "shell/commands/source_paths.hpp"
#include "state/task_store.hpp"

namespace shell::commands {

using shell::commands::Call;
using shell::commands::Result;
using shell::commands::RunMode;
using Tasks = std::shared_ptr<project::TaskServices>;

namespace {

nlohmann::ordered_json tasks_json(const std::vector<state::ClipTask>& tasks) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& task : tasks) out.push_back(state::task_to_value(task));
  return out;
}

Result task_result(const std::expected<state::ClipTask, common::Error>& task) {
  if (!task) return std::unexpected(task.error());
  return state::task_to_value(*task);
}

Result list_result(const std::expected<std::vector<state::ClipTask>, common::Error>& tasks) {
  if (!tasks) return std::unexpected(tasks.error());
  return tasks_json(*tasks);
}

project::ApplyCredentials credentials(std::optional<shell::commands::OrvaneCloudCredentials> creds) {
  return [creds = std::move(creds)](state::AppConfig& config) -> std::expected<void, common::Error> {
    return shell::commands::apply_orvane_cloud_credentials(config, creds);
  };
}

shell::commands::AuthContext auth(Call& call) {
  return call.arg_with<shell::commands::AuthContext>("authContext", shell::commands::read_auth_context);
}

project::RequeueExtras extras(Call& call) {
  return {call.optional_arg<std::string>("usageReservationKey"), call.optional_arg<double>("sourceDurationSec")};
}

std::optional<shell::commands::OrvaneCloudCredentials> optional_credentials(Call& call) {
  return call.optional_arg<shell::commands::OrvaneCloudCredentials>("orvaneCloudCredentials");
}

void register_lifecycle(shell::commands::Dispatcher& d, const Tasks& tasks) {
  d.add({"start_task", RunMode::Sync, [tasks](Call& call) -> Result {
           call.require(tasks, "store");
           auto request =
               call.arg_with<shell::commands::StartTaskRequest>("request", shell::commands::read_start_task_request);
           auto token = auth(call);
           project::StartTask start{request.localId,
                                    request.urlImportAttemptId,
                                    request.usageReservationKey,
                                    request.sourceDurationSec,
                                    request.sourceVideoPath,
                                    request.recognitionMode,
                                    request.productionPreferences};
           return task_result(
               project::start_task(tasks, start, credentials(request.orvaneCloudCredentials), token.accessToken));
         }});
  d.add({"resume_task", RunMode::Sync, [tasks](Call& call) -> Result {
           call.require(tasks, "store");
           auto id = call.arg<std::string>("localId");
           (void)auth(call);
           auto creds = optional_credentials(call);
           return task_result(project::resume_task(tasks, id, credentials(std::move(creds)), extras(call)));
         }});
  d.add({"reanalyze_task", RunMode::Sync, [tasks](Call& call) -> Result {
           call.require(tasks, "store");
           auto job = call.arg<std::string>("jobId");
           (void)auth(call);
           auto creds = optional_credentials(call);
           return task_result(project::reanalyze_task(tasks, job, credentials(std::move(creds)), extras(call)));
         }});
  d.add({"copy_task_with_strategy", RunMode::Sync, [tasks](Call& call) -> Result {
           call.require(tasks, "store");
           auto request =
               call.arg_with<shell::commands::CopyTaskRequest>("request", shell::commands::read_copy_task_request);
           auto token = auth(call);
           project::CopyTask copy{request.sourceLocalId, request.candidateStrategy, request.localId,
                                  request.usageReservationKey, request.sourceDurationSec};
           return task_result(project::copy_task_with_strategy(tasks, copy, credentials(request.orvaneCloudCredentials),
                                                               token.accessToken));
         }});
  d.add({"delete_local_project", RunMode::Blocking,
         [tasks](Call& call) -> Result {
           call.require(tasks, "store");
           return list_result(project::delete_local_project(tasks, call.arg<std::string>("localId")));
         },
         "Delete project task failed"});
  d.add({"resume_interrupted_tasks", RunMode::Sync, [tasks](Call& call) -> Result {
           call.require(tasks, "store");
           (void)auth(call);
           auto resumed = project::resume_interrupted_tasks(tasks, credentials(optional_credentials(call)));
           if (!resumed) return std::unexpected(resumed.error());
           return *resumed;
         }});
  d.add({"resume_model_waiting_tasks", RunMode::Sync, [tasks](Call& call) -> Result {
           call.require(tasks, "store");
           auto retry = call.arg<bool>("retryFailed");
           auto ids = call.arg<std::vector<std::string>>("localIds");
           return list_result(project::resume_model_waiting_tasks(tasks, retry, ids));
         }});
  d.add({"pause_local_tasks_for_exit", RunMode::Sync, [tasks](Call& call) -> Result {
           call.require(tasks, "store");
           return list_result(project::pause_local_tasks_for_exit(tasks));
         }});
}

void register_source_paths(shell::commands::Dispatcher& d, const Tasks& tasks,
                           const std::shared_ptr<shell::playback::PlaybackServer>& playback) {
  d.add({"probe_source_video", RunMode::Blocking,
         [tasks](Call& call) -> Result {
           auto duration = shell::commands::probe_source_video(call.arg<std::string>("sourceVideoPath"),
                                                               tasks ? tasks->log() : common::log::LogSink());
           if (!duration) return std::unexpected(duration.error());
           return *duration;
         },
         "Unable to inspect the source video"});
  d.add({"probe_source_video_resolution", RunMode::Blocking,
         [](Call& call) -> Result {
           auto size = shell::commands::probe_source_video_resolution(call.arg<std::string>("sourceVideoPath"));
           if (!size) return std::unexpected(size.error());
           return nlohmann::ordered_json{{"width", size->width}, {"height", size->height}};
         },
         "Unable to inspect the source video resolution"});
  d.add({"resolve_source_video_path", RunMode::Sync, [tasks](Call& call) -> Result {
           auto& s = call.require(tasks, "store");
           auto path = shell::commands::resolve_source_video_path(*s.store, call.arg<std::string>("localId"));
           if (!path) return std::unexpected(path.error());
           return path->string();
         }});
  d.add({"resolve_playback_video_path", RunMode::Sync, [tasks, playback](Call& call) -> Result {
           auto& s = call.require(tasks, "store");
           auto path = shell::commands::resolve_source_video_path(*s.store, call.arg<std::string>("localId"));
           if (!path) return std::unexpected(path.error());
           if (!s.allow_asset) return std::unexpected(common::Error::failed("Cannot access asset scope"));
           if (auto allowed = s.allow_asset(*path); !allowed) return std::unexpected(allowed.error());
           auto& server = call.require(playback, "playback_server");
           auto url = server.url_for(*path);
           if (!url) return std::unexpected(url.error());
           return *url;
         }});
  d.add({"reveal_task_source", RunMode::Sync, [tasks](Call& call) -> Result {
           auto& s = call.require(tasks, "store");
           if (auto shown = shell::commands::reveal_task_source(*s.store, call.arg<std::string>("localId")); !shown)
             return std::unexpected(shown.error());
           return nullptr;
         }});
}

}  // namespace

void register_task_commands(shell::commands::Dispatcher& d, const Tasks& tasks,
                            const std::shared_ptr<shell::playback::PlaybackServer>& playback) {
  register_lifecycle(d, tasks);
  register_source_paths(d, tasks, playback);
}

}  // namespace shell::commands
