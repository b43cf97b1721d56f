#pragma once
// Reports of model download attempts: each attempt sends a short series of dependency-download
// events (started, resumed, then completed, paused or failed with an error code) to the
// product telemetry. Nothing waits for delivery and a report never changes the download.
//
//   auto attempt = DependencyDownloadAttempt::start(sink, "local_ai_audio", "task_auto", "none",
//                                                   retained, expected);
//   ... download ...
//   attempt.report_with_expected("dependency_download_completed", expected, size, retained, true, {});
//   // or: attempt.failed(retained_after, error, &pause_gate);
//
// Properties are one JSON object with sorted keys: attemptId, dependencyComponent,
// downloadTrigger, durationMs (completed and failed only, else null), errorCode, expectedBytes,
// proxyMode, receivedBytes, resumed, retainedBytes, verified.
//
// An attempt belongs to the one download that made it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"

namespace runtime {
class PauseGate;
}
namespace state {
class TaskStore;
struct AppConfig;
}  // namespace state

namespace local_ai::models {

// Where the events go. The program's sink hands them to the telemetry sender when usage
// analytics are on (and sends nothing while no settings are stored); tests record them.
// Called on the download's thread; must not block.
class DownloadReportSink {
 public:
  virtual ~DownloadReportSink() = default;
  virtual void report(std::string_view event, const nlohmann::json& properties) = 0;
};

// The program's sink: nothing while no settings are stored, else the event, its properties and
// the stored settings to `send` (the telemetry sender, which drops events while usage analytics
// are off and sends in the background).
class StoredSettingsSink final : public DownloadReportSink {
 public:
  using Send =
      std::function<void(const state::AppConfig& config, std::string_view event, const nlohmann::json& properties)>;
  StoredSettingsSink(std::shared_ptr<const state::TaskStore> store, Send send)
      : store_(std::move(store)), send_(std::move(send)) {}
  void report(std::string_view event, const nlohmann::json& properties) override;

 private:
  std::shared_ptr<const state::TaskStore> store_;
  Send send_;
};

inline constexpr std::string_view kStarted = "dependency_download_started";
inline constexpr std::string_view kResumed = "dependency_download_resumed";
inline constexpr std::string_view kCompleted = "dependency_download_completed";
inline constexpr std::string_view kPaused = "dependency_download_paused";
inline constexpr std::string_view kFailed = "dependency_download_failed";

// The trigger reported: "local_processing_setup" or "task_auto" exactly, else "unknown".
std::string_view trigger_label(const std::optional<std::string>& trigger);

// The code of a failure text, by the first row whose words occur in the lower-cased text:
// integrity_check_failed, storage_unavailable, network_timeout, network_error,
// manifest_invalid, archive_invalid, else dependency_download_failed.
std::string_view error_code_for(std::string_view text);

class DependencyDownloadAttempt {
 public:
  // Sends "started" and, when bytes were retained, "resumed". `sink` may be null (no events);
  // it must outlive the attempt.
  static DependencyDownloadAttempt start(DownloadReportSink* sink, std::string component, std::string trigger,
                                         std::string proxy_mode, uint64_t retained_bytes, uint64_t expected_bytes);

  // One event. `received` is the byte count the event is about, `retained` what the store holds.
  void report_with_expected(std::string_view event, uint64_t expected, uint64_t received, uint64_t retained,
                            std::optional<bool> verified, std::optional<std::string_view> error_code) const;

  // The closing events of an attempt that ended with `error` (`retained` bytes kept): "paused"
  // for an interruption (see model_downloads.hpp), else "failed" with its code, followed by
  // "paused" with the same values when bytes are retained.
  void failed(uint64_t retained, const common::Error& error, bool interrupted) const;

  const std::string& attempt_id() const { return attempt_id_; }
  uint64_t expected_bytes() const { return expected_bytes_; }

 private:
  DependencyDownloadAttempt() = default;
  DownloadReportSink* sink_ = nullptr;
  std::string attempt_id_;
  std::string proxy_mode_;
  std::chrono::steady_clock::time_point started_;
  std::string component_;
  std::string trigger_;
  uint64_t expected_bytes_ = 0;
  bool resumed_ = false;
};

}  // namespace local_ai::models
