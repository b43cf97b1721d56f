#include "project/model_preparation_job.hpp"

#include <nlohmann/json.hpp>

#include "common/log/logger.hpp"
#include "common/time_util.hpp"
#include "local_ai/models/model_downloads.hpp"
#include "state/task_store.hpp"

namespace project {

namespace {

nlohmann::ordered_json progress_event(const project::PipelineJob& job, const std::string& reason) {
  nlohmann::ordered_json out;
  out["localId"] = job.task_id;
  out["status"] = "model_setup_failed";
  out["progress"] = job.task.progress;
  out["message"] = reason;
  out["serverJobId"] = job.task.serverJobId ? nlohmann::ordered_json(*job.task.serverJobId) : nullptr;
  out["error"] = reason;
  return out;
}

void mark_failed(const HandBackServices& s, const project::PipelineJob& job, const std::string& token,
                 const common::Error& error) {
  s.log.write_line("error", "local-ai", "project model preparation failed", error.message());
  const std::string id = job.task_id;
  const std::string& reason = error.message();
  const bool matched = s.queue->finish_model_preparation(id, token, [&] {
    (void)s.store->update_task(id, [&reason](state::ClipTask& t) {
      t.status = "model_setup_failed";
      t.message = reason;
      t.error = reason;
      t.updatedAt = common::unix_seconds_text();
    });
  });
  if (!matched) return;
  if (s.emit) s.emit("task-progress", progress_event(job, reason));
  if (s.dispatch) s.dispatch();
}

// Why the admitted task's clips will carry no captions, for its page; cleared when speech is
// ready again.
void record_captions(const HandBackServices& s, const std::string& id,
                     const local_ai::models::PreparedModels& prepared) {
  if (prepared.speech_unavailable)
    s.log.log_event(
        "warn", "local-ai",
        "project starts without speech recognition local_id=" + id + " reason=" + *prepared.speech_unavailable);
  (void)s.store->update_task(id,
                             [&prepared](state::ClipTask& t) { t.captionsUnavailable = prepared.speech_unavailable; });
}

}  // namespace

void hand_back(const HandBackServices& s, project::PipelineJob job, const std::string& token,
               const std::expected<local_ai::models::PreparedModels, common::Error>& prepared) {
  const std::string id = job.task_id;
  if (prepared) {
    auto enqueued = s.queue->enqueue_prepared(std::move(job), token, *s.store);
    if (enqueued) record_captions(s, id, *prepared);
    if (s.finish_enqueue) s.finish_enqueue(id, enqueued);
    return;
  }
  auto reason = local_ai::models::download_interruption(prepared.error(), s.gate);
  if (!reason) {
    mark_failed(s, job, token, prepared.error());
    return;
  }
  s.log.log_event("info", "local-ai", "project model preparation " + std::string(*reason) + " local_id=" + id);
  (void)s.queue->finish_model_preparation(id, token);
  if (s.dispatch) s.dispatch();
}

}  // namespace project
