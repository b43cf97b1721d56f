#include "shell/commands/command_args.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "common/text/utf8.hpp"
#include "shell/commands/command_args_codec.hpp"
#include "state/pipeline_config_codec.hpp"
#include "state/task_store_codec.hpp"

using common::json::field;
using common::json::Presence;
using common::json::RecordDefinition;

const RecordDefinition<common::log::ClientLogRequest>& common::json::RecordDef<common::log::ClientLogRequest>::get() {
  using R = common::log::ClientLogRequest;
  static const RecordDefinition<R> def{
      "ClientLogRequest",
      {field("level", &R::level, Presence::Optional), field("source", &R::source, Presence::Optional),
       field("message", &R::message, Presence::Required), field("detail", &R::detail, Presence::Optional)},
      true};
  return def;
}

const RecordDefinition<shell::commands::OrvaneCloudCredentials>&
common::json::RecordDef<shell::commands::OrvaneCloudCredentials>::get() {
  using R = shell::commands::OrvaneCloudCredentials;
  static const RecordDefinition<R> def{
      "OrvaneCloudCredentials",
      {field("llmBaseUrl", &R::llmBaseUrl, Presence::Required), field("llmApiKey", &R::llmApiKey, Presence::Required),
       field("llmModel", &R::llmModel, Presence::Required),
       field("llmContextTokens", &R::llmContextTokens, Presence::Required),
       field("llmTimeoutSeconds", &R::llmTimeoutSeconds, Presence::Required),
       field("llmRetryCount", &R::llmRetryCount, Presence::Required),
       field("asrBaseUrl", &R::asrBaseUrl, Presence::Required), field("asrApiKey", &R::asrApiKey, Presence::Required),
       field("asrModel", &R::asrModel, Presence::Required),
       field("asrTimeoutSeconds", &R::asrTimeoutSeconds, Presence::Required),
       field("asrRetryCount", &R::asrRetryCount, Presence::Required),
       field("candidateMaxPerHour", &R::candidateMaxPerHour, Presence::Required)},
      true};
  return def;
}

const RecordDefinition<shell::commands::ToolUpdateRequest>&
common::json::RecordDef<shell::commands::ToolUpdateRequest>::get() {
  using R = shell::commands::ToolUpdateRequest;
  static const RecordDefinition<R> def{
      "ToolUpdateRequest",
      {field("serverUrl", &R::serverUrl, Presence::Required), field("installId", &R::installId, Presence::Optional),
       field("proxyMode", &R::proxyMode, Presence::Optional)},
      true};
  return def;
}

const RecordDefinition<shell::commands::UrlPreviewRequest>&
common::json::RecordDef<shell::commands::UrlPreviewRequest>::get() {
  using R = shell::commands::UrlPreviewRequest;
  static const RecordDefinition<R> def{
      "UrlPreviewRequest",
      {field("url", &R::url, Presence::Required), field("serverUrl", &R::serverUrl, Presence::Required),
       field("installId", &R::installId, Presence::Optional), field("proxyMode", &R::proxyMode, Presence::Optional)},
      true};
  return def;
}

const RecordDefinition<shell::commands::ContinueTaskSession>&
common::json::RecordDef<shell::commands::ContinueTaskSession>::get() {
  using R = shell::commands::ContinueTaskSession;
  static const RecordDefinition<R> def{
      "ContinueTaskSession",
      {field("localId", &R::localId, Presence::Required),
       field("usageReservationKey", &R::usageReservationKey, Presence::Optional),
       field("sourceDurationSec", &R::sourceDurationSec, Presence::Optional),
       field("orvaneCloudCredentials", &R::orvaneCloudCredentials, Presence::Optional)},
      true};
  return def;
}

const RecordDefinition<shell::commands::CopyTaskRequest>&
common::json::RecordDef<shell::commands::CopyTaskRequest>::get() {
  using R = shell::commands::CopyTaskRequest;
  static const RecordDefinition<R> def{
      "CopyTaskRequest",
      {field("localId", &R::localId, Presence::Optional), field("sourceLocalId", &R::sourceLocalId, Presence::Required),
       field("candidateStrategy", &R::candidateStrategy, Presence::Required),
       field("usageReservationKey", &R::usageReservationKey, Presence::Optional),
       field("sourceDurationSec", &R::sourceDurationSec, Presence::Optional),
       field("orvaneCloudCredentials", &R::orvaneCloudCredentials, Presence::Optional)},
      true};
  return def;
}

const RecordDefinition<shell::commands::AuthContext>& common::json::RecordDef<shell::commands::AuthContext>::get() {
  using R = shell::commands::AuthContext;
  static const RecordDefinition<R> def{
      "AuthContext", {field("accessToken", &R::accessToken, Presence::Required)}, true};
  return def;
}

