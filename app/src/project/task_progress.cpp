/*
 * Carries the state of a running task to the store, the log, the page and the optional life
 * observer. A stage report passes through update_stage, which stops on cancellation, logs a real
 * change, saves the record, tells the observer and then emits the page event. The observer reports
 * build their settings through task_runtime_config and their token through report_access_token, so
 * a task made for another server gets no such report. The remaining functions word errors, format
 * log context and choose behaviour by recognition or analysis mode.
 */
#include "project/task_progress.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <initializer_list>

#include "common/log/logger.hpp"
#include "common/text/text.hpp"
#include "common/text/text_lists.hpp"
#include "common/time_util.hpp"
#include "common/crypto/uuid.hpp"
#include "pipeline/graphs/pipelines.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_cancel.hpp"
#include "service/config_commands.hpp"
#include "service/http_client.hpp"

namespace project {

namespace {

// A blank value counts as missing, so a log field is not left empty after its equals sign.
std::string or_none(const std::optional<std::string>& value) {
  if (!value || common::text::is_blank(*value)) return "<none>";
  return *value;
}

using common::text::contains_any;

bool stage_changed(const std::optional<state::ClipTask>& record, const std::string& status, const std::string& message,
                   double progress, const std::optional<std::string>& job_id) {
  if (!record) return true;
  if (record->status != status || record->message != message) return true;
  if (common::text::fixed(record->progress, 3) != common::text::fixed(progress, 3)) return true;
  // A missing or blank job id is no news. A real one counts when the record holds a different id
  // or none yet.
  return job_id && !common::text::is_blank(*job_id) && record->serverJobId != job_id;
}

}  // namespace

nlohmann::ordered_json progress_event(const std::string& task_id, const std::string& status, const std::string& message,
                                      const std::optional<std::string>& job_id, double progress,
                                      const std::optional<std::string>& error) {
  nlohmann::ordered_json out;
  out["localId"] = task_id;
  out["status"] = status;
  out["progress"] = progress;
  out["message"] = message;
  // Absent values are sent as null instead of being left out, so the payload has the same six keys
  // whatever the stage.
  out["serverJobId"] = job_id ? nlohmann::ordered_json(*job_id) : nlohmann::ordered_json(nullptr);
  out["error"] = error ? nlohmann::ordered_json(*error) : nlohmann::ordered_json(nullptr);
  return out;
}

void emit_progress(const TaskServices& s, const std::string& task_id, const std::string& status,
                   const std::string& message, const std::optional<std::string>& job_id, double progress,
                   const std::optional<std::string>& error) {
  // The emit callback is optional; without it the call does nothing.
  if (!s.emit) return;
  try {
    s.emit("task-progress", progress_event(task_id, status, message, job_id, progress, error));
  } catch (const std::exception&) {
    // A failed emission is ignored.
  }
}

std::expected<void, common::Error> update_stage(const TaskServices& s, const std::string& task_id,
                                                const std::string& status, const std::string& message, double progress,
                                                const std::optional<std::string>& job_id) {
  // Checked before anything is logged, saved or emitted, so a report arriving after cancellation
  // leaves no trace and the caller receives the cancelled error to stop on.
  if (s.rt->cancels.was_aborted_externally(task_id) || s.rt->cancels.is_cancelled(task_id))
    return std::unexpected(common::Error::cancelled());
  // Read before the update below; afterwards the record would already hold the new values and the
  // comparison would find nothing to log.
  auto record = s.store->task(task_id);
  if (stage_changed(record, status, message, progress, job_id)) {
    std::string job = job_id && !common::text::is_blank(*job_id) ? " job_id=" + *job_id : "";
    s.log().log_event("info", "task-stage",
                      "local_id=" + task_id + job + " status=" + status +
                          " progress=" + common::text::fixed(progress, 3) + " message=" + message);
  }
  auto updated = s.store->update_task(task_id, [&](state::ClipTask& t) {
    // Set ahead of the early return, so even a failed record that keeps its other fields gets a
    // new time.
    t.updatedAt = common::unix_seconds_text();
    // A late report from a running step must not revive a failed task. A report whose own status
    // is "failed" passes and may replace message and progress.
    if (t.status == "failed" && status != "failed") return;
    t.status = status;
    t.progress = progress;
    t.message = message;
    // Null leaves the stored id alone. A blank string is still a value and replaces it, although
    // stage_changed ignores it.
    if (job_id) t.serverJobId = job_id;
  });
  if (!updated) return std::unexpected(updated.error());
  // Two layers are tested: the outer one carried the save error handled above, the inner one tells
  // whether there is a record to hand to the observer.
  if (*updated && s.life) {
    // When the settings cannot be built, only the observer is skipped; the page event still goes
    // out and the stage succeeds.
    if (auto config = task_runtime_config(s.store->config_or_defaults(), **updated)) {
      s.life->stage(*config, **updated, message, status, report_access_token(s, *config));
    }
  }
  // The event carries the arguments, not the saved record, so for a failed record the page
  // receives the reported status while the store keeps "failed".
  emit_progress(s, task_id, status, message, job_id, progress, std::nullopt);
  return {};
}

std::expected<state::AppConfig, common::Error> task_runtime_config(const state::AppConfig& settings,
                                                                   const state::ClipTask& task) {
  // Changes go into a copy; the caller's settings stay as they were.
  state::AppConfig config = settings;
  // Both addresses are normalised first, so spelling differences such as a trailing slash do not
  // count as another server. A task that can follow the current server skips the comparison.
  if (!task.can_follow_current_server() &&
      service::normalize_server_url(task.serverUrl) != service::normalize_server_url(config.serverUrl))
    return std::unexpected(common::Error::failed(std::string(kOtherServer)));
  config.userId = task.userId;
  config.candidateStrategy = task.candidateStrategy;
  config.recognitionMode = service::normalize_recognition_mode(task.llmMode.text());
  // The new id lives only in this copy. While the stored id stays blank, two calls for the same
  // task give two different ids.
  if (common::text::is_blank(config.installId)) config.installId = common::crypto::uuid_v4();
  return config;
}

bool recognition_mode_allows_parallel_rendering(const state::RecognitionMode& mode) { return is_cloud_mode(mode); }
bool is_cloud_mode(const state::RecognitionMode& mode) { return state::is_cloud(mode); }
bool is_local_ai_mode(const state::RecognitionMode& mode) { return state::uses_local_ai(mode); }

// Tests for anything other than FullAnalysis, so a pipeline kind added later counts as signal
// based unless this is changed.
bool analysis_from_signals(const state::ClipTask& task) {
  return pipeline::graphs::kind_for_analysis_mode(task.productionPreferences.analysisMode) !=
         pipeline::graphs::ClientPipelineKind::FullAnalysis;
}

std::string task_log_context(const state::TaskStore& store, const std::string& task_id) {
  auto task = store.task(task_id);
  std::optional<std::string> user = task ? std::optional<std::string>(task->userId) : std::nullopt;
  std::optional<std::string> job = task ? task->serverJobId : std::nullopt;
  return "local_id=" + task_id + " user_id=" + or_none(user) + " job_id=" + or_none(job);
}

// Matching uses a lower-case copy, while the original text is appended as details. The rules run
// in order and the first match wins; a text that fits none is returned unchanged.
std::string humanize_analysis_error(const std::string& error) {
  const std::string lower = common::text::to_lower_ascii(error);
  const bool list = contains_any(lower, {"word list", "profanity list", "profanity filter list"});
  const bool profanity = lower.find("profanity") != std::string::npos && list;
  // Tried before the download rule, so an error that mentions both writing and downloading gets
  // the disk advice.
  if (profanity && contains_any(lower, {"save", "write"}))
    return "Kestrova could not save the profanity filter word list. Check free disk space and write access to the "
           "app data folder, then retry this project. Details: " +
           error;
  if (profanity && contains_any(lower, {"download", "get profanity list configuration"}))
    return "Kestrova could not prepare the profanity filter word list. Check your connection, then retry this "
           "project. Details: " +
           error;
  // Needs a mark of the analysis service and a mark of an outage together. A bare "HTTP 503
  // Service Unavailable" names no service and stays as it is.
  if (contains_any(lower, {"smart-clip analysis service", "smart-clips/run", ":8695"}) &&
      contains_any(lower, {"503", "service unavailable", "connection refused", "connect error"}))
    return "The analysis service is temporarily unavailable. Retry this project later. Details: " + error;
  return error;
}

// Prints what the store holds at the time of the call, so the failure has to be saved first to
// appear here.
void log_task_failure_summary(const state::TaskStore& store, const std::string& task_id,
                              const common::log::LogSink& log) {
  auto task = store.task(task_id);
  if (!task) {
    log.log_event("warn", "task", "local task failed summary unavailable local_id=" + task_id);
    return;
  }
  log.log_event("warn", "task",
                "local task failed summary local_id=" + task_id + " user_id=" + task->userId +
                    " job_id=" + or_none(task->serverJobId) + " status=" + task->status +
                    " progress=" + common::text::fixed(task->progress, 3) + " message=" + task->message);
}

std::optional<std::string> report_access_token(const TaskServices& s, const state::AppConfig& config) {
  const auto user = common::text::trim(config.userId);
  if (user.empty() || user == "anonymous" || !s.access_token) return std::nullopt;
  auto token = s.access_token();
  // A token that cannot be had is treated like an anonymous user: the report goes on without one.
  if (!token) return std::nullopt;
  return *token;
}

void report_task_finished_best_effort(const TaskServices& s, const std::string& task_id, bool succeeded) {
  if (!s.life) return;
  auto task = s.store->task(task_id);
  if (!task) return;
  auto config = task_runtime_config(s.store->config_or_defaults(), *task);
  if (!config) return;
  s.life->finished(*config, *task, succeeded, report_access_token(s, *config));
}

void report_task_cancelled_best_effort(const TaskServices& s, const std::string& task_id) {
  // A paused task ends here, so the observer does not hear of a pause as a cancellation.
  if (s.rt->pause.is_task_paused(task_id) || !s.life) return;
  auto task = s.store->task(task_id);
  if (!task) return;
  auto config = task_runtime_config(s.store->config_or_defaults(), *task);
  if (!config) return;
  s.life->cancelled(*config, *task, report_access_token(s, *config));
}

void upload_game_recognition_review_best_effort(const TaskServices& s, const state::AppConfig& config,
                                                const std::string& task_id, const std::filesystem::path& work_dir) {
  std::error_code ec;
  // With the error code overload, a path that cannot be examined counts as no file instead of
  // throwing.
  if (!s.upload_recognition_review || !std::filesystem::is_regular_file(work_dir / "game-detection.json", ec)) return;
  // The stored settings are preferred over those the run began with, so a usageAnalytics choice
  // changed during the run is respected; the run's own are the fallback when the store gives none.
  state::AppConfig settings = s.store->config().value_or(config);
  if (!settings.usageAnalytics) return;
  auto uploaded = s.upload_recognition_review(settings, task_id, work_dir, report_access_token(s, settings));
  // A failed upload costs only a warning, and an upload of zero samples logs nothing.
  if (!uploaded) {
    s.log().log_event("warn", "game-recognition-review",
                      "uncertain game recognition sample upload skipped local_id=" + task_id +
                          " error=" + uploaded.error().message());
  } else if (*uploaded > 0) {
    s.log().log_event("info", "game-recognition-review",
                      "uploaded uncertain game recognition samples local_id=" + task_id +
                          " frame_count=" + std::to_string(*uploaded));
  }
}

}  // namespace project
