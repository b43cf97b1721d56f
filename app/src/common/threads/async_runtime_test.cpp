#include "common/threads/async_runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "testing/processes.hpp"

using namespace std::chrono_literals;

TEST(AsyncRuntime, JobsEndWithAValueAFailureOrAnAbort) {
  common::threads::Executor executor;
  auto value = executor.spawn_blocking([] { return 41 + 1; });
  EXPECT_EQ(value.join(), 42);

  auto failing = executor.spawn_blocking([]() -> int { throw std::runtime_error("disk gone"); });
  auto failed = failing.join();
  ASSERT_FALSE(failed.has_value());
  EXPECT_FALSE(failed.error().cancelled);
  EXPECT_EQ(failed.error().message, "job panicked: disk gone");

  // Aborting wakes a sleeping job at once and runs its abort callbacks.
  std::atomic<bool> callback_ran{false};
  std::atomic<bool> asleep{false};
  auto sleeper = executor.spawn([&](common::threads::JobContext& ctx) {
    ctx.on_abort([&] { callback_ran = true; });
    asleep = true;
    return ctx.sleep_for(testing_support::kUncutWait);
  });
  // Aborted once it runs (an abort before it starts would keep it from running at all).
  ASSERT_TRUE(testing_support::wait_until(testing_support::kHangBound, [&] { return asleep.load(); }));
  sleeper.abort();
  ASSERT_TRUE(sleeper.wait_for(testing_support::kHangBound)) << "the abort left the job asleep";
  EXPECT_EQ(sleeper.join(), false);
  EXPECT_TRUE(callback_ran.load());
}

TEST(AsyncRuntime, JobsThatWaitForEachOtherDoNotStall) {
  common::threads::Executor executor;
  // Each job gets a thread: a job waiting for a later one still sees it run.
  std::atomic<bool> second_ran{false};
  auto first = executor.spawn_blocking([&] {
    while (!second_ran) std::this_thread::sleep_for(1ms);
    return true;
  });
  auto second = executor.spawn_blocking([&] { second_ran = true; });
  EXPECT_TRUE(first.wait_for(testing_support::kHangBound));
  EXPECT_TRUE(second.join().has_value());
  EXPECT_EQ(first.join(), true);
}

TEST(AsyncRuntime, WorkIsReleasedBeforeTheJobCountsAsEnded) {
  common::threads::Executor executor;
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  auto job = executor.spawn_blocking([held = std::move(held)] { return *held; });
  EXPECT_EQ(job.join(), 1);
  EXPECT_TRUE(watch.expired()) << "the job's captures outlived join()";
}

TEST(AsyncRuntime, EachExecutorHasItsOwnPoolThatGrowsWhileAllAreBusy) {
  common::threads::Executor executor;
  EXPECT_EQ(executor.pool_threads(), 0u);
  std::atomic<bool> release{false};
  auto first = executor.spawn_blocking([&] {
    while (!release) std::this_thread::sleep_for(1ms);
  });
  auto second = executor.spawn_blocking([&] {
    while (!release) std::this_thread::sleep_for(1ms);
  });
  EXPECT_EQ(executor.pool_threads(), 2u);
  common::threads::Executor other;
  EXPECT_EQ(other.pool_threads(), 0u);
  release = true;
  EXPECT_TRUE(first.join().has_value());
  EXPECT_TRUE(second.join().has_value());
}

TEST(AsyncRuntime, JobsOutliveTheirExecutorWithoutItWaitingForThem) {
  std::atomic<bool> release{false};
  common::threads::JoinHandle<int> running;
  common::threads::JoinHandle<int> queued_behind;
  // The first job is held up until the executor is gone: an executor that waited for it would
  // never end.
  auto ended = std::async(std::launch::async, [&] {
    common::threads::Executor executor;
    running = executor.spawn_blocking([&] {
      while (!release) std::this_thread::sleep_for(1ms);
      return 1;
    });
    queued_behind = executor.spawn_blocking([] { return 2; });
  });
  const bool gone = ended.wait_for(testing_support::kHangBound) == std::future_status::ready;
  if (!gone) release = true;
  ASSERT_TRUE(gone) << "the executor waited for the job that is still held up";
  ended.get();
  EXPECT_FALSE(running.is_finished());
  EXPECT_EQ(queued_behind.join(), 2);
  release = true;
  EXPECT_EQ(running.join(), 1);
}

namespace {

// Counts the pool threads whose thread-exit handlers have run: a job makes the thread it runs
// on hold one, as a library's per-thread state (OpenSSL's random generators) is held.
std::atomic<int> threads_ended{0};
struct ThreadExitWitness {
  bool held = false;
  ~ThreadExitWitness() {
    if (held) threads_ended++;
  }
};
thread_local ThreadExitWitness witness;

}  // namespace

TEST(AsyncRuntime, NoThreadOfAnEndedExecutorIsStillEnding) {
  threads_ended = 0;
  {
    common::threads::Executor executor;
    // Three jobs that wait for each other run on three threads.
    std::atomic<int> started{0};
    std::vector<common::threads::JoinHandle<void>> jobs;
    for (int i = 0; i < 3; ++i) {
      jobs.push_back(executor.spawn_blocking([&] {
        witness.held = true;
        started++;
        while (started < 3) std::this_thread::sleep_for(1ms);
      }));
    }
    for (auto& job : jobs) ASSERT_TRUE(job.join().has_value());
    EXPECT_EQ(executor.pool_threads(), 3u);
  }
  // The process may end now: its exit handlers would find no thread of the pool in the middle
  // of its own exit.
  EXPECT_EQ(threads_ended.load(), 3) << "a pool thread was still ending after its executor was gone";
}

TEST(AsyncRuntime, AnExecutorEndsOnItsOwnThreadWhenAJobHeldItLast) {
  // An owner of an executor that says when the executor's end has returned.
  struct Ended {
    std::atomic<bool>* flag;
    ~Ended() { *flag = true; }
  };
  struct Owner {
    explicit Owner(std::atomic<bool>* flag) : ended{flag} {}
    Ended ended;
    common::threads::Executor executor;
  };
  struct Case {
    std::string name;
    bool value_holds_it;  // the job's value holds the owner, else its work does
  };
  const Case cases[] = {{"held by the work", false}, {"held by the value", true}};
  for (const Case& c : cases) {
    std::atomic<bool> ended{false};
    std::atomic<bool> release{false};
    auto owner = std::make_shared<Owner>(&ended);
    if (c.value_holds_it) {
      auto job = owner->executor.spawn_blocking([&release, held = owner] {
        while (!release) std::this_thread::sleep_for(1ms);
        return held;
      });
      // The handle goes first: the executor then ends with the job's value, on the pool thread.
      job = {};
    } else {
      owner->executor.spawn_blocking([&release, held = owner] {
        while (!release) std::this_thread::sleep_for(1ms);
      });
    }
    owner.reset();
    release = true;
    EXPECT_TRUE(testing_support::wait_until(testing_support::kHangBound, [&] { return ended.load(); }))
        << c.name << ": the executor's end waited for its own thread";
  }
}
