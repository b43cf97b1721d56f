#include "service/heartbeat.hpp"

#include <gtest/gtest.h>

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/performance_sampler.hpp"
#include "state/task_store.hpp"
#include "testing/analysis_service_stand_in.hpp"
#include "testing/runtime_env.hpp"

namespace {
using nlohmann::ordered_json;

// A probe that reports what the test says.
class FixedProbe : public service::SystemProbe {
 public:
  // The counter belongs to the test, so it can still be read when the sampler owns the probe.
  explicit FixedProbe(service::PerformanceReading reading, int* refreshes) : reading_(reading), refreshes_(refreshes) {}
  void refresh() override { ++*refreshes_; }
  service::PerformanceReading reading() const override { return reading_; }

 private:
  service::PerformanceReading reading_;
  int* refreshes_;
};

state::ClipTask task(std::string id, std::string status, std::string message = "Step 1") {
  state::ClipTask t;
  t.localId = std::move(id);
  t.status = std::move(status);
  t.message = std::move(message);
  return t;
}

// With 8 processors, 200 percent of a core is 25 percent of the machine. The system's 130 percent
// is capped at 100, and 3 of 4 bytes in use are 75 percent.
TEST(PerformanceFigures, SharesOfTheMachine) {
  service::PerformanceReading r;
  r.process_cpu_core_percent = 200;
  r.process_memory_bytes = 1000;
  r.system_cpu_percent = 130;
  r.memory_used_bytes = 3;
  r.memory_total_bytes = 4;
  r.logical_cpu_count = 8;
  auto f = service::performance_figures(r);
  EXPECT_EQ(f.appCpuCorePercent, 200.0);
  EXPECT_EQ(f.appCpuPercent, 25.0);
  EXPECT_EQ(f.systemCpuPercent, 100.0);
  EXPECT_EQ(f.systemMemoryPercent, 75.0);
  // Zero processors and zero total memory must not be divided by: the program's share falls back
  // to the per-core figure, and the memory percentage is left out.
  r.logical_cpu_count = 0;
  r.memory_total_bytes = 0;
  r.process_cpu_core_percent = -3;
  f = service::performance_figures(r);
  EXPECT_EQ(f.appCpuPercent, 0.0) << "the per-core figure, not below 0";
  EXPECT_FALSE(f.systemMemoryPercent);
  // Without a memory reading for the process its CPU figures are dropped too, although the reading
  // still holds a CPU value.
  r.process_memory_bytes.reset();
  f = service::performance_figures(r);
  EXPECT_FALSE(f.appCpuPercent);
  EXPECT_FALSE(f.appCpuCorePercent);
  EXPECT_FALSE(f.appMemoryBytes);
}

// The CPU time this process has used, as the kernel counts it.
std::chrono::nanoseconds process_cpu_time() {
  // This clock adds up the time of all threads, so the work of both spinners is counted.
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

TEST(PerformanceSampler, ProcProbeMeasuresThisProcess) {
  using std::chrono::duration;
  auto probe = service::make_proc_probe();
  ASSERT_TRUE(probe);
  // Between the two refreshes two threads spin until the process has used 400 ms of CPU time
  // (however long a busy machine makes that take). The probe's share of a core is the CPU time
  // over the time between its refreshes: it lies between what was used and what passed just
  // inside and just outside the two refreshes, give or take the counter's ticks.
  const auto wall_before = std::chrono::steady_clock::now();
  // The outer pair of readings encloses both refreshes and the inner pair lies between them.
  // Moving any of these lines across a refresh breaks the bounds computed below.
  const auto cpu_before = process_cpu_time();
  probe->refresh();
  const auto cpu_inner_start = process_cpu_time();
  const auto wall_inner_start = std::chrono::steady_clock::now();
  std::vector<std::thread> spinners;
  for (int i = 0; i < 2; ++i)
    spinners.emplace_back([&] {
      // Both threads watch the total of the process, so they stop at about the same moment: with
      // two free cores, after roughly 200 ms.
      while (process_cpu_time() - cpu_inner_start < std::chrono::milliseconds(400)) {
      }
    });
  for (auto& s : spinners) s.join();
  const auto wall_inner_end = std::chrono::steady_clock::now();
  const auto cpu_inner_end = process_cpu_time();
  probe->refresh();
  const auto cpu_after = process_cpu_time();
  const auto wall_after = std::chrono::steady_clock::now();

  const auto r = probe->reading();
  ASSERT_TRUE(r.process_cpu_core_percent);
  // The length of one kernel clock tick in seconds. At 100 ticks a second the three ticks of slack
  // are 0.03 s, so 0.4 s of work gives a lower bound of 0.37 s.
  const double tick = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double least = duration<double>(cpu_inner_end - cpu_inner_start).count() - 3 * tick;
  const double most = duration<double>(cpu_after - cpu_before).count() + 3 * tick;
  const double longest = duration<double>(wall_after - wall_before).count();
  const double shortest = duration<double>(wall_inner_end - wall_inner_start).count();
  // The least CPU time over the longest interval gives the lower bound, the most CPU time over the
  // shortest interval the upper one. For instance 0.37 s within 0.25 s is 148 percent: the figure
  // is per core and may exceed 100.
  EXPECT_GE(*r.process_cpu_core_percent, 100.0 * least / longest) << "two spinning threads";
  EXPECT_LE(*r.process_cpu_core_percent, 100.0 * most / shortest) << "two spinning threads";
  EXPECT_GT(r.memory_total_bytes, 0u);
  EXPECT_GT(*r.process_memory_bytes, 0u);
  EXPECT_GT(r.logical_cpu_count, 0u);
}

TEST(ActivityHeartbeat, BodyListsBusyProjectsThenRenders) {
  int refreshes = 0;
  service::PerformanceReading reading;
  reading.logical_cpu_count = 8;
  reading.memory_total_bytes = 100;
  service::PerformanceSampler sampler([&] { return std::make_unique<FixedProbe>(reading, &refreshes); });
  state::AppConfig settings;
  settings.installId = "install-1";

  std::vector<state::ClipTask> tasks;
  // None of these three states is busy, so the projects are left out; the interrupted one is still
  // needed to supply the mode of its render.
  tasks.push_back(task("paused", "paused"));
  tasks.push_back(task("done", "completed"));
  tasks.push_back(task("int", "interrupted"));
  // The only busy project, with an identifier and a message longer than the limits of 128 and 256
  // characters.
  tasks.push_back(task(std::string(130, 'i'), "waiting_models", std::string(300, 'm')));
  tasks.back().llmMode = "orvanecloud";
  // Only "rendering" and "queued" count as busy for a render. The first belongs to the interrupted
  // project and the second to none.
  std::vector<service::ActivityRender> renders = {
      {"int", "rendering"}, {"gone", "queued"}, {"x", "failed"}, {"y", "ready"}};
  ordered_json body = ordered_json::parse(service::heartbeat_body(settings, &sampler, tasks, renders));
  EXPECT_EQ(refreshes, 2) << "created with one refresh, refreshed for the heartbeat";
  EXPECT_EQ(body["installId"], "install-1");
  EXPECT_EQ(body["performance"]["logicalCpuCount"], 8);
  // The reading has no CPU value for the process, which must show as null and not as 0.
  EXPECT_EQ(body["performance"]["appCpuPercent"], nullptr);
  const ordered_json& active = body["activeTasks"];
  ASSERT_EQ(active.size(), 3u);
  EXPECT_EQ(active[0]["localTaskId"], std::string(128, 'i'));
  // For this status the stage comes from the message and has a shorter limit than the label.
  EXPECT_EQ(active[0]["stage"], std::string(128, 'm'));
  EXPECT_EQ(active[0]["stageLabel"], std::string(256, 'm'));
  EXPECT_EQ(active[0]["recognitionMode"], "orvanecloud");
  // An ordered_json object compares its members in sequence, so this also fixes the order of the
  // keys. The mode "local" is that of a project on which none was set.
  EXPECT_EQ(active[1], ordered_json::parse(R"({"localTaskId":"int","status":"rendering","stage":"clip_render",
                                       "stageLabel":"Rendering clip","recognitionMode":"local"})"));
  EXPECT_EQ(active[2]["localTaskId"], "gone");
  EXPECT_EQ(active[2]["recognitionMode"], nullptr);

  // 25 running projects fill the list: the first 20, and no render.
  tasks.clear();
  for (int i = 0; i < 25; ++i) tasks.push_back(task("t" + std::to_string(i), "running"));
  body = ordered_json::parse(service::heartbeat_body(settings, &sampler, tasks, renders));
  ASSERT_EQ(body["activeTasks"].size(), 20u);
  // Entries keep the order of the project list, so the twentieth is t19.
  EXPECT_EQ(body["activeTasks"][19]["localTaskId"], "t19");

  // A poisoned sampler, or none at all: the heartbeat goes without figures.
  sampler.TEST_poison();
  EXPECT_EQ(ordered_json::parse(service::heartbeat_body(settings, &sampler, {}, {}))["performance"], nullptr);
  // A factory that yields no probe must cost the figures only, not the heartbeat.
  service::PerformanceSampler absent([] { return nullptr; });
  EXPECT_EQ(ordered_json::parse(service::heartbeat_body(settings, &absent, {}, {}))["performance"], nullptr);
}

TEST(ActivityHeartbeat, SendsSignedOrWithTheToken) {
  testing_support::ScratchDataHome home;
  testing_support::AnalysisServiceStandIn service;
  state::AppConfig settings;
  settings.serverUrl = service.url();
  settings.installId = "install-1";
  // This sampler measures the real machine; the test only asks that figures are there.
  service::PerformanceSampler sampler;
  const std::vector<state::ClipTask> tasks = {task("a", "running")};

  // The same heartbeat without and with an access token: the first has to be signed with the
  // installation key, the second carries the bearer token in place of the installation headers.
  ASSERT_TRUE(service::report_activity_heartbeat(home.data_dir(), settings, std::nullopt, &sampler, tasks, {}));
  ASSERT_TRUE(service::report_activity_heartbeat(home.data_dir(), settings, std::string("tok"), &sampler, tasks, {}));
  auto requests = service.requests_to("/v1/telemetry/heartbeat");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].signature_valid);
  EXPECT_FALSE(requests[0].has_header("authorization"));
  EXPECT_FALSE(requests[0].has_header("user-agent")) << "the heartbeat client sends no user agent";
  EXPECT_EQ(requests[1].header("authorization"), "Bearer tok");
  EXPECT_FALSE(requests[1].has_header("x-kestrova-install-id"));
  EXPECT_FALSE(requests[1].has_header("x-kestrova-signature"));
  EXPECT_TRUE(ordered_json::parse(requests[0].body)["performance"].is_object());

