// The telemetry commands through the command table: arguments bind, settings and the usage
// choice gate them, answers and failures reach the page.
#include "shell/commands/telemetry_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "desktop/headless_backend.hpp"
#include "service/access_token_bridge.hpp"
#include "service/diagnostics.hpp"
#include "service/performance_sampler.hpp"
#include "service/telemetry.hpp"
#include "state/task_store.hpp"
#include "testing/analysis_service_stand_in.hpp"
#include "testing/command_calls.hpp"
#include "testing/memory_credential_store.hpp"
#include "testing/processes.hpp"
#include "testing/runtime_env.hpp"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

using testing_support::Answer;

struct TelemetryCommands {
  testing_support::ScratchDataHome home;
  testing_support::AnalysisServiceStandIn service;
  std::shared_ptr<desktop::Services> services = std::make_shared<desktop::Services>();
  std::shared_ptr<desktop::HeadlessBackend> backend = std::make_shared<desktop::HeadlessBackend>(services);
  shell::commands::Dispatcher dispatcher{std::make_shared<common::threads::Executor>()};
  std::shared_ptr<state::TaskStore> store;
  std::shared_ptr<service::Bridge> tokens = std::make_shared<service::Bridge>();
  std::shared_ptr<service::Telemetry> telemetry = service::Telemetry::create(service::Services::defaults(home.paths()));
  std::shared_ptr<service::PerformanceSampler> performance = std::make_shared<service::PerformanceSampler>();

  TelemetryCommands() {
    std::filesystem::create_directories(home.data_dir());
    store = state::TaskStore::open(home.data_dir() / "state.json",
                                   {std::make_shared<testing_support::MemoryCredentialStore>(), {}});
    tokens->TEST_set_wait(100ms);
    auto diagnostics = std::make_shared<service::Diagnostics>(telemetry, performance, home.data_dir());
    // The store keeps the built-in service address; the commands are pointed at the stand-in.
    auto settings = [this]() -> std::optional<state::AppConfig> {
      auto config = store->config();
      if (config) config->serverUrl = server_url;
      return config;
    };
    shell::commands::register_telemetry_commands(
        dispatcher, {store, tokens, telemetry, diagnostics, performance, settings, {}, home.data_dir()});
  }

  void configure(const std::function<void(state::AppConfig&)>& change) {
    state::AppConfig settings;
    settings.serverUrl = service.url();
    settings.installId = "install-1";
    change(settings);
    server_url = settings.serverUrl;
    ASSERT_TRUE(store->save_config(settings));
  }
  std::string server_url;

  Answer call(const std::string& name, json args = json::object()) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    desktop::CommandMessage message{name, std::make_shared<const json>(std::move(args)),
                                    desktop::CommandMessage::Body::Json, "main",
                                    desktop::Reply([promise](bool ok, const ordered_json& v) {
                                      promise->set_value(Answer{true, ok, v});
                                    })};
    if (!dispatcher.dispatch(message, backend)) return Answer{};
    EXPECT_EQ(future.wait_for(testing_support::kHangBound), std::future_status::ready) << name;
    return future.get();
  }
};

json click() { return {{"eventId", "e1"}, {"screen", "home"}, {"button", "start"}, {"occurredAt", "t"}}; }

TEST(TelemetryCommands, WithoutSettingsEachSaysSo) {
  TelemetryCommands c;
  for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
           {"report_client_telemetry_event", {{"request", {{"eventName", "x"}}}}},
           {"report_ui_click_telemetry_events", {{"request", {{"events", json::array()}}}}},
           {"report_activity_heartbeat", json::object()}}) {
    auto answer = c.call(name, args);
    EXPECT_FALSE(answer.ok) << name;
    EXPECT_EQ(answer.value, "Kestrova settings are not configured") << name;
  }
  EXPECT_TRUE(c.service.requests().empty());
}

