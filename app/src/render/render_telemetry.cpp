#include "render/render_telemetry.hpp"

#include <cmath>
#include <fstream>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/json/json_reader.hpp"
#include "common/crypto/sha256.hpp"
#include "common/crypto/uuid.hpp"
#include "render/clip_render_job.hpp"
#include "runtime/task_pause.hpp"
#include "state/task_store.hpp"

namespace render {

namespace fs = std::filesystem;

std::optional<std::string> json_content_sha256(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  auto doc = common::json::parse_or_discarded<nlohmann::ordered_json>(text);
  if (doc.is_discarded()) return std::nullopt;
  common::crypto::Hasher hasher;
  hasher.update(doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  return hasher.finish_hex();
}

SpecHashes clip_spec_hashes(const common::files::AppPaths& folders, const std::string& local_id,
                            const std::string& clip_id, const fs::path& spec) {
  SpecHashes out;
  if (auto dir = single_clip_edit_dir(folders, local_id, clip_id)) {
    out.generated = json_content_sha256(*dir / "generated-video-spec.json");
    if (!out.generated) out.generated = json_content_sha256(*dir / "video-spec.json");
  }
  out.rendered = json_content_sha256(spec);
  return out;
}

RenderAttempt begin_render_attempt(std::string local_id, std::string clip_id, SpecHashes hashes) {
  return {std::move(local_id), std::move(clip_id), common::crypto::uuid_v4(), std::chrono::steady_clock::now(),
          std::move(hashes)};
}

nlohmann::ordered_json render_event_properties(const RenderAttempt& attempt, const state::ClipTask& task,
                                               const state::AppConfig& effective, std::optional<uint64_t> duration_ms,
                                               std::optional<std::string_view> error_code,
                                               const std::optional<std::string>& execution_report) {
  using Json = nlohmann::ordered_json;
  auto text_or_null = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json p = Json::object();
  p["sourceProjectId"] = attempt.localId;
  p["clipId"] = attempt.clipId;
  p["renderAttemptId"] = attempt.attemptId;
  p["generatedSpecHash"] = text_or_null(attempt.hashes.generated);
  p["renderedSpecHash"] = text_or_null(attempt.hashes.rendered);
  p["durationMs"] = duration_ms ? Json(*duration_ms) : Json(nullptr);
  p["errorCode"] = error_code ? Json(std::string(*error_code)) : Json(nullptr);
  const bool duration_known = task.sourceDurationSec && std::isfinite(*task.sourceDurationSec);
  p["sourceDurationSec"] = duration_known ? Json(*task.sourceDurationSec) : Json(nullptr);
  p["recognitionMode"] = effective.recognitionMode.text();
  p["candidateStrategy"] = effective.candidateStrategy;
  if (execution_report) {
    auto report = common::json::parse_or_discarded<Json>(*execution_report);
    if (report.is_object()) p["renderExecution"] = std::move(report);
  }
  return p;
}

namespace {

void send_event(const RenderEventSender& send, const state::TaskStore& store, const RenderAttempt& attempt,
                std::string_view event, std::optional<uint64_t> duration_ms, std::optional<std::string_view> code,
                const std::optional<std::string>& report) {
  if (!send) return;
  auto task = store.task(attempt.localId);
  if (!task) return;
  const state::ClipTask snapshot = *task;
  send(snapshot, event, [=](const state::AppConfig& effective) {
    return render_event_properties(attempt, snapshot, effective, duration_ms, code, report);
  });
}

}  // namespace

void report_render_started(const RenderEventSender& send, const state::TaskStore& store, const RenderAttempt& attempt) {
  send_event(send, store, attempt, "render_started", std::nullopt, std::nullopt, std::nullopt);
}

void report_render_terminal(const RenderEventSender& send, const state::TaskStore& store,
                            const runtime::PauseGate& gate, const RenderAttempt& attempt, bool succeeded,
                            const std::optional<std::string>& execution_report) {
  if (gate.is_task_paused(attempt.localId)) return;
  const auto elapsed = std::chrono::steady_clock::now() - attempt.started;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  const uint64_t duration = ms < 0 ? 0 : static_cast<uint64_t>(ms);
  if (succeeded)
    send_event(send, store, attempt, "render_completed", duration, std::nullopt, execution_report);
  else
    send_event(send, store, attempt, "render_failed", duration, "clip_render_failed", execution_report);
}

}  // namespace render
