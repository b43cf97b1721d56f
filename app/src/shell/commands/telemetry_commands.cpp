#include "shell/commands/telemetry_commands.hpp"

#include "common/json/json_reader.hpp"
#include "common/json/json_record.hpp"
#include "common/text/utf8.hpp"
#include "service/access_token_bridge.hpp"
#include "service/diagnostics.hpp"
#include "service/heartbeat.hpp"
#include "service/telemetry.hpp"
#include "service/ui_click_telemetry.hpp"
#include "shell/commands/service_commands.hpp"
#include "state/task_store.hpp"

namespace {
struct ClientTelemetryEventRequest {
  std::string eventName;
  std::optional<std::string> localTaskId;
  std::optional<common::json::Json> properties;
  std::optional<std::string> occurredAt;
};
}  // namespace

template <>
struct common::json::RecordDef<ClientTelemetryEventRequest> {
  static const RecordDefinition<ClientTelemetryEventRequest>& get() {
    using R = ClientTelemetryEventRequest;
    static const RecordDefinition<R> def{
        "ClientTelemetryEventRequest",
        {field("eventName", &R::eventName, Presence::Required), field("localTaskId", &R::localTaskId),
         field("properties", &R::properties), field("occurredAt", &R::occurredAt)},
        false};
    return def;
  }
};

namespace shell::commands {

using shell::commands::Call;
using shell::commands::Result;
using shell::commands::RunMode;

namespace {

constexpr std::string_view kNotConfigured = "Kestrova settings are not configured";

// The user's access token for a telemetry request: none for nobody signed in, else the page's
// answer (a failed request for it only means the request goes signed).
std::optional<std::string> access_token_for(const state::AppConfig& settings,
                                            const std::shared_ptr<service::Bridge>& tokens,
                                            const desktop::AppHandle& app) {
  const std::string_view user = common::text::trim_white_space(settings.userId);
  if (user.empty() || user == "anonymous" || !tokens) return std::nullopt;
  auto token = tokens->fetch_access_token(shell::commands::window_emitter(app));
  if (!token) return std::nullopt;
  return *token;
}

std::optional<state::AppConfig> settings_of(const TelemetryObjects& o, state::TaskStore& store) {
  return o.settings ? o.settings() : store.config();
}

Result done(const std::expected<void, common::Error>& outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  return nullptr;
}

}  // namespace

void register_telemetry_commands(shell::commands::Dispatcher& d, const TelemetryObjects& o) {
  d.add({"report_client_telemetry_event", RunMode::Blocking,
         [o](Call& call) -> Result {
           auto& store = call.require(o.store, "store");
           auto& telemetry = call.require(o.telemetry, "telemetry");
           auto request = call.arg<ClientTelemetryEventRequest>("request");
           auto settings = settings_of(o, store);
           if (!settings) return std::unexpected(common::Error::failed(std::string(kNotConfigured)));
           const auto token = access_token_for(*settings, o.tokens, call.app());
           std::optional<std::string> local_id;
           if (request.localTaskId && !common::text::trim_white_space(*request.localTaskId).empty())
             local_id = request.localTaskId;
           common::json::Value properties(request.properties && !request.properties->is_null()
                                              ? *request.properties
                                              : common::json::Json::object());
           return done(telemetry.report_client_event(*settings, common::text::trim_white_space(request.eventName),
                                                     local_id, properties, request.occurredAt, token));
         },
         "Client telemetry task failed"});

  d.add({"report_ui_click_telemetry_events", RunMode::Blocking,
         [o](Call& call) -> Result {
           auto& store = call.require(o.store, "store");
           auto inputs = call.arg_with<std::vector<service::UiClickTelemetryEventInput>>(
               "request", [](const nlohmann::json& value) {
                 return service::read_ui_click_request(nlohmann::ordered_json(value));
               });
           const std::string count = std::to_string(inputs.size());
           o.log.write_line("info", "ui-click-telemetry", "native submit started event_count=" + count);
           auto settings = settings_of(o, store);
           if (!settings) return std::unexpected(common::Error::failed(std::string(kNotConfigured)));
           const auto token = access_token_for(*settings, o.tokens, call.app());
           auto sent = service::report_ui_click_events(o.data_dir, *settings, inputs, token);
           if (!sent) {
             o.log.write_line("error", "ui-click-telemetry",
                              "native submit failed event_count=" + count + " error=" + sent.error().message());
             return std::unexpected(sent.error());
           }
           o.log.write_line("info", "ui-click-telemetry", "native submit succeeded event_count=" + count);
           return nullptr;
         },
         "UI click telemetry task failed"});

  d.add({"upload_pending_client_logs", RunMode::Blocking,
         [o](Call& call) -> Result {
           auto& store = call.require(o.store, "store");
           auto& diagnostics = call.require(o.diagnostics, "diagnostics");
           auto request = call.arg_with<service::UploadPendingClientLogsRequest>(
               "request",
               [](const nlohmann::json& value) { return service::read_upload_request(nlohmann::ordered_json(value)); });
           const auto settings = settings_of(o, store).value_or(state::AppConfig::defaults(store.data_dir()));
           auto summary = diagnostics.upload_pending_client_logs(settings, request);
           if (!summary) return std::unexpected(summary.error());
           auto answer = common::json::parse<nlohmann::ordered_json>(service::write_summary(*summary));
           if (!answer) return std::unexpected(answer.error());
           return std::move(*answer);
         },
         "Log upload worker failed"});

  d.add({"report_activity_heartbeat", RunMode::Blocking,
         [o](Call& call) -> Result {
           auto& store = call.require(o.store, "store");
           auto token = call.optional_arg<std::string>("accessToken");
           auto settings = settings_of(o, store);
           if (!settings) return std::unexpected(common::Error::failed(std::string(kNotConfigured)));
           if (!settings->usageAnalytics) return nullptr;
           const auto renders = o.renders ? o.renders() : std::vector<service::ActivityRender>{};
           return done(service::report_activity_heartbeat(o.data_dir, *settings, token, o.performance.get(),
                                                          store.tasks(), renders));
         },
         "Activity heartbeat task failed"});
}

}  // namespace shell::commands
