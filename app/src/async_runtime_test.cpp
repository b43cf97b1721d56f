#include "async_runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "testing/processes.hpp"

using namespace std::chrono_literals;

TEST(AsyncRuntime, JobsEndWithAValueAFailureOrAnAbort) {
  auto value = async_runtime::spawn_blocking([] { return 41 + 1; });
  EXPECT_EQ(value.join(), 42);

  auto failing = async_runtime::spawn_blocking([]() -> int { throw std::runtime_error("disk gone"); });
  auto failed = failing.join();
  ASSERT_FALSE(failed.has_value());
  EXPECT_FALSE(failed.error().cancelled);
  EXPECT_EQ(failed.error().message, "job panicked: disk gone");

  // Aborting wakes a sleeping job at once and runs its abort callbacks.
  std::atomic<bool> callback_ran{false};
  auto sleeper = async_runtime::spawn([&](async_runtime::JobContext& ctx) {
    ctx.on_abort([&] { callback_ran = true; });
    return ctx.sleep_for(60s);
  });
  std::this_thread::sleep_for(20ms);
  const auto aborted_at = std::chrono::steady_clock::now();
  sleeper.abort();
  EXPECT_EQ(sleeper.join(), false);
  EXPECT_LT(std::chrono::steady_clock::now() - aborted_at, testing_support::kPromptly);
  EXPECT_TRUE(callback_ran.load());
}

TEST(AsyncRuntime, JobsThatWaitForEachOtherDoNotStall) {
  // Each job gets a thread: a job waiting for a later one still sees it run.
  std::atomic<bool> second_ran{false};
  auto first = async_runtime::spawn_blocking([&] {
    while (!second_ran) std::this_thread::sleep_for(1ms);
    return true;
  });
  auto second = async_runtime::spawn_blocking([&] { second_ran = true; });
  EXPECT_TRUE(first.wait_for(5s));
  EXPECT_TRUE(second.join().has_value());
  EXPECT_EQ(first.join(), true);
}

TEST(AsyncRuntime, WorkIsReleasedBeforeTheJobCountsAsEnded) {
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  auto job = async_runtime::spawn_blocking([held = std::move(held)] { return *held; });
  EXPECT_EQ(job.join(), 1);
  EXPECT_TRUE(watch.expired()) << "the job's captures outlived join()";
}
