#include "local_ai/models/download_reports.hpp"

#include <array>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/text/text.hpp"
#include "common/crypto/uuid.hpp"
#include "state/task_store.hpp"

namespace local_ai::models {

namespace {

struct CodeRow {
  std::array<std::string_view, 4> words;
  std::string_view code;
};
// Tested in this order: the first row with a word in the text wins.
constexpr std::array<CodeRow, 6> kCodeRows = {{
    {{"sha256", "checksum", "integrity", ""}, "integrity_check_failed"},
    {{"no space", "disk", "storage", ""}, "storage_unavailable"},
    {{"timed out", "timeout", "", ""}, "network_timeout"},
    {{"http", "connect", "dns", "network"}, "network_error"},
    {{"manifest", "", "", ""}, "manifest_invalid"},
    {{"extract", "archive", "", ""}, "archive_invalid"},
}};

bool carries_duration(std::string_view event) { return event == kCompleted || event == kFailed; }

uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
  if (ms < 0) return 0;
  return static_cast<uint64_t>(ms);  // a steady clock's count fits in 64 bits
}

}  // namespace

void StoredSettingsSink::report(std::string_view event, const nlohmann::json& properties) {
  if (!store_ || !send_) return;
  auto config = store_->config();
  if (!config) return;
  send_(*config, event, properties);
}

std::string_view trigger_label(const std::optional<std::string>& trigger) {
  if (trigger && (*trigger == "local_processing_setup" || *trigger == "task_auto")) return *trigger;
  return "unknown";
}

std::string_view error_code_for(std::string_view text) {
  const std::string lower = common::text::to_lower_ascii(text);
  for (const auto& row : kCodeRows) {
    for (std::string_view word : row.words) {
      if (!word.empty() && lower.find(word) != std::string::npos) return row.code;
    }
  }
  return "dependency_download_failed";
}

DependencyDownloadAttempt DependencyDownloadAttempt::start(DownloadReportSink* sink, std::string component,
                                                           std::string trigger, std::string proxy_mode,
                                                           uint64_t retained_bytes, uint64_t expected_bytes) {
  DependencyDownloadAttempt attempt;
  attempt.sink_ = sink;
  attempt.attempt_id_ = common::crypto::uuid_v4();
  attempt.proxy_mode_ = std::move(proxy_mode);
  attempt.started_ = std::chrono::steady_clock::now();
  attempt.component_ = std::move(component);
  attempt.trigger_ = std::move(trigger);
  attempt.expected_bytes_ = expected_bytes;
  attempt.resumed_ = retained_bytes > 0;
  attempt.report_with_expected(kStarted, expected_bytes, retained_bytes, retained_bytes, std::nullopt, std::nullopt);
  if (attempt.resumed_)
    attempt.report_with_expected(kResumed, expected_bytes, retained_bytes, retained_bytes, std::nullopt, std::nullopt);
  return attempt;
}

void DependencyDownloadAttempt::report_with_expected(std::string_view event, uint64_t expected, uint64_t received,
                                                     uint64_t retained, std::optional<bool> verified,
                                                     std::optional<std::string_view> error_code) const {
  if (!sink_) return;
  nlohmann::json properties = nlohmann::json::object();
  properties["attemptId"] = attempt_id_;
  properties["dependencyComponent"] = component_;
  properties["downloadTrigger"] = trigger_;
  properties["durationMs"] = carries_duration(event) ? nlohmann::json(elapsed_ms(started_)) : nlohmann::json(nullptr);
  properties["errorCode"] = error_code ? nlohmann::json(std::string(*error_code)) : nlohmann::json(nullptr);
  properties["expectedBytes"] = expected;
  properties["proxyMode"] = proxy_mode_;
  properties["receivedBytes"] = received;
  properties["resumed"] = resumed_;
  properties["retainedBytes"] = retained;
  properties["verified"] = verified ? nlohmann::json(*verified) : nlohmann::json(nullptr);
  sink_->report(event, properties);
}

void DependencyDownloadAttempt::failed(uint64_t retained, const common::Error& error, bool interrupted) const {
  if (interrupted) {
    report_with_expected(kPaused, expected_bytes_, retained, retained, std::nullopt, std::nullopt);
    return;
  }
  const std::string_view code = error_code_for(error.message());
  report_with_expected(kFailed, expected_bytes_, retained, retained, false, code);
  if (retained > 0) report_with_expected(kPaused, expected_bytes_, retained, retained, false, code);
}

}  // namespace local_ai::models
