#include "shell/commands/project_commands.hpp"

#include "common/json/json_record.hpp"
#include "common/text/utf8.hpp"
#include "project/exports/analysis_export.hpp"
#include "project/exports/batch_export.hpp"
#include "project/exports/clip_export.hpp"
#include "project/exports/export_requests.hpp"
#include "project/data/artifacts.hpp"
#include "project/data/covers.hpp"
#include "project/data/thumbnails.hpp"
#include "project/project_source.hpp"
#include "project/task_inspection.hpp"
#include "project/task_pause_commands.hpp"
#include "project/task_services.hpp"
#include "runtime/runtime.hpp"
#include "shell/commands/chosen_paths.hpp"
#include "shell/commands/command_args.hpp"
#include "state/pipeline_config.hpp"
#include "state/task_store.hpp"

template <>
struct common::json::RecordDef<project::AbortRequest> {
  static const RecordDefinition<project::AbortRequest>& get() {
    using R = project::AbortRequest;
    static const RecordDefinition<R> def{
        "AbortLocalPipelineRequest",
        {field("localId", &R::localId, Presence::Optional), field("jobId", &R::jobId, Presence::Optional),
         field("message", &R::message, Presence::Optional), field("error", &R::error, Presence::Optional)},
        false};
    return def;
  }
};

namespace shell::commands {

using shell::commands::Call;
using shell::commands::Result;
using shell::commands::RunMode;
namespace fs = std::filesystem;

namespace {

nlohmann::ordered_json task_list_json(const std::vector<state::ClipTask>& tasks) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& t : tasks) out.push_back(state::task_to_value(t));
  return out;
}

Result tasks_result(const std::expected<std::vector<state::ClipTask>, common::Error>& tasks) {
  if (!tasks) return std::unexpected(tasks.error());
  return task_list_json(*tasks);
}

Result path_result(const std::expected<fs::path, common::Error>& path) {
  if (!path) return std::unexpected(path.error());
  return common::text::lossy_utf8(path->native());
}

// The page's continue sessions, each applying its own cloud credentials.
std::vector<project::ContinueSession> continue_sessions(const Call& call) {
  auto sessions =
      call.arg_with<std::vector<shell::commands::ContinueTaskSession>>("sessions", shell::commands::read_sessions);
  (void)call.arg_with<shell::commands::AuthContext>("authContext", shell::commands::read_auth_context);
  std::vector<project::ContinueSession> out;
  for (auto& s : sessions) {
    auto creds = s.orvaneCloudCredentials;
    out.push_back({s.localId, s.usageReservationKey, s.sourceDurationSec,
                   [creds](state::AppConfig& config) -> std::expected<void, common::Error> {
                     return shell::commands::apply_orvane_cloud_credentials(config, creds);
                   }});
  }
  return out;
}

// The program's runtime (its task activities), none when this start has no task services.
std::shared_ptr<runtime::Runtime> runtime_of(const ProjectObjects& o) { return o.tasks ? o.tasks->rt : nullptr; }

runtime::Activities* activities_of(const std::shared_ptr<runtime::Runtime>& rt) {
  return rt ? &rt->activities : nullptr;
}

// The program's folders, none without a runtime.
common::files::AppPaths runtime_folders(const std::shared_ptr<runtime::Runtime>& rt) {
  return rt ? rt->app_paths : common::files::AppPaths{};
}

const project::PauseHooks& hooks_of(const std::shared_ptr<project::PauseHooks>& hooks) {
  static const project::PauseHooks kNone;
  return hooks ? *hooks : kNone;
}

