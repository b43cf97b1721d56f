/*
 * Collects the projects and clip renders that are busy, adds the performance figures, and posts
 * the result as one signed JSON request. Projects are listed before renders, and both share one
 * limit on the number of entries. Texts taken from a project have their paths redacted and are cut
 * to fixed lengths before they enter the body. Nothing is kept between calls except what the
 * sampler itself remembers.
 */
#include "service/heartbeat.hpp"

#include <set>

#include "common/json/json_record.hpp"
#include "common/text/redaction.hpp"
#include "common/text/utf8.hpp"
#include "service/install_key.hpp"
#include "service/performance_sampler.hpp"
#include "service/telemetry_event.hpp"
#include "service/telemetry_http.hpp"
#include "state/task_store.hpp"

namespace service {
namespace {

using common::json::Json;

constexpr uint64_t kHeartbeatTimeoutSeconds = 8;

// An absent value is written as null, so the key is in the body either way.
template <class T>
Json optional_value(const std::optional<T>& value) {
  return value ? common::json::Codec<T>::write(*value) : Json(nullptr);
}

Json performance_json(const PerformanceFigures& f) {
  Json out = Json::object();
  out["appCpuPercent"] = optional_value(f.appCpuPercent);
  out["appCpuCorePercent"] = optional_value(f.appCpuCorePercent);
  out["systemCpuPercent"] = common::json::Codec<double>::write(f.systemCpuPercent);
  out["appMemoryBytes"] = optional_value(f.appMemoryBytes);
  out["systemMemoryUsedBytes"] = f.systemMemoryUsedBytes;
  out["systemMemoryTotalBytes"] = f.systemMemoryTotalBytes;
  out["systemMemoryPercent"] = optional_value(f.systemMemoryPercent);
  out["logicalCpuCount"] = f.logicalCpuCount;
  return out;
}

// The comparison is exact and case-sensitive, and a status not listed here counts as idle. The set
// holds views of string literals, which live as long as the program.
bool is_busy(std::string_view status) {
  static const std::set<std::string_view> busy = {"queued",      "running",        "checking",          "uploading",
                                                  "rendering",   "converting",     "validating",        "transcoding",
                                                  "downloading", "waiting_models", "verifying_local_ai"};
  return busy.count(status) != 0;
}

// Cuts the identifier, status, label and mode to their limits; the stage goes in as the caller
// gives it.
Json task_json(const std::string& id, const std::string& status, const std::string& stage, const std::string& label,
               const std::optional<std::string>& mode) {
  Json out = Json::object();
  out["localTaskId"] = cut_chars(id, 128);
  out["status"] = cut_chars(status, 32);
  out["stage"] = stage;
  out["stageLabel"] = cut_chars(label, 256);
  out["recognitionMode"] = mode ? Json(cut_chars(*mode, 32)) : Json(nullptr);
  return out;
}

}  // namespace

std::string heartbeat_body(const state::AppConfig& settings, PerformanceSampler* sampler,
                           const std::vector<state::ClipTask>& tasks, const std::vector<ActivityRender>& renders) {
  std::optional<PerformanceFigures> figures = sampler ? sampler->sample() : std::nullopt;
  Json active = Json::array();
  for (const auto& task : tasks) {
    // The limit counts the entries added, not the projects looked at, so idle projects in front do
    // not use up places.
    if (active.size() >= kHeartbeatTaskLimit) break;
    if (!is_busy(task.status)) continue;
    // Redacted before anything else is derived from it, because both the stage and the label come
    // from this text.
    const std::string label = common::text::redact_paths(task.message);
    active.push_back(
        task_json(task.localId, task.status, stable_activity_stage(task.status, label), label, task.llmMode.text()));
  }
  for (const auto& render : renders) {
    // Renders only get the places the projects left: after 20 busy projects there are none.
    if (active.size() >= kHeartbeatTaskLimit) break;
    if (render.status != "rendering" && render.status != "queued") continue;
    std::optional<std::string> mode;
    // Searches all projects and not only the busy ones, since a clip can be rendering while its
    // project is idle. A render whose project is gone reports a null mode.
    for (const auto& task : tasks)
      if (task.localId == render.localId) {
        mode = task.llmMode.text();
        break;
      }
    active.push_back(task_json(render.localId, render.status, "clip_render", "Rendering clip", mode));
  }
  Json body = Json::object();
  body["installId"] = settings.installId;
  body["performance"] = figures ? performance_json(*figures) : Json(nullptr);
  body["activeTasks"] = std::move(active);
  return common::json::dump_compact(body);
}

std::expected<void, common::Error> report_activity_heartbeat(const std::filesystem::path& data_dir,
                                                             const state::AppConfig& settings,
                                                             const std::optional<std::string>& access_token,
                                                             PerformanceSampler* sampler,
                                                             const std::vector<state::ClipTask>& tasks,
                                                             const std::vector<ActivityRender>& renders) {
  // Tested before the configuration, so a blank address is no error while analytics is off.
  if (!settings.usageAnalytics) return {};
  if (common::text::trim_white_space(settings.serverUrl).empty() ||
      common::text::trim_white_space(settings.installId).empty())
    return std::unexpected(common::Error::failed("activity heartbeat is not configured"));
  auto client = service::blocking_client(settings.proxyMode, kHeartbeatTimeoutSeconds);
  if (!client) return std::unexpected(client.error());
  // The body is built only once there is a client, so a failed client build does not refresh the
  // sampler.
  return post_signed_json(data_dir, *client, settings, access_token, kHeartbeatPath,
                          heartbeat_body(settings, sampler, tasks, renders));
}

}  // namespace service