  // An empty answer with another success status is accepted as well.
  service.answer("/v1/telemetry/heartbeat", 204);
  EXPECT_TRUE(service::report_activity_heartbeat(home.data_dir(), settings, std::nullopt, &sampler, tasks, {}));
  // An error status fails the call, and the message holds the status line without the body of the
  // answer.
  service.answer("/v1/telemetry/heartbeat", 401, "no");
  EXPECT_EQ(service::report_activity_heartbeat(home.data_dir(), settings, std::nullopt, &sampler, tasks, {})
                .error()
                .message(),
            "HTTP 401 Unauthorized");

  auto off = settings;
  off.usageAnalytics = false;
  EXPECT_TRUE(service::report_activity_heartbeat(home.data_dir(), off, std::nullopt, &sampler, tasks, {}));
  auto blank = settings;
  // An address of spaces only counts as missing.
  blank.serverUrl = " ";
  EXPECT_EQ(
      service::report_activity_heartbeat(home.data_dir(), blank, std::nullopt, &sampler, tasks, {}).error().message(),
      "activity heartbeat is not configured");
  // Two calls at the start, then the ones answered 204 and 401. The two calls after those must not
  // have reached the service.
  EXPECT_EQ(service.requests_to("/v1/telemetry/heartbeat").size(), 4u);
}

}  // namespace
