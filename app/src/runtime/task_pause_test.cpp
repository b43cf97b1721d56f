#include "runtime/task_pause.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "runtime/runtime.hpp"
#include "runtime/async_http.hpp"
#include "runtime/task_pause_session.hpp"
#include "testing/processes.hpp"
#include "testing/stalling_http_server.hpp"

using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

// Leaves the gate as a fresh process has it.
class PauseGateTest : public ::testing::Test {
 protected:
  runtime::Runtime rt_;
  runtime::PauseGate& gate_ = rt_.pause;
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  void reset() {
    gate_.phase.store(runtime::kRunning);
    gate_.native_cancel.store(0);
    ASSERT_TRUE(gate_.replace_session({}));
  }
  void pause_task(const std::string& id) {
    runtime::PauseSession s;
    s.taskIds = {id};
    ASSERT_TRUE(gate_.replace_session(s));
  }
};

}  // namespace

TEST_F(PauseGateTest, PausedTasksAndPhases) {
  pause_task("a");
  EXPECT_TRUE(gate_.is_task_paused("a"));
  EXPECT_FALSE(gate_.is_task_paused("b"));
  EXPECT_FALSE(gate_.is_work_paused());
  EXPECT_EQ(gate_.ensure_task_running("a").error(),
            common::Error::paused("This task is paused. Select Continue in Projects first."));
  {
    runtime::ContextGuard bound(std::string("a"));
    EXPECT_TRUE(gate_.is_work_paused());
    EXPECT_EQ(gate_.ensure_running().error(),
              common::Error::paused("Task processing is paused. Select Continue in Projects first."));
  }
  {
    runtime::ContextGuard bound(std::string("b"));
    EXPECT_FALSE(gate_.is_work_paused());
  }
  struct PhaseCase {
    uint8_t value;
    std::string name;
    bool paused;
  };
  for (const PhaseCase& c :
       {PhaseCase{0, "running", false}, PhaseCase{1, "pausing", true}, PhaseCase{2, "paused", true},
        PhaseCase{3, "resuming", true}, PhaseCase{4, "pause_failed", true}, PhaseCase{9, "running", true}}) {
    gate_.phase.store(c.value);
    EXPECT_EQ(gate_.state().phase, c.name);
    EXPECT_EQ(gate_.is_task_paused("b"), c.paused) << c.name;
    EXPECT_EQ(gate_.is_work_paused(), c.paused) << c.name;
  }
}

TEST_F(PauseGateTest, AdmissionRefusesPausedWork) {
  pause_task("a");
  EXPECT_TRUE(gate_.admit().has_value());
  EXPECT_TRUE(gate_.admit_task("b").has_value());
  EXPECT_EQ(gate_.admit_task("a").error(),
            common::Error::paused("This task is paused. Select Continue in Projects first."));
  {
    runtime::ContextGuard bound(std::string("a"));
    EXPECT_EQ(gate_.admit().error(),
              common::Error::paused("Task processing is paused. Select Continue in Projects first."));
  }
  // A refused admission leaves no reader behind: the write side is free.
  EXPECT_TRUE(gate_.admission().try_write().has_value());
}