void register_lifecycle(shell::commands::Dispatcher& d, const ProjectObjects& o) {
  d.add({"pause_task", RunMode::Blocking,
         [tasks = o.tasks, hooks = o.pause_hooks](Call& call) -> Result {
           call.require(tasks, "tasks");
           auto id = call.arg<std::string>("localId");
           return tasks_result(project::pause_task(tasks, hooks_of(hooks), id));
         },
         "Unable to pause the task"});
  d.add({"pause_all_tasks", RunMode::Blocking,
         [tasks = o.tasks, hooks = o.pause_hooks](Call& call) -> Result {
           call.require(tasks, "tasks");
           return tasks_result(project::pause_all_tasks(tasks, hooks_of(hooks)));
         },
         "Unable to pause tasks"});
  d.add({"continue_task", RunMode::Sync, [tasks = o.tasks, hooks = o.pause_hooks](Call& call) -> Result {
           call.require(tasks, "tasks");
           auto id = call.arg<std::string>("localId");
           auto sessions = continue_sessions(call);
           return tasks_result(project::continue_paused_tasks(tasks, hooks_of(hooks), sessions, id));
         }});
  d.add({"continue_all_tasks", RunMode::Sync, [tasks = o.tasks, hooks = o.pause_hooks](Call& call) -> Result {
           call.require(tasks, "tasks");
           auto sessions = continue_sessions(call);
           return tasks_result(project::continue_paused_tasks(tasks, hooks_of(hooks), sessions, std::nullopt));
         }});
  d.add({"relink_task_source", RunMode::Blocking,
         [tasks = o.tasks, hooks = o.pause_hooks](Call& call) -> Result {
           auto id = call.arg<std::string>("localId");
           auto path = call.arg<std::string>("sourceVideoPath");
           call.require(tasks, "tasks");
           auto task = project::relink_task_source(tasks, hooks_of(hooks), id, path);
           if (!task) return std::unexpected(task.error());
           return state::task_to_value(*task);
         },
         "Source recovery: Could not locate the original video. Try again."});
  d.add({"abort_local_pipeline", RunMode::Sync, [tasks = o.tasks](Call& call) -> Result {
           call.require(tasks, "tasks");
           auto request = call.arg<project::AbortRequest>("request");
           return project::abort_local_pipeline(tasks, request);
         }});
}

void register_project_data(shell::commands::Dispatcher& d, const ProjectObjects& o) {
  d.add({"load_task_artifacts", RunMode::Blocking,
         [store = o.store](Call& call) -> Result {
           auto& tasks = call.require(store, "store");
           auto bundle = project::data::load_task_artifacts_blocking(tasks, call.arg<std::string>("localId"));
           if (!bundle) return std::unexpected(bundle.error());
           return project::exports::artifact_bundle_json(*bundle);
         },
         "Load task artifacts failed"});
  d.add({"get_project_library_stats", RunMode::Blocking,
         [store = o.store, folders = runtime_folders(runtime_of(o))](Call& call) -> Result {
           auto& tasks = call.require(store, "store");
           return project::data::project_library_stats_json(
               project::data::get_project_library_stats_blocking(folders, tasks));
         },
         "Load project library stats failed"});
  d.add({"ensure_task_thumbnails", RunMode::Blocking,
         [store = o.store, generator = o.thumbnails, inputs = o.thumbnail_inputs,
          rt = runtime_of(o)](Call& call) -> Result {
           auto& tasks = call.require(store, "store");
           auto& thumbnails = call.require(generator, "thumbnails");
           auto request = call.arg_with<project::exports::EnsureTaskThumbnailsRequest>(
               "request", project::exports::read_ensure_task_thumbnails_request);
           project::data::TaskThumbnailInputs with = inputs ? *inputs : project::data::TaskThumbnailInputs{};
           with.generator = &thumbnails;
           with.activities = activities_of(rt);
           auto results = project::data::ensure_task_thumbnails(runtime_folders(rt), tasks, with, request);
           if (!results) return std::unexpected(results.error());
           return project::data::thumbnail_results_json(*results);
         },
         "Thumbnail worker failed"});
  d.add({"ensure_project_cover_thumbnails", RunMode::Blocking,
         [store = o.store, generator = o.thumbnails, inputs = o.thumbnail_inputs,
          rt = runtime_of(o)](Call& call) -> Result {
           auto& tasks = call.require(store, "store");
           auto& thumbnails = call.require(generator, "thumbnails");
           auto results = project::data::ensure_project_cover_thumbnails(
               runtime_folders(rt), tasks, thumbnails, call.arg<std::string>("localId"),
               inputs ? inputs->allow_asset : nullptr, activities_of(rt));
           if (!results) return std::unexpected(results.error());
           return project::data::thumbnail_results_json(*results);
         },
         "Thumbnail worker failed"});
  d.add({"save_project_automation", RunMode::Sync, [store = o.store](Call& call) -> Result {
           auto& tasks = call.require(store, "store");
           auto id = call.arg<std::string>("localId");
           auto preferences = call.arg_with<state::ProductionPreferences>(
               "preferences", [](const nlohmann::json& v) { return state::read_preferences_value(v); });
           auto saved = project::save_project_automation(tasks, id, preferences);
           if (!saved) return std::unexpected(saved.error());
           return state::task_to_value(*saved);
         }});
  // Diagnostics; the windows' permission list leaves them out.
  d.add({"inspect_client_pipeline_graph", RunMode::Sync, [](Call& call) -> Result {
           auto graph = project::inspect_client_pipeline_graph(call.optional_arg<std::string>("analysisMode"));
           if (!graph) return std::unexpected(graph.error());
           return std::move(*graph);
         }});
  d.add({"evaluate_client_highlight_recall", RunMode::Sync, [rt = runtime_of(o)](Call& call) -> Result {
           project::RecallRequest request{call.arg<std::string>("localId"), call.arg<std::string>("groundTruthPath"),
                                          call.optional_arg<double>("boundaryToleranceSec"),
                                          call.optional_arg<double>("minimumCoverage"),
                                          call.optional_arg<double>("maximumClipDurationSec")};
           auto report = project::evaluate_client_highlight_recall(runtime_folders(rt), request);
           if (!report) return std::unexpected(report.error());
           return std::move(*report);
         }});
}

