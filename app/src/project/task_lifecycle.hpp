#pragma once
// The lifecycle commands of a project: start, resume, reanalyse, copy, delete, and the
// commands that carry local work across a restart (resume of interrupted and model-waiting
// projects, the stop before the application exits).
//
// Every argument comes from the page and is untrusted: identifiers are trimmed and parsed (a
// task id the store does not hold is "Task not found"; one that is no storage name is
// refused before it becomes a path), and deletion removes nothing outside the application
// data folder except the project's own temporary folder.
//
//   auto task = project::commands::start_task(services, request, apply_credentials, token);
//   auto left = project::commands::delete_local_project(services, id);   // blocks: run it on the pool
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/files/paths.hpp"
#include "project/task_services.hpp"
#include "state/pipeline_config.hpp"
#include "state/task_store.hpp"

namespace project {

using Tasks = std::vector<state::ClipTask>;
// Applies the cloud credentials of a command to its effective configuration (they are the
// page's; this layer does not read them).
using ApplyCredentials = std::function<std::expected<void, common::Error>(state::AppConfig&)>;

// The request of start_task (without its credentials).
struct StartTask {
  std::optional<std::string> localId;
  std::optional<std::string> urlImportAttemptId;
  std::optional<std::string> usageReservationKey;
  std::optional<double> sourceDurationSec;
  std::string sourceVideoPath;
  std::optional<std::string> recognitionMode;
  state::ProductionPreferences productionPreferences;
};

struct CopyTask {
  std::string sourceLocalId;
  std::string candidateStrategy;
  std::optional<std::string> localId;
  std::optional<std::string> usageReservationKey;
  std::optional<double> sourceDurationSec;
};

// What resume_task and reanalyze_task replace when the page sends them.
struct RequeueExtras {
  std::optional<std::string> usageReservationKey;
  std::optional<double> sourceDurationSec;
};

// A given id (trimmed of white space) parsed as a UUID in any standard spelling and written
// lowercase hyphenated; a new version 4 UUID when absent or blank; "Invalid local task ID"
// (invalid input).
std::expected<std::string, common::Error> settle_task_id(const std::optional<std::string>& given);

// The commands fail with the kind that says what happened: "Task not found" (not found), "Task is
// already running" (busy), a paused task or paused processing (paused), an argument that cannot
// be used (invalid input); failed otherwise.
std::expected<state::ClipTask, common::Error> start_task(const std::shared_ptr<TaskServices>& services,
                                                         const StartTask& request,
                                                         const ApplyCredentials& apply_credentials,
                                                         const std::string& access_token);
std::expected<state::ClipTask, common::Error> resume_task(const std::shared_ptr<TaskServices>& services,
                                                          const std::string& local_id,
                                                          const ApplyCredentials& apply_credentials,
                                                          const RequeueExtras& extras);
std::expected<state::ClipTask, common::Error> reanalyze_task(const std::shared_ptr<TaskServices>& services,
                                                             const std::string& job_id,
                                                             const ApplyCredentials& apply_credentials,
                                                             const RequeueExtras& extras);
std::expected<state::ClipTask, common::Error> copy_task_with_strategy(const std::shared_ptr<TaskServices>& services,
                                                                      const CopyTask& request,
                                                                      const ApplyCredentials& apply_credentials,
                                                                      const std::string& access_token);

// Stops the project's job, waits (every 50 ms, no limit) until nothing of it runs, renders,
// exports or makes thumbnails (new such work of it is refused meanwhile), then removes its renders, files and record;
// the sample project is hidden instead. Blocks.
std::expected<Tasks, common::Error> delete_local_project(const std::shared_ptr<TaskServices>& services,
                                                         const std::string& local_id);
// The project's folders and its final video (only when it lies inside the data folder and is
// not the source). A file that another of the `stored` projects names as its source or final
// video stays, wherever it lies, and `log` says so (empty: the installed session).
std::expected<void, common::Error> delete_project_artifacts(const common::files::AppPaths& folders,
                                                            const state::ClipTask& task, const Tasks& stored,
                                                            const common::log::LogSink& log = {});

// The number of jobs accepted.
std::expected<uint64_t, common::Error> resume_interrupted_tasks(const std::shared_ptr<TaskServices>& services,
                                                                const ApplyCredentials& apply_credentials);
std::expected<Tasks, common::Error> resume_model_waiting_tasks(const std::shared_ptr<TaskServices>& services,
                                                               bool retry_failed,
                                                               const std::vector<std::string>& local_ids);
std::expected<Tasks, common::Error> pause_local_tasks_for_exit(const std::shared_ptr<TaskServices>& services);

}  // namespace project
