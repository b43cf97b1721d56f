#pragma once
// The activity heartbeat: while the application runs the page calls
// `report_activity_heartbeat` from time to time, and each call sends the analysis service one
// snapshot ("/v1/telemetry/heartbeat"): the installation, the CPU and memory use of the
// program and the machine, and the projects and clip renders busy at that moment with their
// stage. It is usage telemetry: nothing is sent while usage analytics is off. A failed
// heartbeat is lost; the next call sends a fresh one.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace state {
struct AppConfig;
struct ClipTask;
}  // namespace state

namespace service {

class PerformanceSampler;

inline constexpr std::string_view kHeartbeatPath = "/v1/telemetry/heartbeat";
inline constexpr size_t kHeartbeatTaskLimit = 20;

// What the heartbeat reads of a clip render.
struct ActivityRender {
  std::string localId;
  std::string status;
};

// The request body: {"installId", "performance" (null without figures), "activeTasks"}.
// `performance` is the sampler's figures (the sampler is refreshed here) or none.
std::string heartbeat_body(const state::AppConfig& settings, PerformanceSampler* sampler,
                           const std::vector<state::ClipTask>& tasks, const std::vector<ActivityRender>& renders);

// One heartbeat, blocking (at most 8 s): nothing with usage analytics off; "activity heartbeat
// is not configured" without an address or installation identifier; the signer's, the
// transfer's or the "HTTP <status>" text when it fails. Signed with the installation key of the
// data folder `data_dir`.
std::expected<void, common::Error> report_activity_heartbeat(const std::filesystem::path& data_dir,
                                                             const state::AppConfig& settings,
                                                             const std::optional<std::string>& access_token,
                                                             PerformanceSampler* sampler,
                                                             const std::vector<state::ClipTask>& tasks,
                                                             const std::vector<ActivityRender>& renders);

}  // namespace service
