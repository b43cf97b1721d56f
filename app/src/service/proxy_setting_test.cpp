// The proxy setting holds for every request the program sends to the service: with "none" and
// the environment's proxy variables pointing at a loopback proxy, the proxy sees no request of
// the telemetry, the UI clicks, the heartbeat, the update check or the service client, each of
// which reaches the service directly; with "system" they go through the proxy.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/threads/async_runtime.hpp"
#include "service/heartbeat.hpp"
#include "service/http_client.hpp"
#include "service/telemetry.hpp"
#include "service/ui_click_telemetry.hpp"
#include "service/update_check.hpp"
#include "state/task_store.hpp"
#include "testing/analysis_service_stand_in.hpp"
#include "testing/proxy_stand_in.hpp"
#include "testing/runtime_env.hpp"

namespace {

class ProxySetting : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.serverUrl = service_.url();
    settings_.installId = "install-1";
    telemetry_ = service::Telemetry::create(service::Services::defaults(home_.paths()));
  }
  void TearDown() override { telemetry_->TEST_wait_idle(); }

  struct Sender {
    const char* name;
    std::function<bool()> send;  // what it reports (the stand-in does not answer every request as the service)
  };
  std::vector<Sender> senders() {
    return {
        {"task telemetry",
         [this] {
           state::ClipTask task;
           task.localId = "task-1";
           auto event =
               telemetry_->build_event(settings_, task, "task_stage", "stage", std::nullopt, 1, 2, std::nullopt);
           return telemetry_->submit_event(settings_, std::nullopt, event).has_value();
         }},
        {"client telemetry",
         [this] {
           return telemetry_
               ->report_client_event(settings_, "flow", std::nullopt,
                                     common::json::Value(nlohmann::ordered_json::object()), std::nullopt, std::nullopt)
               .has_value();
         }},
        {"UI clicks",
         [this] {
           service::UiClickTelemetryEventInput click;
           click.eventId = "e1";
           click.screen = "home";
           click.button = "start";
           click.occurredAt = "2024-05-01T10:00:00Z";
           return service::report_ui_click_events(home_.data_dir(), settings_, {click}, std::nullopt).has_value();
         }},
        {"heartbeat",
         [this] {
           return service::report_activity_heartbeat(home_.data_dir(), settings_, std::nullopt, nullptr, {}, {})
               .has_value();
         }},
        {"update check",
         [this] {
           service::UpdateCheckRequest request{settings_.serverUrl, "install-1", "2.2.9",     "linux-x64",
                                               std::nullopt,        "de-DE",     std::nullopt};
           return executor_
               .spawn([&](common::threads::JobContext& ctx) {
                 return service::check_client_update(ctx, clients_, settings_.proxyMode.text(), request,
                                                     {.allow_loopback_http = true});
               })
               .join()
               .value()
               .has_value();
         }},
        {"service client",
         [this] {
           auto client = service::kestrova_http_client(clients_, settings_.proxyMode.text(), 15);
           if (!client) return false;
           auto answer =
               client->send({.method = "POST", .url = service_.url() + "/v1/telemetry/heartbeat", .body = "{}"});
           return answer && answer->status != 502;
         }},
    };
  }

  testing_support::ScratchDataHome home_;
  testing_support::AnalysisServiceStandIn service_;
  state::AppConfig settings_;
  std::shared_ptr<service::Telemetry> telemetry_;
  common::threads::Executor executor_;
  service::HttpClients clients_;
};

TEST_F(ProxySetting, NoneGoesDirectWhateverTheEnvironmentSays) {
  testing_support::ProxyStandIn proxy;
  settings_.proxyMode = "none";
  for (const Sender& sender : senders()) {
    SCOPED_TRACE(sender.name);
    const size_t before = service_.requests().size();
    (void)sender.send();
    EXPECT_GT(service_.requests().size(), before) << "the service heard nothing";
    EXPECT_EQ(proxy.requests(), 0) << "the proxy saw a request";
  }
}

TEST_F(ProxySetting, SystemGoesThroughTheEnvironmentsProxy) {
  testing_support::ProxyStandIn proxy;
  settings_.proxyMode = "system";
  for (const Sender& sender : senders()) {
    SCOPED_TRACE(sender.name);
    const int before = proxy.requests();
    (void)sender.send();
    EXPECT_GT(proxy.requests(), before) << "the proxy saw nothing";
  }
}

}  // namespace
