/*
 * Feeds pipeline jobs into the queue and starts them one at a time on their own threads. An
 * analysis that needs local models first holds a reservation while they are prepared on the shared
 * executor, and is then handed back to the queue; other jobs enter it at once. Every path leads to
 * dispatch_pipeline_queue, which takes the next job when the queue is idle. A launcher that cannot
 * start its job must clear the active slot before dispatching again, or the queue would stand
 * still.
 */
#include "project/task_queue_front.hpp"

#include <nlohmann/json.hpp>

#include <system_error>
#include <thread>

#include "common/threads/async_runtime.hpp"
#include "common/log/logger.hpp"
#include "common/time_util.hpp"
#include "project/model_preparation_job.hpp"
#include "project/task_progress.hpp"
#include "project/task_run.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_runner.hpp"
#include "runtime/task_scope.hpp"

namespace project {

using project::PipelineJob;
using project::PipelineJobKind;

// The thread is detached, so nobody can join it and the body must own all it uses. Only a failure
// to create the thread gives false; an exception that escapes the body later would end the
// program.
bool start_detached_thread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

bool mode_waits_for_models(const state::RecognitionMode& mode) { return state::uses_local_ai(mode); }

namespace {

using Services = std::shared_ptr<TaskServices>;

void log_info(const Services& s, const std::string& message) { s->log().log_event("info", "task", message); }
void log_warn(const Services& s, const std::string& message) { s->log().log_event("warn", "task", message); }

// Waits for the job's models on the shared runtime, inside the task's scope, then hands the
// job back to the queue (or ends its reservation).
void start_model_wait(const Services& s, PipelineJob job, std::string token) {
  // Copied before the job is moved into the body, since the scope below still needs the id.
  const std::string id = job.task_id;
  // Mutable, because the job is moved out of the closure when it is handed back.
  auto body = [s, job = std::move(job), token = std::move(token)](common::threads::JobContext&) mutable {
    auto prepared = s->prepare_models(job);
    // The raw pointers stay valid through the hand-back because the body itself holds the shared
    // services.
    project::HandBackServices back;
    back.queue = s->queue.get();
    back.store = s->store.get();
    back.gate = &s->rt->pause;
    back.emit = s->emit;
    back.log = s->log();
    back.dispatch = [s] { dispatch_pipeline_queue(s); };
    back.finish_enqueue = [s](const std::string& task_id, std::optional<bool> outcome) {
      (void)finish_pipeline_enqueue(s, task_id, outcome);
    };
    project::hand_back(back, std::move(job), token, prepared);
    // A stale token writes nothing; the queue still moves on.
    dispatch_pipeline_queue(s);
  };
  // The body holds the services, and through them the runtime whose executor runs it.
  (void)s->rt->executor.spawn(runtime::scope(s->rt->activities, id, std::move(body)));
}

// A job whose thread could not be made: the queue must not stay wedged on it.
void abandon_unstarted(const Services& s, const PipelineJob& job) {
  s->log().log_error("task", "job thread could not be started local_id=" + job.task_id, std::string(kSpawnFailed));
  // Undoes the claim made before the launch; otherwise the task would count as running with no
  // thread behind it, and a retry would be skipped.
  s->running->mark_finished(job.task_id);
  s->rt->cancels.clear(job.task_id);
  (void)s->store->update_task(job.task_id, [](state::ClipTask& t) {
    t.status = "failed";
    t.message = "Task failed";
    t.error = std::string(kSpawnFailed);
    t.updatedAt = common::unix_seconds_text();
  });
  // Progress 1.0 goes only into the event; the stored record keeps its progress. The active slot
  // is released after this, once the failure is saved and announced.
  emit_progress(*s, job.task_id, "failed", "Task failed", std::nullopt, 1.0, std::string(kSpawnFailed));
  (void)s->queue->clear_active_if(job.task_id);
}

// Starts `body` for `job`; false (after cleaning up) when no thread could be made.
bool launch(const Services& s, const PipelineJob& job, std::function<void()> body) {
  // Does not dispatch on failure; each caller does that itself when it gets false.
  if (s->start_thread(std::move(body))) return true;
  abandon_unstarted(s, job);
  return false;
}

// The launchers of copy and reanalysis jobs, which enter the running set themselves.
bool claim_running_or_skip(const Services& s, const PipelineJob& job, std::string_view label) {
  // try_mark_running returns true when the task was already in the set, so false here means that
  // this call has just claimed it.
  if (!s->running->try_mark_running(job.task_id)) return true;
  log_warn(s, std::string(label) + " already running local_id=" + job.task_id + "; spawn skipped");
  (void)s->queue->clear_active_if(job.task_id);
  return false;
}

void spawn_copy_task_thread(const Services& s, PipelineJob job) {
  // A copy job cannot run without its source. It is dropped before the running set is touched, so
  // only the active slot needs clearing.
  if (!job.copy_source) {
    s->log().log_event("error", "task", "copy task missing source_task local_id=" + job.task_id);
    (void)s->queue->clear_active_if(job.task_id);
    dispatch_pipeline_queue(s);
    return;
  }
  if (!claim_running_or_skip(s, job, "copy task")) {
    dispatch_pipeline_queue(s);
    return;
  }
  // The closure takes the job by move, while launch still needs its id to clean up if no thread
  // starts; hence a separate copy.
  auto copy = job;
  if (!launch(s, copy, [s, job = std::move(job)]() mutable { run_copy_thread(s, std::move(job)); }))
    dispatch_pipeline_queue(s);
}

void spawn_reanalyze_thread(const Services& s, PipelineJob job) {
  if (!claim_running_or_skip(s, job, "reanalyze")) {
    dispatch_pipeline_queue(s);
    return;
  }
  auto copy = job;
  if (!launch(s, copy, [s, job = std::move(job)]() mutable { run_reanalyze_thread(s, std::move(job)); }))
    dispatch_pipeline_queue(s);
}

void spawn_task_thread(const Services& s, PipelineJob job) {
  // Marks the task in the same step as the test, so two launches cannot both pass between a check
  // and a later mark.
  if (s->running->try_mark_running(job.task_id)) {
    log_warn(s, "task already running local_id=" + job.task_id + "; spawn skipped");
    (void)s->queue->clear_active_if(job.task_id);
    dispatch_pipeline_queue(s);
    return;
  }
  auto copy = job;
  if (!launch(s, copy, [s, job = std::move(job)]() mutable { run_task_thread(s, std::move(job)); }))
    dispatch_pipeline_queue(s);
}

}  // namespace

bool enqueue_pipeline_job(const Services& s, PipelineJob job) {
  // Only an analysis in a local AI mode waits, and only if a prepare_models callback is set;
  // without one it joins the queue directly.
  const bool waits = job.kind == PipelineJobKind::Analysis && mode_waits_for_models(job.config.recognitionMode) &&
                     static_cast<bool>(s->prepare_models);
  if (!waits) {
    const std::string id = job.task_id;
    auto outcome = s->queue->enqueue(std::move(job));
    return finish_pipeline_enqueue(s, id, outcome);
  }
  auto token = s->queue->begin_model_preparation(job.task_id);
  // No token means no reservation was made, so the job is refused before the record or the page is
  // touched.
  if (!token) return false;
  (void)s->store->update_task(job.task_id, [](state::ClipTask& t) {
    t.status = "waiting_models";
    t.message = std::string(kWaitingModelsMessage);
    t.error.reset();
    t.updatedAt = common::unix_seconds_text();
  });
  // Saved and announced before the wait starts, so this state cannot overwrite one written by the
  // hand-back. The job is also still whole here; the next call moves it away.
  emit_progress(*s, job.task_id, "waiting_models", std::string(kWaitingModelsMessage), job.task.serverJobId,
                job.task.progress, std::nullopt);
  start_model_wait(s, std::move(job), std::move(*token));
  return true;
}

// The outcome has three cases: none is a duplicate, true means the job must wait behind another,
// false means it need not. Only true writes "queued" and emits; the result tells whether the job
// was accepted.
bool finish_pipeline_enqueue(const Services& s, const std::string& id, std::optional<bool> outcome) {
  if (!outcome) {
    log_info(s, "pipeline enqueue skipped duplicate local_id=" + id);
  } else {
    if (*outcome) {
      (void)s->store->update_task(id, [](state::ClipTask& t) {
        t.status = "queued";
        t.message = std::string(kWaitingPreviousMessage);
        t.updatedAt = common::unix_seconds_text();
      });
      emit_progress(*s, id, "queued", std::string(kWaitingPreviousMessage), std::nullopt, 0.0, std::nullopt);
    }
    log_info(s, "pipeline enqueued local_id=" + id + " waiting=" + (*outcome ? "true" : "false"));
  }
  // Runs for duplicates too, so an idle queue with waiting jobs gets moving on any enqueue.
  dispatch_pipeline_queue(s);
  return outcome.has_value();
}

// Starts at most one job per call. The loop goes round again only when the job taken is already
// running: its slot is cleared and the next one tried. If a launch fails, the launcher calls back
// into this function, so the jobs behind it still get their turn.
void dispatch_pipeline_queue(const Services& s) {
  for (;;) {
    auto job = s->queue->take_next_if_idle();
    if (!job) return;
    if (s->running->is_running(job->task_id)) {
      log_warn(s, "pipeline dispatch skipped already running local_id=" + job->task_id);
      (void)s->queue->clear_active_if(job->task_id);
      continue;
    }
    // Each launcher takes over the job and the duty to release the slot if it cannot start, so
    // every case returns at once.
    switch (job->kind) {
      case PipelineJobKind::Copy: spawn_copy_task_thread(s, std::move(*job)); return;
      case PipelineJobKind::Reanalysis: spawn_reanalyze_thread(s, std::move(*job)); return;
      case PipelineJobKind::Analysis: spawn_task_thread(s, std::move(*job)); return;
    }
    return;
  }
}

}  // namespace project
