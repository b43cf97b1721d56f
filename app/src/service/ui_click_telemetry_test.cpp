#include "service/ui_click_telemetry.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "state/task_store.hpp"
#include "testing/analysis_service_stand_in.hpp"
#include "testing/runtime_env.hpp"

namespace {
using nlohmann::ordered_json;
using service::UiClickTelemetryEventInput;

UiClickTelemetryEventInput click(std::string id, std::string button = "start") {
  UiClickTelemetryEventInput in;
  in.eventId = std::move(id);
  in.screen = "home";
  in.button = std::move(button);
  in.occurredAt = "2024-05-01T10:00:00Z";
  return in;
}

ordered_json sent_events(const std::vector<UiClickTelemetryEventInput>& inputs) {
  return ordered_json::parse(service::ui_click_body("install-1", inputs).body)["events"];
}

TEST(UiClickTelemetry, BatchesAreCheckedAndCut) {
  std::vector<UiClickTelemetryEventInput> many;
  for (int i = 0; i < 250; ++i) many.push_back(click("e" + std::to_string(i)));
  auto first = sent_events(many);
  ASSERT_EQ(first.size(), 200u);
  EXPECT_EQ(first[199]["eventId"], "e199");

  std::vector<UiClickTelemetryEventInput> mixed;
  for (int i = 0; i < 210; ++i) mixed.push_back(click("e" + std::to_string(i), i % 10 == 0 ? "  " : "go"));
  EXPECT_EQ(sent_events(mixed).size(), 189u);  // 21 of 210 have a blank button
  EXPECT_EQ(service::ui_click_body("i", {click(" ")}).events, 0u);
  EXPECT_EQ(service::ui_click_body("i", {}).events, 0u);
}

TEST(UiClickTelemetry, FieldRules) {
  struct Case {
    std::function<void(UiClickTelemetryEventInput&)> change;
    const char* key;
    ordered_json expected;
  } cases[] = {
      {[](auto& in) { in.sessionId = "20240501"; }, "sessionId", "20240501"},
      {[](auto& in) { in.sessionId = "abc"; }, "sessionId", nullptr},
      {[](auto& in) { in.sessionId = "12 34"; }, "sessionId", nullptr},
      {[](auto& in) { in.sessionId = " 123"; }, "sessionId", nullptr},
      {[](auto& in) { in.sessionId = ""; }, "sessionId", ""},
      {[](auto& in) { in.sessionId = std::string(40, '1'); }, "sessionId", std::string(32, '1')},
      {[](auto& in) { in.engagementTimeMsec = 5000000; }, "engagementTimeMsec", 3600000},
      {[](auto& in) { in.engagementTimeMsec = 1200; }, "engagementTimeMsec", 1200},
      {[](auto& in) { in.controlId = "   "; }, "controlId", nullptr},
      {[](auto& in) { in.controlId = std::string(200, 'c'); }, "controlId", std::string(128, 'c')},
      {[](auto& in) { in.screen = "   " + std::string(70, 's'); }, "screen", std::string(64, 's')},
      {[](auto& in) { in.action = " é" + std::string(100, 'a'); }, "action", "é" + std::string(95, 'a')},
      {[](auto& in) { in.occurredAt = "not a date"; }, "occurredAt", "not a date"},
      {[](auto& in) { in.eventId = " e1 "; }, "eventId", "e1"},
      {[](auto& in) {}, "platform", "macos"},
      {[](auto& in) {}, "appVersion", "2.2.9"},
  };
  for (const auto& c : cases) {
    auto in = click("e1");
    c.change(in);
    EXPECT_EQ(sent_events({in})[0][c.key], c.expected) << c.key;
  }
  auto blank_time = click("e1");
  blank_time.occurredAt = "   ";
  const std::string now = sent_events({blank_time})[0]["occurredAt"];
  EXPECT_FALSE(now.empty());
  EXPECT_EQ(now.find_first_not_of("0123456789"), std::string::npos) << now;
}

TEST(UiClickTelemetry, RequestReading) {
  auto good = service::read_ui_click_request(ordered_json::parse(
      R"({"events": [{"eventId": "e", "screen": "s", "button": "b", "occurredAt": "t", "extra": 1}]})"));
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->size(), 1u);
  EXPECT_FALSE(service::read_ui_click_request(ordered_json::parse(R"({})")));
  EXPECT_FALSE(service::read_ui_click_request(ordered_json::parse(R"({"events": [{"eventId": "e"}]})")));
  auto negative = service::read_ui_click_request(ordered_json::parse(
      R"({"events": [{"eventId": "e", "screen": "s", "button": "b", "occurredAt": "t", "engagementTimeMsec": -1}]})"));
  ASSERT_FALSE(negative);
  EXPECT_NE(negative.error().message().find("u64"), std::string::npos) << negative.error();
}

TEST(UiClickTelemetry, SendsSignedOrWithTheTokenAndNothingWhenOff) {
  testing_support::ScratchDataHome home;
  testing_support::AnalysisServiceStandIn service;
  state::AppConfig settings;
  settings.serverUrl = service.url() + "/";
  settings.installId = "install-1";
  ASSERT_TRUE(service::report_ui_click_events(home.data_dir(), settings, {click("e1")}, std::nullopt));
  ASSERT_TRUE(service::report_ui_click_events(home.data_dir(), settings, {click("e2")}, std::string(" tok ")));
  ASSERT_TRUE(service::report_ui_click_events(home.data_dir(), settings, {click(" ")}, std::nullopt))
      << "nothing valid: success";
  auto requests = service.requests_to("/v1/telemetry/ui-click-events");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].signature_valid);
  EXPECT_EQ(ordered_json::parse(requests[0].body)["installId"], "install-1");
  EXPECT_EQ(requests[1].header("authorization"), "Bearer tok");
  EXPECT_FALSE(requests[1].has_header("x-kestrova-signature"));

  service.answer("/v1/telemetry/ui-click-events", 429);
  EXPECT_EQ(service::report_ui_click_events(home.data_dir(), settings, {click("e3")}, std::nullopt).error().message(),
            "HTTP 429 Too Many Requests");

  auto off = settings;
  off.usageAnalytics = false;
  off.serverUrl.clear();
  EXPECT_TRUE(service::report_ui_click_events(home.data_dir(), off, {click("e4")}, std::nullopt));
  off.usageAnalytics = true;
  EXPECT_EQ(service::report_ui_click_events(home.data_dir(), off, {click("e4")}, std::nullopt).error().message(),
            "ui click telemetry is not configured");
  EXPECT_EQ(service.requests_to("/v1/telemetry/ui-click-events").size(), 3u);
}

}  // namespace
