#pragma once
// Usage telemetry: project lifecycle events with their stage timing, named client events, and
// their one way to the analysis service ("/v1/telemetry/local-task-events", one event per
// request, signed with the installation key or carried by the user's access token).
//
// Telemetry never holds up or fails the work that reports it: the reporters and the
// best-effort senders return at once and send on a thread of their own; nothing is retried
// or kept, and a failure is only logged. The blocking senders return the failure as text.
//
//   auto telemetry = telemetry::Telemetry::create(telemetry::Services::defaults(rt.app_paths, rt.log_sink()));
//   telemetry->report_task_stage(settings, task, task.message, task.status, token);
//   telemetry->report_client_event_best_effort(settings, "clip_render_failed", id, properties, {});
//
// Usage analytics (`usageAnalytics`) gates every send, except that the submission, finished and
// cancelled events of projects in the cloud recognition mode ("orvanecloud") are sent while it
// is off. Thread rules: every member may be called from any thread; the stage-timing table's
// lock is held only to look up or change one entry.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/files/paths.hpp"
#include "common/json/json_value.hpp"
#include "common/log/log_sink.hpp"
#include "common/threads/poison.hpp"
#include "local_ai/runtime/local_llm_hardware_profile.hpp"
#include "service/telemetry_event.hpp"

namespace state {
struct AppConfig;
struct ClipTask;
}  // namespace state

namespace service {

using Result = std::expected<void, common::Error>;

// The properties of a source video that a submission event carries.
struct SourceProbe {
  int64_t width = 0;
  int64_t height = 0;
  double frame_rate = 0;
  int64_t bitrate_bps = 0;
  double duration_sec = 0;
};

// What telemetry takes from the rest of the program.
struct Services {
  // The local language-model hardware profile for no particular GPU adapter; none when it
  // cannot be measured (a failed project's event then carries no `localAiHardware`).
  std::function<std::optional<local_ai::runtime::LocalLlmHardwareProfile>()> hardware_profile;
  // The media core's probe of a source video; none when it fails.
  std::function<std::optional<SourceProbe>(const std::filesystem::path&)> probe_media;
  // The task's temporary folder (its "transcode-state" holds the transcode records).
  std::function<std::optional<std::filesystem::path>(const std::string& local_id)> task_temp_dir;
  // The monotonic clock of stage timing.
  std::function<std::chrono::steady_clock::time_point()> now;
  // One line of the daily log: level, category, message.
  std::function<void(std::string_view, std::string_view, std::string_view)> log;
  // The data folder: the installation key that signs the reports.
  std::filesystem::path data_dir;

  // The program's over its folders (`data_dir` their data folder): the media core's probe, the
  // task runner's folders, the daily log through `log` (empty: the installed session), no
  // hardware profile until one is given.
  static Services defaults(const common::files::AppPaths& folders, common::log::LogSink log = {});
};

// One generated clip of a completed project.
struct ClipSummary {
  double clipDurationSec = 0;
  std::string clipId;
};
// The clips of a project's highlight script, else of its manifest (empty when neither lists any).
std::vector<ClipSummary> generated_clip_summaries(const state::ClipTask& task);

class Telemetry : public std::enable_shared_from_this<Telemetry> {
 public:
  static std::shared_ptr<Telemetry> create(Services services);

  // ---- events and sending ----------------------------------------------------------------
  // A project event (never fails; reads the manifest and transcode records for the source
  // duration, and for "task_failed" measures the hardware profile and sets the error code).
  TelemetryEvent build_event(const state::AppConfig& settings, const state::ClipTask& task, std::string_view event_name,
                             std::optional<std::string> stage, std::optional<std::string> status,
                             std::optional<uint64_t> stage_duration_ms, std::optional<uint64_t> total_duration_ms,
                             std::optional<std::string> error_summary) const;
  // One envelope, blocking (at most 8 s per request; a signed send registers a new key first).
  Result submit_event(const state::AppConfig& settings, const std::optional<std::string>& access_token,
                      const TelemetryEvent& event) const;
  // The same on a thread of its own; dropped without a word when the address or installation
  // identifier is blank, logged when it fails.
  void submit_best_effort(const state::AppConfig& settings, std::optional<std::string> access_token,
                          TelemetryEvent event) const;
  // A named client event with free-form properties; `occurred_at` must be RFC 3339 when given.
  Result report_client_event(const state::AppConfig& settings, std::string_view event_name,
                             const std::optional<std::string>& local_task_id, const common::json::Value& properties,
                             const std::optional<std::string>& occurred_at,
                             const std::optional<std::string>& access_token) const;
  void report_client_event_best_effort(const state::AppConfig& settings, std::string_view event_name,
                                       const std::optional<std::string>& local_task_id,
                                       const common::json::Value& properties,
                                       const std::optional<std::string>& access_token) const;

  // ---- the project lifecycle ---------------------------------------------------------------
  void report_task_analysis_submitted(const state::AppConfig& settings, const state::ClipTask& task,
                                      const std::optional<std::string>& access_token);
  void report_task_stage(const state::AppConfig& settings, const state::ClipTask& task, std::string_view stage,
                         const std::optional<std::string>& status, const std::optional<std::string>& access_token);
  void report_task_finished(const state::AppConfig& settings, const state::ClipTask& task, bool succeeded,
                            const std::optional<std::string>& access_token);
  void report_task_cancelled(const state::AppConfig& settings, const state::ClipTask& task,
                             const std::optional<std::string>& access_token);
  // (stage, total) milliseconds of the project's timing, which ends here; (0, 0) without one.
  std::pair<uint64_t, uint64_t> finish_stage_timing(const std::string& local_id);
  // Width, height, frame rate, bit rate and duration of the source video, into `properties`.
  void add_source_media_properties(const state::ClipTask& task, TelemetryEvent& event) const;
  // Whether the project has a stage timing now.
  bool has_stage_timing(const std::string& local_id);

  // The hardware profile of the machine (none when it cannot be measured), and a line of the
  // log, as the services given at creation provide them.
  std::optional<local_ai::runtime::LocalLlmHardwareProfile> hardware_profile() const;
  void log(std::string_view level, std::string_view category, std::string_view message) const;

  // For tests only: waits until every send thread started so far has ended.
  void TEST_wait_idle() const;

  Telemetry(const Telemetry&) = delete;
  Telemetry& operator=(const Telemetry&) = delete;

 private:
  struct TaskTiming {
    std::chrono::steady_clock::time_point started;
    std::chrono::steady_clock::time_point stage_started;
  };

  explicit Telemetry(Services services) : services_(std::move(services)) {}
  // Runs `work` on a new thread that keeps this object alive.
  void start_thread(std::function<void(const Telemetry&)> work) const;
  void log_warning(std::string_view message) const;

  Services services_;
  common::threads::Mutex<std::map<std::string, TaskTiming>> timings_;
  // --- send threads in flight (TEST_wait_idle)
  mutable std::mutex threads_mutex_;
  mutable std::condition_variable threads_done_;
  mutable size_t threads_ = 0;
};

// Whether the project's events are sent while usage analytics is off (cloud recognition).
bool sent_without_usage_analytics(const state::ClipTask& task);
// Milliseconds from `earlier` to `later`: 0 when not after it, the largest value when too long.
uint64_t elapsed_ms(std::chrono::steady_clock::time_point earlier, std::chrono::steady_clock::time_point later);

}  // namespace service
