#pragma once
// The end of a project's background model preparation: the job goes back to the pipeline
// queue under its reservation token, or the reservation ends.
//
//   auto prepared = local_ai_models::prepare_task_models(downloads, settings);
//   model_preparation_job::hand_back(services, std::move(job), token, prepared);
//
// Outcomes: prepared → enqueue_prepared (the queue checks the token, the pause and the
// "waiting_models" status) and `finish_enqueue` with its answer; an admitted task records why
// its clips will carry no captions (`captionsUnavailable`, cleared when speech is ready); an interruption (a pause or a
// cancellation) → an "info" log line, the reservation ends without touching the task, and
// the queue is dispatched; any other error (an exit of the resource store among them) → an
// "error" log line, the task becomes "model_setup_failed" with the error's own text as its
// message and error (what the user can do about it, never a pause text: nothing was paused),
// and, only when the token still matched, "task-progress" and a dispatch.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "common/log/log_sink.hpp"
#include "local_ai/models/model_preparation.hpp"
#include "project/pipeline_queue.hpp"

namespace runtime {
class PauseGate;
}
namespace state {
class TaskStore;
}

namespace project {

struct HandBackServices {
  project::PipelineQueue* queue = nullptr;
  state::TaskStore* store = nullptr;
  const runtime::PauseGate* gate = nullptr;
  // Emits a UI event ("task-progress"); failures are ignored.
  std::function<void(const std::string& event, const nlohmann::ordered_json& payload)> emit;
  // Starts the next queued job when none is active.
  std::function<void()> dispatch;
  // Logs and reports the answer of enqueue_prepared, then dispatches.
  std::function<void(const std::string& task_id, std::optional<bool> enqueued)> finish_enqueue;
  // Where the hand-back writes its lines; empty: the installed session.
  common::log::LogSink log;
};

void hand_back(const HandBackServices& services, project::PipelineJob job, const std::string& token,
               const std::expected<local_ai::models::PreparedModels, common::Error>& prepared);

}  // namespace project
