#pragma once
// Argument records of UI commands that the front end sends as JSON objects, and their readers.
// Readers take the already parsed argument value and return the record or the reason it does
// not fit ("missing field `url`", "invalid type: integer `3`, expected a string").
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "state/pipeline_config.hpp"
#include "state/task_store.hpp"

namespace shell::commands {

// The cloud provider settings the UI sends with task commands; all twelve keys are required.
struct OrvaneCloudCredentials {
  std::string llmBaseUrl;
  std::string llmApiKey;
  std::string llmModel;
  uint64_t llmContextTokens = 0;
  uint64_t llmTimeoutSeconds = 0;
  uint64_t llmRetryCount = 0;
  std::string asrBaseUrl;
  std::string asrApiKey;
  std::string asrModel;
  uint64_t asrTimeoutSeconds = 0;
  uint64_t asrRetryCount = 0;
  uint64_t candidateMaxPerHour = 0;
};

struct ToolUpdateRequest {
  std::string serverUrl;
  std::optional<std::string> installId;
  std::optional<std::string> proxyMode;
};

struct UrlPreviewRequest {
  std::string url;
  std::string serverUrl;
  std::optional<std::string> installId;
  std::optional<std::string> proxyMode;
};

struct ContinueTaskSession {
  std::string localId;
  std::optional<std::string> usageReservationKey;
  std::optional<double> sourceDurationSec;
  std::optional<OrvaneCloudCredentials> orvaneCloudCredentials;
};

struct CopyTaskRequest {
  std::optional<std::string> localId;
  std::string sourceLocalId;
  std::string candidateStrategy;
  std::optional<std::string> usageReservationKey;
  std::optional<double> sourceDurationSec;
  std::optional<OrvaneCloudCredentials> orvaneCloudCredentials;
};

// The user's access token as the page holds it (task commands' `authContext`).
struct AuthContext {
  std::string accessToken;
};

// The request of start_task; absent preferences are the defaults, null ones are refused.
struct StartTaskRequest {
  std::optional<std::string> localId;
  std::optional<std::string> urlImportAttemptId;
  std::optional<std::string> usageReservationKey;
  std::optional<double> sourceDurationSec;
  std::string sourceVideoPath;
  std::optional<std::string> recognitionMode;
  state::ProductionPreferences productionPreferences;
  std::optional<OrvaneCloudCredentials> orvaneCloudCredentials;
};

// Readers of one argument value. Members are taken in ascending key order, so a type error is
// reported before a missing field, and of several type errors that of the smallest key.
std::expected<common::log::ClientLogRequest, common::Error> read_client_log_request(const nlohmann::json& value);
std::expected<ToolUpdateRequest, common::Error> read_tool_update_request(const nlohmann::json& value);
std::expected<UrlPreviewRequest, common::Error> read_url_preview_request(const nlohmann::json& value);
std::expected<ContinueTaskSession, common::Error> read_continue_task_session(const nlohmann::json& value);
std::expected<CopyTaskRequest, common::Error> read_copy_task_request(const nlohmann::json& value);
std::expected<AuthContext, common::Error> read_auth_context(const nlohmann::json& value);
std::expected<StartTaskRequest, common::Error> read_start_task_request(const nlohmann::json& value);
std::expected<OrvaneCloudCredentials, common::Error> read_orvane_cloud_credentials(const nlohmann::json& value);
// The array `sessions` of continue_task and continue_all_tasks: the first failing element's
// error ends reading.
std::expected<std::vector<ContinueTaskSession>, common::Error> read_sessions(const nlohmann::json& value);
// `localNotifications` / `emailNotifications` of save_config: null gives none.
std::expected<std::optional<state::NotificationPreferences>, common::Error> read_notification_preferences(
    const nlohmann::json& value);

// Copies the cloud provider settings into a task run's configuration (texts trimmed, numbers
// clamped) when its recognition mode is "orvanecloud"; other modes ignore them. Fails with
// "Orvane Cloud credentials are required" in that mode without them.
std::expected<void, common::Error> apply_orvane_cloud_credentials(state::AppConfig& config,
                                                                  const std::optional<OrvaneCloudCredentials>& creds);

}  // namespace shell::commands
