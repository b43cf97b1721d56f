#include "service/ui_click_telemetry.hpp"

#include "common/json/json_record.hpp"
#include "common/json/optional_text.hpp"
#include "common/text/text.hpp"
#include "common/text/utf8.hpp"
#include "service/install_key.hpp"
#include "service/telemetry_event.hpp"
#include "service/telemetry_http.hpp"
#include "state/task_store.hpp"

namespace {
struct UiClickTelemetryRequest {
  std::vector<service::UiClickTelemetryEventInput> events;
};
}  // namespace

template <>
struct common::json::RecordDef<service::UiClickTelemetryEventInput> {
  static const RecordDefinition<service::UiClickTelemetryEventInput>& get() {
    using I = service::UiClickTelemetryEventInput;
    constexpr Presence R = Presence::Required;
    static const RecordDefinition<I> def{"UiClickTelemetryEventInput",
                                         {
                                             field("eventId", &I::eventId, R),
                                             field("sessionId", &I::sessionId),
                                             field("screen", &I::screen, R),
                                             field("controlId", &I::controlId),
                                             field("button", &I::button, R),
                                             field("component", &I::component),
                                             field("action", &I::action),
                                             field("interactionType", &I::interactionType),
                                             field("result", &I::result),
                                             field("engagementTimeMsec", &I::engagementTimeMsec),
                                             field("occurredAt", &I::occurredAt, R),
                                         },
                                         false};
    return def;
  }
};

template <>
struct common::json::RecordDef<UiClickTelemetryRequest> {
  static const RecordDefinition<UiClickTelemetryRequest>& get() {
    static const RecordDefinition<UiClickTelemetryRequest> def{
        "UiClickTelemetryRequest", {field("events", &UiClickTelemetryRequest::events, Presence::Required)}, false};
    return def;
  }
};

namespace service {
namespace {

using common::json::Json;

constexpr uint64_t kClickTelemetryTimeoutSeconds = 8;

using common::json::text_or_null;

bool all_ascii_digits(std::string_view text) {
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

Json event_json(const UiClickTelemetryEventInput& in) {
  Json out = Json::object();
  out["eventId"] = common::text::trimmed(in.eventId);
  out["sessionId"] =
      in.sessionId && all_ascii_digits(*in.sessionId) ? Json(cut_chars(*in.sessionId, 32)) : Json(nullptr);
  out["screen"] = cut_chars(common::text::trimmed(in.screen), 64);
  out["controlId"] = text_or_null(normalized_optional_token(in.controlId, 128));
  out["button"] = cut_chars(common::text::trimmed(in.button), 96);
  out["component"] = text_or_null(normalized_optional_token(in.component, 64));
  out["action"] = text_or_null(normalized_optional_token(in.action, 96));
  out["interactionType"] = text_or_null(normalized_optional_token(in.interactionType, 32));
  out["result"] = text_or_null(normalized_optional_token(in.result, 32));
  out["engagementTimeMsec"] =
      in.engagementTimeMsec ? Json(std::min(*in.engagementTimeMsec, kEngagementLimitMsec)) : Json(nullptr);
  out["occurredAt"] = common::text::trim_white_space(in.occurredAt).empty() ? state::now_string() : in.occurredAt;
  out["appVersion"] = std::string(kAppVersion);
  out["buildChannel"] = std::string(kBuildChannel);
  out["platform"] = std::string(kPlatform);
  out["arch"] = std::string(kArch);
  return out;
}

}  // namespace

std::expected<std::vector<UiClickTelemetryEventInput>, common::Error> read_ui_click_request(
    const nlohmann::ordered_json& request) {
  auto read = common::json::read_value<UiClickTelemetryRequest>(request);
  if (!read) return std::unexpected(common::Error::invalid_input(read.error().message));
  return std::move(read->events);
}

std::optional<std::string> normalized_optional_token(const std::optional<std::string>& text, size_t n) {
  if (!text) return std::nullopt;
  std::string out = cut_chars(common::text::trim_white_space(*text), n);
  if (out.empty()) return std::nullopt;
  return out;
}

UiClickBody ui_click_body(std::string_view install_id, const std::vector<UiClickTelemetryEventInput>& inputs) {
  Json events = Json::array();
  for (const auto& input : inputs) {
    if (events.size() >= kUiClickBatchLimit) break;
    if (common::text::trim_white_space(input.eventId).empty() || common::text::trim_white_space(input.screen).empty() ||
        common::text::trim_white_space(input.button).empty())
      continue;
    events.push_back(event_json(input));
  }
  Json envelope = Json::object();
  envelope["installId"] = std::string(install_id);
  const size_t count = events.size();
  envelope["events"] = std::move(events);
  return {common::json::dump_compact(envelope), count};
}

std::expected<void, common::Error> report_ui_click_events(const std::filesystem::path& data_dir,
                                                          const state::AppConfig& settings,
                                                          const std::vector<UiClickTelemetryEventInput>& inputs,
                                                          const std::optional<std::string>& access_token) {
  if (!settings.usageAnalytics) return {};
  if (common::text::trim_white_space(settings.serverUrl).empty() ||
      common::text::trim_white_space(settings.installId).empty())
    return std::unexpected(common::Error::failed("ui click telemetry is not configured"));
  const UiClickBody body = ui_click_body(settings.installId, inputs);
  if (body.events == 0) return {};
  auto client = service::blocking_client(settings.proxyMode, kClickTelemetryTimeoutSeconds);
  if (!client) return std::unexpected(client.error());
  return post_signed_json(data_dir, *client, settings, access_token, kUiClickPath, body.body);
}

}  // namespace service