TEST_F(PauseGateTest, NewAdmissionQueuesBehindAWaitingPause) {
  auto reader = gate_.admit();
  ASSERT_TRUE(reader.has_value());
  std::atomic<int> order{0};
  std::atomic<int> pause_at{0}, admission_at{0};
  std::string admission_error;
  // Beginning a pause of all processing waits for the write side of the admission lock.
  std::thread pauser([&] {
    ASSERT_TRUE(runtime::begin_pause(rt_).has_value());
    pause_at = ++order;
  });
  while (gate_.admission().waiting_writers() == 0) std::this_thread::sleep_for(1ms);
  std::thread late([&] {
    auto r = gate_.admit();
    admission_at = ++order;
    if (!r) admission_error = r.error().message();
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(admission_at.load(), 0) << "a new admission went past the waiting pause";
  EXPECT_EQ(pause_at.load(), 0);
  reader->release();
  pauser.join();
  late.join();
  // Queued behind the pause, the admission ran after it and sees it: it is refused.
  EXPECT_EQ(admission_error, "Task processing is paused. Select Continue in Projects first.");
  EXPECT_EQ(gate_.native_cancel.load(), 1u);
}

TEST_F(PauseGateTest, OperationLockNeverWaits) {
  auto first = gate_.lock_operation();
  ASSERT_TRUE(first.has_value());
  // The holder keeps the lock throughout: a call that waited would never return.
  auto second = std::async(std::launch::async, [this] { return gate_.lock_operation().has_value(); }).get();
  EXPECT_FALSE(second);
  EXPECT_EQ(gate_.lock_operation().error(), common::Error::busy("Task processing is already changing state."));
  first->release();
  EXPECT_TRUE(gate_.lock_operation().has_value());
}

TEST_F(PauseGateTest, WaitStopsWhenThePauseArrives) {
  EXPECT_TRUE(gate_.wait(0ms).has_value());
  EXPECT_TRUE(gate_.wait(60ms).has_value());

  // Paused, a wait far longer than the hang bound ends within it.
  gate_.phase.store(runtime::kPaused);
  auto started = steady_clock::now();
  EXPECT_EQ(gate_.wait(testing_support::kUncutWait).error(), common::Error::cancelled("cancelled"));
  EXPECT_LT(steady_clock::now() - started, testing_support::kHangBound);
  gate_.phase.store(runtime::kRunning);

  runtime::ContextGuard bound(std::string("a"));
  std::thread pauser([&] {
    std::this_thread::sleep_for(100ms);
    pause_task("a");
  });
  started = steady_clock::now();
  auto result = gate_.wait(testing_support::kUncutWait);
  const auto took = steady_clock::now() - started;
  pauser.join();
  EXPECT_EQ(result.error(), common::Error::cancelled("cancelled"));
  EXPECT_LT(took, testing_support::kHangBound);
}

TEST_F(PauseGateTest, RunAsyncResultsAndFailures) {
  runtime::ContextGuard bound(std::string("task-1"));
  auto value = gate_.run_async<int>([this](common::threads::JobContext&) -> std::expected<int, common::Error> {
    // The job runs bound to the caller's task and counts as one of its activities.
    EXPECT_EQ(runtime::current_task_id(), "task-1");
    EXPECT_EQ(rt_.activities.active_count("task-1"), 1u);
    return 7;
  });
  EXPECT_EQ(value, 7);
  EXPECT_EQ(rt_.activities.active_count("task-1"), 0u);

  auto own_error = gate_.run_async<int>([](common::threads::JobContext&) -> std::expected<int, common::Error> {
    return std::unexpected(common::Error::failed("HTTP 500"));
  });
  EXPECT_EQ(own_error.error(), common::Error::failed("HTTP 500"));

  auto failed = gate_.run_async<int>(
      [](common::threads::JobContext&) -> std::expected<int, common::Error> { throw std::runtime_error("boom"); });
  EXPECT_EQ(failed.error(), common::Error::failed("job panicked: boom"));

  // A result that arrives after the task was paused is dropped.
  auto late = gate_.run_async<int>([this](common::threads::JobContext&) -> std::expected<int, common::Error> {
    pause_task("task-1");
    return 1;
  });
  EXPECT_EQ(late.error(), common::Error::cancelled("cancelled"));

  // Paused before the call: nothing is started.
  std::atomic<bool> ran{false};
  auto refused = gate_.run_async<int>([&](common::threads::JobContext&) -> std::expected<int, common::Error> {
    ran = true;
    return 1;
  });
  EXPECT_EQ(refused.error(), common::Error::paused("Task processing is paused. Select Continue in Projects first."));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(ran.load());
}

TEST_F(PauseGateTest, PauseAbortsAStalledHttpRequest) {
  testing_support::StallingHttpServer server;
  runtime::ContextGuard bound(std::string("task-http"));
  std::atomic<bool> job_alive{false};
  auto request = [&](common::threads::JobContext& ctx) -> std::expected<long, common::Error> {
    job_alive = true;
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, server.url().c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    const int code = runtime::perform(ctx, easy);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(easy);
    job_alive = false;
    if (code != CURLE_OK)
      return std::unexpected(common::Error::failed(curl_easy_strerror(static_cast<CURLcode>(code))));
    return status;
  };
  auto pending = std::async(std::launch::async, [&, request]() mutable {
    runtime::ContextGuard inner(std::string("task-http"));
    return gate_.run_async<long>(std::move(request));
  });
  while (!server.request_seen()) std::this_thread::sleep_for(1ms);
  pause_task("task-http");
  // The server never answers: the request ends only because the pause aborts it.
  ASSERT_EQ(pending.wait_for(testing_support::kHangBound), std::future_status::ready) << "the pause left it waiting";
  auto result = pending.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), common::Error::cancelled("cancelled"));
  EXPECT_FALSE(job_alive.load()) << "the aborted job outlived run_async";
  EXPECT_EQ(rt_.activities.active_count("task-http"), 0u);
  EXPECT_TRUE(server.wait_closed(duration_cast<milliseconds>(testing_support::kHangBound).count()))
      << "the server never saw the connection close";
}
