#include "project/task_run.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <optional>
#include <system_error>

#include "common/files/quiet_files.hpp"
#include "common/log/logger.hpp"
#include "common/text/text.hpp"
#include "common/time_util.hpp"
#include "media/kestrova_ffi.hpp"
#include "pipeline/documents/artifacts.hpp"
#include "pipeline/graph/run_store.hpp"
#include "project/project_files.hpp"
#include "project/task_progress.hpp"
#include "project/task_queue_front.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_pause.hpp"
#include "runtime/task_runner.hpp"
#include "runtime/task_scope.hpp"

namespace project {

namespace fs = std::filesystem;
using project::PipelineJob;

namespace {

using Services = std::shared_ptr<TaskServices>;
using Outcome = std::expected<void, common::Error>;

inline constexpr std::string_view kRunStores[] = {"node-pipeline.sqlite3", "clip-production.sqlite3"};

using common::unix_seconds_text;

using common::files::is_file;

// What a job thread holds for its whole run, in the order taken: the task binding, the cancel
// word and the queue's slot (then the media work lock and the local AI lease).
struct JobHold {
  JobHold(const Services& s, const std::string& id)
      : bind(s->rt->activities, id),
        cancel(s->rt->cancels.register_task(id)),
        slot(*s->queue, id, [s] { dispatch_pipeline_queue(s); }) {}
  runtime::Guard bind;
  runtime::CancelWord cancel;
  project::PipelineSlot slot;
  std::optional<runtime::MediaWorkGuard> media;
  std::shared_ptr<void> lease;
};

void leave_running(const Services& s, const std::string& id) {
  s->running->mark_finished(id);
  s->rt->cancels.clear(id);
}

// Takes the media work lock unless the mode is a cloud mode; false when the task was paused
// while it waited (the record is left alone).
bool take_media_lock(const Services& s, JobHold& hold, const PipelineJob& job) {
  if (is_cloud_mode(job.config.recognitionMode)) return true;
  auto guard = s->rt->media.acquire_for_task(job.task_id);
  if (guard) {
    hold.media.emplace(std::move(*guard));
    return true;
  }
  leave_running(s, job.task_id);
  hold.slot.release();
  return false;
}

// Runs `body` and turns an exception into the failure the thread reports.
template <class F>
Outcome guarded(F&& body) {
  try {
    return body();
  } catch (...) {
    return std::unexpected(
        common::Error::failed(std::string(kThreadExited) + panic_payload_message(std::current_exception())));
  }
}

// Whether the check ended because the work was asked to stop, told by the error's kind.
bool verification_interrupted(const local_ai::runtime::LocalAiRuntimeVerification& v) {
  return v.detail && (v.detail->is_cancelled() || v.detail->is_paused() || v.detail->is_exiting());
}

// The local AI check of an analysis job in a local-AI mode; false when the thread must end
// (interrupted or not ready, with the record and events written).
bool verify_local_ai(const Services& s, JobHold& hold, const PipelineJob& job) {
  if (!s->local_ai) return true;
  const std::string& id = job.task_id;
  auto lease = s->local_ai->acquire();
  if (lease) hold.lease = std::move(*lease);
  const std::string checking = "Checking local AI services on this device.";
  (void)s->store->update_task(id, [&](state::ClipTask& t) {
    t.status = "verifying_local_ai";
    t.message = checking;
    t.error.reset();
    t.updatedAt = unix_seconds_text();
  });
  emit_progress(*s, id, "verifying_local_ai", checking, job.task.serverJobId, job.task.progress, std::nullopt);
  local_ai::runtime::LocalAiRuntimeVerification v;
  const bool from_signals = analysis_from_signals(job.task);
  if (lease) {
    v = s->local_ai->verify(job.config.whisperModel, job.config.recognitionMode == state::RecognitionKind::Local && !from_signals);
  } else {
    v.message = lease.error().message();
    v.detail = lease.error().is_failed() ? lease.error() : common::Error::cancelled();
  }
  if (s->rt->cancels.is_cancelled(id) || verification_interrupted(v)) {
    if (auto admitted = s->rt->pause.admit_task(id); admitted && !s->rt->cancels.is_cancelled(id)) {
      const std::string text = "Local AI service startup was interrupted. Select Continue to resume.";
      bool changed = false;
      auto updated = s->store->update_task(id, [&](state::ClipTask& t) {
        t.updatedAt = unix_seconds_text();
        if (t.status != "verifying_local_ai") return;
        t.status = "interrupted";
        t.message = text;
        t.error.reset();
        changed = true;
      });
      if (changed && updated && *updated)
        emit_progress(*s, id, (*updated)->status, (*updated)->message, (*updated)->serverJobId, (*updated)->progress,
                      std::nullopt);
    }
    leave_running(s, id);
    hold.slot.release();
    return false;
  }
  if (v.ready) return true;
  // A custom endpoint brings its own language model, and an analysis from the video's own
  // signals asks none; only speech recognition would run here. Without it the project goes on
  // without transcripts, and its record says why.
  if ((job.config.recognitionMode == state::RecognitionKind::Custom || from_signals) && v.failedComponent == "asr") {
    const std::string why = v.detail ? v.detail->message() : v.message;
    s->log().log_event("warn", "local-ai", "project continues without speech recognition local_id=" + id + ": " + why);
    (void)s->store->update_task(id, [&](state::ClipTask& t) {
      if (!t.captionsUnavailable) t.captionsUnavailable = why;
      t.updatedAt = unix_seconds_text();
    });
    return true;
  }
  const std::string message = v.message + " Use Orvane Cloud or review local processing in Settings.";
  const std::string error = v.detail ? v.detail->message() : message;
  s->log().log_error(
      "local-ai",
      "project runtime verification failed local_id=" + id + " component=" + v.failedComponent.value_or("unknown"),
      error);
  (void)s->store->update_task(id, [&](state::ClipTask& t) {
    t.status = "local_ai_unavailable";
    t.message = message;
    t.error = error;
    t.updatedAt = unix_seconds_text();
  });
  emit_progress(*s, id, "local_ai_unavailable", message, job.task.serverJobId, job.task.progress, error);
  leave_running(s, id);
  hold.slot.release();
  return false;
}

bool run_stopped(const Services& s, const std::string& id, const Outcome& outcome) {
  return (!outcome && outcome.error().is_cancelled()) || s->rt->cancels.was_aborted_externally(id) ||
         s->rt->pause.is_task_paused(id);
}

// The failed record and its event. `persist_log`: log a save failure (the task thread).
void record_failure(const Services& s, const std::string& id, const common::Error& error, bool persist_log) {
  const std::string humanized = humanize_analysis_error(error.message());
  auto saved = s->store->update_task(id, [&](state::ClipTask& t) {
    t.status = "failed";
    if (!(t.progress >= 0)) t.progress = 0;
    t.message = "Task failed";
    t.error = humanized;
    t.updatedAt = unix_seconds_text();
  });
  if (!saved && persist_log)
    s->log().log_error("task", "failed to persist task failure local_id=" + id, saved.error().message());
}

void report_failure(const Services& s, const std::string& id, const common::Error& error) {
  report_task_finished_best_effort(*s, id, false);
  emit_progress(*s, id, "failed", humanize_analysis_error(error.message()), std::nullopt, 1.0, error.message());
}

double starting_progress(const state::ClipTask& task, bool reanalyze) {
  if (reanalyze || !(task.progress > 0)) return 0;
  return std::min(task.progress, 0.99);
}

double source_duration(const state::ClipTask& task) {
  if (task.sourceDurationSec && std::isfinite(*task.sourceDurationSec) && *task.sourceDurationSec > 0)
    return *task.sourceDurationSec;
  auto probed = media::probe_media(task.sourceVideoPath);
  if (probed && std::isfinite(probed->duration_sec) && probed->duration_sec > 0) return probed->duration_sec;
  return 0;
}

uint64_t manifest_clip_count(const fs::path& manifest) {
  auto doc = read_json(manifest);
  if (!doc || !doc->is_object()) return 0;
  auto it = doc->find("highlights");
  return it != doc->end() && it->is_array() ? it->size() : 0;
}

void emit_clips_updated(const TaskServices& s, const std::string& id, uint64_t count) {
  if (!s.emit) return;
  nlohmann::ordered_json payload;
  payload["clipCount"] = count;
  payload["localId"] = id;
  try {
    s.emit("task-clips-updated", payload);
  } catch (const std::exception&) {
  }
}

std::expected<void, common::Error> clips_ready(const Services& s, const std::string& id, const PartialAnalysis& partial,
                                               uint64_t count) {
  auto saved = s->store->update_task(id, [&](state::ClipTask& t) {
    t.manifestPath = partial.manifest_path.string();
    t.highlightScriptPath = partial.highlight_script_path.string();
    t.videoSpecPath = partial.video_spec_path.string();
    t.editingScriptPath.reset();
    t.serverJobId = partial.upstream_job_id;
    t.message = std::to_string(count) + " clips ready \u00b7 analyzing more";
    t.error.reset();
    t.updatedAt = unix_seconds_text();
  });
  if (!saved) return std::unexpected(saved.error());
  emit_clips_updated(*s, id, count);
  return {};
}

void mark_run_stores_failed(const Services& s, const std::string& id, const fs::path& work_dir,
                            const std::string& error) {
  for (auto name : kRunStores) {
    const fs::path store = work_dir / name;
    if (!is_file(store)) continue;
    if (auto marked = pipeline::graph::RunStore::mark_latest_failed(store, error); !marked)
      s->log().log_event("warn", "pipeline",
                         "failed to mark node graph failed local_id=" + id + " database=" + std::string(name) + ": " +
                             marked.error().message());
  }
}

void tidy_completed_run(const Services& s, const std::string& id, const fs::path& work_dir) {
  if (auto cleaned = pipeline::documents::cleanup_completed_intermediate_artifacts(work_dir); !cleaned)
    s->log().log_event(
        "warn", "task",
        "failed to clean completed local pipeline artifacts local_id=" + id + ": " + cleaned.error().message());
  const char* what[] = {"failed to reconcile artifact retention local_id=",
                        "failed to reconcile clip production artifact retention local_id="};
  for (size_t i = 0; i < 2; ++i) {
    const fs::path store = work_dir / kRunStores[i];
    if (!is_file(store)) continue;
    if (auto kept = pipeline::graph::RunStore::reconcile_artifact_retention(store); !kept)
      s->log().log_event("warn", "pipeline", std::string(what[i]) + id + ": " + kept.error().message());
  }
}

Outcome complete_run(const Services& s, const state::AppConfig& config, const state::ClipTask& task,
                     const fs::path& work_dir, bool reanalyze, const AnalysisResult& r,
                     std::chrono::steady_clock::time_point started) {
  const std::string& id = task.localId;
  std::string message = "Task complete";
  if (r.status == "unsupported_content") message = r.message.value_or("Unsupported content");
  // A run stopped from outside that reached its end anyway (its last step polls no stop) keeps
  // the stop's record and its work folder as they are: the person was told it stopped, and
  // Continue finishes it from the stored work. Asked again under the store's lock, so a stop
  // that lands meanwhile finds the record as this run leaves it.
  if (s->rt->cancels.was_aborted_externally(id)) return {};
  upload_game_recognition_review_best_effort(*s, config, id, work_dir);
  tidy_completed_run(s, id, work_dir);
  // A recording whose every audio track is silent gives clips without sound: the project says so.
  const auto info = media::probe_media(task.sourceVideoPath);
  const bool silent = info && media::sound_track(*info).silent();
  bool stopped = false;
  auto saved = s->store->update_task(id, [&](state::ClipTask& t) {
    if (s->rt->cancels.was_aborted_externally(id)) {
      stopped = true;
      return;
    }
    t.status = "completed";
    t.progress = 1.0;
    t.message = message;
    t.serverJobId = r.upstream_job_id;
    t.manifestPath = r.manifest_path.string();
    t.highlightScriptPath = r.highlight_script_path.string();
    t.videoSpecPath = r.video_spec_path.string();
    t.editingScriptPath.reset();
    t.previewVideoPath = t.sourceVideoPath;
    t.error.reset();
    if (silent && !t.captionsUnavailable) t.captionsUnavailable = media::kSilentSound;
    t.updatedAt = unix_seconds_text();
  });
  if (!saved) return std::unexpected(saved.error());
  if (stopped) return {};
  auto completed = saved->value_or(task);
  if (!recognition_mode_allows_parallel_rendering(config.recognitionMode) && s->enqueue_deferred_clip_renders)
    s->enqueue_deferred_clip_renders(completed);
  if (completed.productionPreferences.autoRender && s->render_highlights_automatically)
    s->render_highlights_automatically(completed);
  emit_clips_updated(*s, id, manifest_clip_count(r.manifest_path));
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  auto flag = [](const fs::path& p) { return is_file(p) ? "true" : "false"; };
  s->log().log_event("info", "task",
                     "local task completed local_id=" + id + " upstream_job_id=" + r.upstream_job_id +
                         " reanalyze=" + (reanalyze ? "true" : "false") + " analysis_status=" + r.status +
                         " elapsed_ms=" + std::to_string(elapsed.count()) + " message=" + message + " manifest_ready=" +
                         flag(r.manifest_path) + " highlight_ready=" + flag(r.highlight_script_path) +
                         " video_spec_ready=" + flag(r.video_spec_path));
  report_task_finished_best_effort(*s, id, true);
  emit_progress(*s, id, "completed", message, r.upstream_job_id, 1.0, std::nullopt);
  if (s->prewarm_project_cover) s->prewarm_project_cover(completed);
  return {};
}

AnalysisRun analysis_run(const Services& s, const state::AppConfig& config, const state::ClipTask& task,
                         const fs::path& work_dir, bool reanalyze) {
  AnalysisRun run;
  run.task_id = task.localId;
  run.source_video = task.sourceVideoPath;
  run.work_dir = work_dir;
  run.duration_sec = source_duration(task);
  run.config = config;
  run.candidate_strategy = task.candidateStrategy;
  run.preferences = task.productionPreferences;
  run.reanalyze = reanalyze;
  const std::string id = task.localId;
  run.report_stage = [s, id](double fraction, const std::string& message) {
    return update_stage(*s, id, "running", message, fraction, std::nullopt);
  };
  run.is_cancelled = [s, id] { return s->rt->cancels.is_cancelled(id); };
  run.clips_ready = [s, id](const PartialAnalysis& partial, uint64_t count) {
    return clips_ready(s, id, partial, count);
  };
  return run;
}

}  // namespace

std::string panic_payload_message(const std::exception_ptr& payload) {
  try {
    std::rethrow_exception(payload);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "unknown panic";
  }
}

Outcome run_local_task(const Services& s, const state::AppConfig& config, const state::ClipTask& task,
                       const fs::path& work_dir, bool reanalyze_flag) {
  const std::string& id = task.localId;
  const bool reanalyze = reanalyze_flag || is_file(work_dir / "reanalyze-pending");
  const auto started = std::chrono::steady_clock::now();
  if (!is_file(task.sourceVideoPath)) return std::unexpected(common::Error::not_found("Source video file not found"));
  std::error_code ec;
  fs::create_directories(work_dir, ec);
  if (ec) return std::unexpected(common::Error::failed(ec.message()));
  if (s->rt->cancels.is_cancelled(id)) return std::unexpected(common::Error::cancelled());
  const double p = starting_progress(task, reanalyze);
  const std::string message = reanalyze ? "Starting local reanalysis"
                              : p > 0   ? "Resuming local analysis from saved progress"
                                        : "Starting local analysis";
  if (auto staged = update_stage(*s, id, "running", message, p, std::nullopt); !staged) return staged;
  if (task.productionPreferences.profanityFilter) {
    if (auto staged = update_stage(*s, id, "running", "Preparing profanity filter list", p, std::nullopt); !staged)
      return staged;
    if (s->sync_profanity_list)
      if (auto synced = s->sync_profanity_list(config, work_dir); !synced) return std::unexpected(synced.error());
  }
  if (!s->analyser) return std::unexpected(common::Error::unavailable("Local analysis is not available"));
  auto result = s->analyser->analyze(analysis_run(s, config, task, work_dir, reanalyze));
  if (!result) {
    mark_run_stores_failed(s, id, work_dir, result.error().message());
    if (s->rt->cancels.is_cancelled(id)) {
      if (s->local_ai) s->local_ai->stop();
      return std::unexpected(common::Error::cancelled());
    }
    upload_game_recognition_review_best_effort(*s, config, id, work_dir);
    return std::unexpected(result.error());
  }
  return complete_run(s, config, task, work_dir, reanalyze, *result, started);
}

void run_task_thread(const Services& s, PipelineJob job) {
  const std::string id = job.task_id;
  JobHold hold(s, id);
  if (!take_media_lock(s, hold, job)) return;
  if (is_local_ai_mode(job.config.recognitionMode) && !verify_local_ai(s, hold, job)) return;
  auto outcome = guarded([&] { return run_local_task(s, job.config, job.task, job.work_dir, false); });
  const bool aborted = s->rt->cancels.was_aborted_externally(id);
  const bool stopped = run_stopped(s, id, outcome);
  leave_running(s, id);
  if (stopped) {
    if (outcome && aborted)
      s->log().log_event("warn", "task", "task finished ok after external abort; keeping failed status local_id=" + id);
    else
      s->log().log_event("info", "task", "task cancelled/aborted local_id=" + id);
    report_task_cancelled_best_effort(*s, id);
  } else if (!outcome) {
    s->log().log_error("task", "task failed " + task_log_context(*s->store, id), outcome.error().message());
    record_failure(s, id, outcome.error(), true);
    log_task_failure_summary(*s->store, id, s->log());
    report_failure(s, id, outcome.error());
  }
  hold.slot.release();
}

void run_reanalyze_thread(const Services& s, PipelineJob job) {
  const std::string id = job.task_id;
  JobHold hold(s, id);
  if (!take_media_lock(s, hold, job)) return;
  if (is_local_ai_mode(job.config.recognitionMode) && s->local_ai)
    if (auto lease = s->local_ai->acquire()) hold.lease = std::move(*lease);
  auto outcome = guarded([&] { return run_local_task(s, job.config, job.task, job.work_dir, true); });
  const bool stopped = run_stopped(s, id, outcome);
  hold.slot.release();
  leave_running(s, id);
  if (stopped) {
    s->log().log_event("info", "task", "reanalyze cancelled/aborted local_id=" + id);
    report_task_cancelled_best_effort(*s, id);
  } else if (!outcome) {
    s->log().log_error("task", "reanalyze failed " + task_log_context(*s->store, id), outcome.error().message());
    record_failure(s, id, outcome.error(), false);
    report_failure(s, id, outcome.error());
  }
}

void run_copy_thread(const Services& s, PipelineJob job) {
  const std::string id = job.task_id;
  JobHold hold(s, id);
  if (!take_media_lock(s, hold, job)) return;
  auto outcome = guarded([&] { return run_local_task(s, job.config, job.task, job.work_dir, false); });
  const bool aborted = s->rt->cancels.was_aborted_externally(id);
  const bool stopped = run_stopped(s, id, outcome);
  hold.slot.release();
  leave_running(s, id);
  if (stopped) {
    if (outcome && aborted)
      s->log().log_event("warn", "task",
                         "copy task finished ok after external abort; keeping failed status local_id=" + id);
    else
      s->log().log_event("info", "task", "copy task cancelled/aborted local_id=" + id);
  } else if (!outcome) {
    s->log().log_error("task", "copy task failed " + task_log_context(*s->store, id), outcome.error().message());
    record_failure(s, id, outcome.error(), false);
    report_failure(s, id, outcome.error());
  }
}

}  // namespace project