// Exports from or into a project's folders count as its activities (see the blocking bodies).
void register_exports(shell::commands::Dispatcher& d, const ProjectObjects& o) {
  d.add({"export_highlight_clip", RunMode::Blocking,
         [rt = runtime_of(o), store = o.store](Call& call) -> Result {
           auto request = call.arg_with<project::exports::ExportHighlightClipRequest>(
               "request", project::exports::read_export_highlight_clip_request);
           if (auto chosen = shell::commands::check_export_folder(call, store, request.outputDir); !chosen)
             return std::unexpected(chosen.error());
           return path_result(
               project::exports::export_highlight_clip_blocking(runtime_folders(rt), request, activities_of(rt)));
         },
         "Highlight export task failed"});
  d.add({"batch_export_highlights", RunMode::Blocking,
         [rt = runtime_of(o), store = o.store](Call& call) -> Result {
           auto request = call.arg_with<project::exports::BatchExportHighlightsRequest>(
               "request", project::exports::read_batch_export_highlights_request);
           if (auto chosen = shell::commands::check_export_folder(call, store, request.outputDir); !chosen)
             return std::unexpected(chosen.error());
           auto app = call.app();
           auto sink = [app](const nlohmann::ordered_json& payload) {
             if (app) app->emit("original-clip-export-progress", payload);
           };
           return path_result(project::exports::batch_export_highlights_blocking(
               runtime_folders(rt), request, sink, project::exports::media_core_exact_export(), activities_of(rt)));
         },
         "Batch highlight export task failed"});
  d.add({"export_task_manifest", RunMode::Blocking,
         [rt = runtime_of(o), store = o.store](Call& call) -> Result {
           auto request = call.arg_with<project::exports::ExportTaskManifestRequest>(
               "request", project::exports::read_export_task_manifest_request);
           if (auto chosen = shell::commands::check_export_folder(call, store, request.outputDir); !chosen)
             return std::unexpected(chosen.error());
           return path_result(
               project::exports::export_task_manifest_blocking(runtime_folders(rt), request, activities_of(rt)));
         },
         "Manifest export task failed"});
}

}  // namespace

void register_project_commands(shell::commands::Dispatcher& d, const ProjectObjects& objects) {
  register_lifecycle(d, objects);
  register_project_data(d, objects);
  register_exports(d, objects);
}

}  // namespace shell::commands
