#pragma once
// How the task commands tell the page, the log and the service what a project is doing: the
// "task-progress" event, the stage report every running step goes through, the effective run
// configuration of a task, the wording of analysis errors and the best-effort reports.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "project/task_services.hpp"
#include "state/task_store.hpp"

namespace project {

inline constexpr std::string_view kOtherServer =
    "This project belongs to a different server environment. Create a new project in the current environment to "
    "continue analysis.";

// The payload of "task-progress": localId, status, progress, message, serverJobId, error.
nlohmann::ordered_json progress_event(const std::string& task_id, const std::string& status, const std::string& message,
                                      const std::optional<std::string>& job_id, double progress,
                                      const std::optional<std::string>& error);
void emit_progress(const TaskServices& services, const std::string& task_id, const std::string& status,
                   const std::string& message, const std::optional<std::string>& job_id, double progress,
                   const std::optional<std::string>& error);

// One stage report of a running step: "cancelled" (kind cancelled) when the task was cancelled
// or aborted; a failed record keeps its status; the store's save error ends it.
std::expected<void, common::Error> update_stage(const TaskServices& services, const std::string& task_id,
                                                const std::string& status, const std::string& message, double progress,
                                                const std::optional<std::string>& job_id);

// The private configuration of one run of `task` over the settings (the store's, else their
// defaults: TaskStore::config_or_defaults), or kOtherServer.
std::expected<state::AppConfig, common::Error> task_runtime_config(const state::AppConfig& settings,
                                                                   const state::ClipTask& task);
bool recognition_mode_allows_parallel_rendering(const state::RecognitionMode& mode);
bool is_cloud_mode(const state::RecognitionMode& mode);
bool is_local_ai_mode(const state::RecognitionMode& mode);
// Whether the project's analysis finds its clips from the video's own signals (the candidate
// analyses): it asks no language model and goes on without speech recognition.
bool analysis_from_signals(const state::ClipTask& task);

// "local_id=.. user_id=.. job_id=..", "<none>" for what is missing.
std::string task_log_context(const state::TaskStore& store, const std::string& task_id);
// The user-facing text of an analysis error.
std::string humanize_analysis_error(const std::string& error);
void log_task_failure_summary(const state::TaskStore& store, const std::string& task_id,
                              const common::log::LogSink& log);

// The page's access token for reports made with `config`; none for anonymous users.
std::optional<std::string> report_access_token(const TaskServices& services, const state::AppConfig& config);
// The run's end, and a cancellation that is no pause, told to the life observer with the
// stored record and its effective settings (nothing when either cannot be had).
void report_task_finished_best_effort(const TaskServices& services, const std::string& task_id, bool succeeded);
void report_task_cancelled_best_effort(const TaskServices& services, const std::string& task_id);
void upload_game_recognition_review_best_effort(const TaskServices& services, const state::AppConfig& config,
                                                const std::string& task_id, const std::filesystem::path& work_dir);

}  // namespace project
