#include "shell/startup/task_wiring.hpp"

#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include <nlohmann/json.hpp>

#include "project/task_life_observer.hpp"
#include "service/telemetry.hpp"
#include "state/task_store.hpp"
#include "testing/analysis_service_stand_in.hpp"
#include "testing/runtime_env.hpp"

namespace {

// The program's observer of a project's life is its usage telemetry: each event the task
// commands tell goes out as the lifecycle report of its name, carrying the token they give
// (signed with the installation key without one).
TEST(TaskTelemetry, EachLifeEventGoesOutAsTheLifecycleReportOfItsName) {
  testing_support::ScratchDataHome home;
  testing_support::AnalysisServiceStandIn service;
  EXPECT_EQ(shell::startup::make_task_telemetry(nullptr), nullptr) << "no telemetry: nobody is told";
  auto telemetry = service::Telemetry::create(service::Services::defaults(home.paths()));
  auto life = shell::startup::make_task_telemetry(telemetry);
  ASSERT_NE(life, nullptr);

  auto settings = state::AppConfig::defaults({});
  settings.serverUrl = service.url();
  settings.installId = "install-1";
  settings.userId = "user-1";
  settings.usageAnalytics = true;
  state::ClipTask task;
  task.localId = "task-1";
  task.status = "running";
  const std::optional<std::string> token = "page-token";
  life->submitted(settings, task, std::nullopt);
  life->stage(settings, task, "Step 1", std::string("running"), token);
  task.status = "completed";
  life->finished(settings, task, true, token);
  task.status = "failed";
  life->finished(settings, task, false, token);
  task.status = "running";
  life->cancelled(settings, task, token);
  telemetry->TEST_wait_idle();

  // (event, stage, how it was carried)
  std::multiset<std::tuple<std::string, std::string, std::string>> sent;
  for (const auto& r : service.requests_to("/v1/telemetry/local-task-events")) {
    const auto event = nlohmann::json::parse(r.body)["events"][0];
    const std::string carried = r.signature_valid ? "signed" : r.header("authorization");
    sent.emplace(event["eventName"].get<std::string>(), event["stage"].get<std::string>(), carried);
  }
  const std::multiset<std::tuple<std::string, std::string, std::string>> expected = {
      {"task_analysis_submitted", "analysis_submitted", "signed"},
      {"task_stage", "Step 1", "Bearer page-token"},
      {"task_completed", "finished", "Bearer page-token"},
      {"task_failed", "finished", "Bearer page-token"},
      {"task_cancelled", "finished", "Bearer page-token"},
  };
  EXPECT_EQ(sent, expected);
}

}  // namespace