const RecordDefinition<shell::commands::StartTaskRequest>&
common::json::RecordDef<shell::commands::StartTaskRequest>::get() {
  using R = shell::commands::StartTaskRequest;
  static const RecordDefinition<R> def{
      "StartTaskRequest",
      {field("localId", &R::localId, Presence::Optional),
       field("urlImportAttemptId", &R::urlImportAttemptId, Presence::Optional),
       field("usageReservationKey", &R::usageReservationKey, Presence::Optional),
       field("sourceDurationSec", &R::sourceDurationSec, Presence::Optional),
       field("sourceVideoPath", &R::sourceVideoPath, Presence::Required),
       field("recognitionMode", &R::recognitionMode, Presence::Optional),
       field("productionPreferences", &R::productionPreferences, Presence::Default),
       field("orvaneCloudCredentials", &R::orvaneCloudCredentials, Presence::Optional)},
      true};
  return def;
}

namespace shell::commands {
namespace {

// The arguments arrive parsed into a map with sorted keys; the record codec then meets the
// members in ascending key order. A value nested deeper than the reader's limit is refused
// before anything of it is copied.
template <class T>
std::expected<T, common::Error> read(const nlohmann::json& value) {
  auto out = common::json::read_value<T>(value);
  if (!out) return std::unexpected(common::Error::invalid_input(out.error().message));
  return std::move(*out);
}

}  // namespace

std::expected<common::log::ClientLogRequest, common::Error> read_client_log_request(const nlohmann::json& v) {
  return read<common::log::ClientLogRequest>(v);
}
std::expected<ToolUpdateRequest, common::Error> read_tool_update_request(const nlohmann::json& v) {
  return read<ToolUpdateRequest>(v);
}
std::expected<UrlPreviewRequest, common::Error> read_url_preview_request(const nlohmann::json& v) {
  return read<UrlPreviewRequest>(v);
}
std::expected<ContinueTaskSession, common::Error> read_continue_task_session(const nlohmann::json& v) {
  return read<ContinueTaskSession>(v);
}
std::expected<CopyTaskRequest, common::Error> read_copy_task_request(const nlohmann::json& v) {
  return read<CopyTaskRequest>(v);
}
std::expected<AuthContext, common::Error> read_auth_context(const nlohmann::json& v) { return read<AuthContext>(v); }
std::expected<StartTaskRequest, common::Error> read_start_task_request(const nlohmann::json& v) {
  return read<StartTaskRequest>(v);
}
std::expected<OrvaneCloudCredentials, common::Error> read_orvane_cloud_credentials(const nlohmann::json& v) {
  return read<OrvaneCloudCredentials>(v);
}
std::expected<std::vector<ContinueTaskSession>, common::Error> read_sessions(const nlohmann::json& v) {
  return read<std::vector<ContinueTaskSession>>(v);
}
std::expected<std::optional<state::NotificationPreferences>, common::Error> read_notification_preferences(
    const nlohmann::json& v) {
  return read<std::optional<state::NotificationPreferences>>(v);
}

std::expected<void, common::Error> apply_orvane_cloud_credentials(state::AppConfig& config,
                                                                  const std::optional<OrvaneCloudCredentials>& creds) {
  if (config.recognitionMode != state::RecognitionKind::OrvaneCloud) return {};
  if (!creds) return std::unexpected(common::Error::invalid_input("Orvane Cloud credentials are required"));
  auto text = [](const std::string& s) { return std::string(common::text::trim_white_space(s)); };
  config.orvaneCloudLlmBaseUrl = text(creds->llmBaseUrl);
  config.orvaneCloudLlmApiKey = text(creds->llmApiKey);
  config.orvaneCloudLlmModel = text(creds->llmModel);
  config.orvaneCloudLlmContextTokens = std::clamp<uint64_t>(creds->llmContextTokens, 32768, 65536);
  config.orvaneCloudLlmTimeoutSeconds = std::clamp<uint64_t>(creds->llmTimeoutSeconds, 10, 7200);
  config.orvaneCloudLlmRetryCount = static_cast<uint32_t>(std::min<uint64_t>(creds->llmRetryCount, 10));
  config.orvaneCloudAsrBaseUrl = text(creds->asrBaseUrl);
  config.orvaneCloudAsrApiKey = text(creds->asrApiKey);
  config.orvaneCloudAsrModel = text(creds->asrModel);
  config.orvaneCloudAsrTimeoutSeconds = std::clamp<uint64_t>(creds->asrTimeoutSeconds, 10, 7200);
  config.orvaneCloudAsrRetryCount = static_cast<uint32_t>(std::min<uint64_t>(creds->asrRetryCount, 10));
  config.orvaneCloudCandidateMaxPerHour =
      creds->candidateMaxPerHour == 0 ? 1 : std::min<uint64_t>(creds->candidateMaxPerHour, 120);
  return {};
}

}  // namespace shell::commands
