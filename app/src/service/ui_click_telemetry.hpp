#pragma once
// UI-click telemetry: the page's batch of clicks and interactions, checked, cut to size and
// sent to "/v1/telemetry/ui-click-events" (at most 200 events per request, signed with the
// installation key or carried by the user's access token).
//
//   auto inputs = telemetry::read_ui_click_request(request_json);   // the command's argument
//   auto sent = telemetry::report_ui_click_events(settings, *inputs, token);
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"

namespace state {
struct AppConfig;
}

namespace service {

inline constexpr std::string_view kUiClickPath = "/v1/telemetry/ui-click-events";
inline constexpr size_t kUiClickBatchLimit = 200;
inline constexpr uint64_t kEngagementLimitMsec = 3600000;

struct UiClickTelemetryEventInput {
  std::string eventId;
  std::optional<std::string> sessionId;
  std::string screen;
  std::optional<std::string> controlId;
  std::string button;
  std::optional<std::string> component;
  std::optional<std::string> action;
  std::optional<std::string> interactionType;
  std::optional<std::string> result;
  std::optional<uint64_t> engagementTimeMsec;
  std::string occurredAt;
};

// The argument `request` ({"events": [...]}, `events` required; each input's eventId, screen,
// button and occurredAt required, unknown keys ignored); the error is the reader's text
// (invalid input).
std::expected<std::vector<UiClickTelemetryEventInput>, common::Error> read_ui_click_request(
    const nlohmann::ordered_json& request);

// None stays none; a text is trimmed and cut to `n` characters, and empty becomes none.
std::optional<std::string> normalized_optional_token(const std::optional<std::string>& text, size_t n);

// The request body for these inputs, and how many events it carries (0: nothing to send).
struct UiClickBody {
  std::string body;
  size_t events = 0;
};
UiClickBody ui_click_body(std::string_view install_id, const std::vector<UiClickTelemetryEventInput>& inputs);

// Sends the batch, blocking: nothing with usage analytics off; "ui click telemetry is not
// configured" without an address or installation identifier; nothing when no input is valid.
// Signed with the installation key of the data folder `data_dir`.
std::expected<void, common::Error> report_ui_click_events(const std::filesystem::path& data_dir,
                                                          const state::AppConfig& settings,
                                                          const std::vector<UiClickTelemetryEventInput>& inputs,
                                                          const std::optional<std::string>& access_token);

}  // namespace service