TEST(TelemetryCommands, ClientEventAndClicksGoSignedForNobodySignedIn) {
  TelemetryCommands c;
  c.configure([](auto& s) { s.userId = "anonymous"; });
  auto answer = c.call("report_client_telemetry_event",
                       {{"request", {{"eventName", "  flow_step "}, {"localTaskId", "  "}, {"properties", nullptr}}}});
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value, nullptr);
  EXPECT_EQ(c.tokens->pending_count(), 0u);
  auto events = c.service.requests_to("/v1/telemetry/local-task-events");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].signature_valid);
  const json event = json::parse(events[0].body)["events"][0];
  EXPECT_EQ(event["eventName"], "flow_step");
  EXPECT_EQ(event["localTaskId"], nullptr);
  EXPECT_EQ(event["properties"], json::object());

  auto bad_time =
      c.call("report_client_telemetry_event", {{"request", {{"eventName", "x"}, {"occurredAt", "2024-05-01 10:00"}}}});
  EXPECT_FALSE(bad_time.ok);
  EXPECT_EQ(bad_time.value, "Invalid client telemetry timestamp");

  ASSERT_TRUE(c.call("report_ui_click_telemetry_events", {{"request", {{"events", {click()}}}}}).ok);
  EXPECT_EQ(c.service.requests_to("/v1/telemetry/ui-click-events").size(), 1u);
  json negative = click();
  negative["engagementTimeMsec"] = -1;
  auto refused = c.call("report_ui_click_telemetry_events", {{"request", {{"events", {negative}}}}});
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.value.get<std::string>().starts_with(
      "invalid args `request` for command `report_ui_click_telemetry_events`: "))
      << refused.value;
  EXPECT_EQ(c.service.requests_to("/v1/telemetry/ui-click-events").size(), 1u);
}

TEST(TelemetryCommands, SignedInUserWithoutATokenAnswerStillSends) {
  TelemetryCommands c;
  c.configure([](auto& s) { s.userId = "user-1"; });
  ASSERT_TRUE(c.call("report_client_telemetry_event", {{"request", {{"eventName", "x"}}}}).ok);
  EXPECT_EQ(c.tokens->pending_count(), 0u) << "the unanswered request is gone";
  auto events = c.service.requests_to("/v1/telemetry/local-task-events");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].signature_valid);
}

TEST(TelemetryCommands, UsageAnalyticsOffSendsNothing) {
  TelemetryCommands c;
  c.configure([](auto& s) {
    s.usageAnalytics = false;
    s.serverUrl = "";
  });
  EXPECT_EQ(c.call("report_client_telemetry_event", {{"request", {{"eventName", "x"}}}}).value, nullptr);
  EXPECT_EQ(c.call("report_ui_click_telemetry_events", {{"request", {{"events", {click()}}}}}).value, nullptr);
  EXPECT_EQ(c.call("report_activity_heartbeat", {{"accessToken", nullptr}}).value, nullptr);
  EXPECT_EQ(c.call("upload_pending_client_logs", {{"request", json::object()}}).value,
            ordered_json::parse(R"({"attempted":0,"uploaded":0,"skipped":0})"));
  EXPECT_TRUE(c.service.requests().empty());
}

TEST(TelemetryCommands, HeartbeatAndDiagnostics) {
  TelemetryCommands c;
  c.configure([](auto& s) {});
  state::ClipTask task;
  task.localId = "t1";
  task.status = "running";
  task.message = "Step 1";
  ASSERT_TRUE(c.store->upsert_task(task));
  ASSERT_TRUE(c.call("report_activity_heartbeat", {{"accessToken", "tok"}}).ok);
  auto beats = c.service.requests_to("/v1/telemetry/heartbeat");
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_EQ(beats[0].header("authorization"), "Bearer tok");
  EXPECT_EQ(json::parse(beats[0].body)["activeTasks"][0]["stage"], "step_number");

  std::filesystem::create_directories(c.home.data_dir() / "logs");
  std::ofstream(c.home.data_dir() / "logs" / "client-2020-01-01.log") << "old\n";
  auto summary = c.call("upload_pending_client_logs", {{"request", {{"includeCurrentDay", false}}}});
  ASSERT_TRUE(summary.ok) << summary.value;
  EXPECT_EQ(summary.value, ordered_json::parse(R"({"attempted":1,"uploaded":1,"skipped":0})"));

  c.configure([](auto& s) { s.serverUrl = " "; });
  auto unconfigured = c.call("report_activity_heartbeat");
  EXPECT_FALSE(unconfigured.ok);
  EXPECT_EQ(unconfigured.value, "activity heartbeat is not configured");
}

}  // namespace
