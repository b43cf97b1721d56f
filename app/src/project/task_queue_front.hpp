#pragma once
// The one way in and the one way out of the pipeline queue for a project's local jobs
// (analysis, reanalysis, copy).
//
//   project::commands::enqueue_pipeline_job(services, std::move(job));  // false: refused and dropped
//   ... a job thread ends: its PipelineSlot clears the active job and dispatches again ...
//
// An analysis job in a local-AI mode ("local", "custom", "provider") first waits for its
// models under a reservation of the queue ("waiting_models"); every other job goes to the
// queue at once. A job that must wait behind another is stored "queued" with "Waiting for
// previous local task". Dispatch starts the active job on a detached thread of its own
// (task_run.hpp) and never starts a second thread for a task in the running set.
//
// A thread that cannot be started does not wedge the queue: the active job and the task's
// running mark are cleared, the task is marked failed and the next job is dispatched.
//
// All functions may be called from any thread; none holds a lock across another's call.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "project/pipeline_queue.hpp"
#include "project/task_services.hpp"

namespace project {

inline constexpr std::string_view kWaitingModelsMessage =
    "Your project is saved. Analysis starts automatically when local AI is ready.";
inline constexpr std::string_view kWaitingPreviousMessage = "Waiting for previous local task";
inline constexpr std::string_view kSpawnFailed = "failed to spawn thread";

// True when the job was accepted (queued or waiting for models), false when it was refused.
bool enqueue_pipeline_job(const std::shared_ptr<TaskServices>& services, project::PipelineJob job);
// Logs and records the enqueue outcome (none: refused), then dispatches; false for refused.
bool finish_pipeline_enqueue(const std::shared_ptr<TaskServices>& services, const std::string& task_id,
                             std::optional<bool> outcome);
// Starts the next job when none is active; returns at once otherwise.
void dispatch_pipeline_queue(const std::shared_ptr<TaskServices>& services);

// Whether an analysis job in this recognition mode waits for its local models first.
bool mode_waits_for_models(const state::RecognitionMode& recognition_mode);

}  // namespace project
