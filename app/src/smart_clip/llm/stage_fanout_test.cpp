// The fan-out of the language-model stages: chunks of at most W workers, results in input
// order, the first error in item order, a throwing worker contained, and every worker
// carrying the caller's task and activity count, with the language-model context it is handed.
#include "smart_clip/llm/stage_fanout.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "local_ai/llm/llm_provider.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_scope.hpp"
#include "smart_clip/llm/llm_context.hpp"
#include "testing/openai_stand_in.hpp"

namespace {

using nlohmann::json;
using smart_clip::llm::parallel_map_ordered;
using namespace std::chrono_literals;

std::vector<json> numbers(int n) {
  std::vector<json> items;
  for (int i = 0; i < n; ++i) items.push_back(i);
  return items;
}

class StageFanoutTest : public ::testing::Test {
 protected:
  runtime::Runtime rt_;
  std::shared_ptr<smart_clip::llm::LlmRequestServices> services_ =
      std::make_shared<smart_clip::llm::LlmRequestServices>();
  std::shared_ptr<local_ai::llm::LlmProvider> provider_ = std::make_shared<local_ai::llm::OpenAiCompatibleLlmProvider>(
      rt_.pause, testing_support::stand_in_config("http://127.0.0.1:9/v1"));

  void SetUp() override { services_->activities = &rt_.activities; }
  smart_clip::llm::LlmExecutionContext context() {
    return smart_clip::llm::LlmExecutionContext::make(provider_, "task-7", services_);
  }
};

TEST_F(StageFanoutTest, ChunksRunAtMostWAtATimeAndKeepInputOrder) {
  const auto llm = context();
  runtime::ContextGuard bind(std::string("task-7"));
  struct Case {
    int items;
    uint64_t workers;
    int most_at_once;
  };
  for (const Case& c : {Case{0, 3, 0}, Case{7, 3, 3}, Case{5, 2, 2}, Case{4, 0, 1}, Case{4, 1, 1}}) {
    std::atomic<int> running{0}, most{0};
    std::mutex mutex;
    std::vector<std::thread::id> threads;
    auto values = parallel_map_ordered(llm, numbers(c.items), c.workers, [&](size_t position, const json& item) {
      const int now = ++running;
      for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5 * (7 - int(position) % 7)));  // later items finish first
      {
        std::lock_guard<std::mutex> lock(mutex);
        threads.push_back(std::this_thread::get_id());
      }
      --running;
      return std::expected<json, common::Error>(json{{"position", position}, {"item", item}});
    });
    ASSERT_TRUE(values) << values.error();
    ASSERT_EQ(values->size(), size_t(c.items));
    for (int i = 0; i < c.items; ++i) EXPECT_EQ((*values)[i], (json{{"position", i}, {"item", i}}));
    EXPECT_LE(most.load(), c.most_at_once) << c.items << " items, W " << c.workers;
    if (c.workers <= 1)
      for (auto id : threads) EXPECT_EQ(id, std::this_thread::get_id());  // no worker thread at all
  }
}

TEST_F(StageFanoutTest, TheFirstErrorInItemOrderWinsOnceTheChunkHasEnded) {
  const auto llm = context();
  std::atomic<int> ended{0};
  auto values = parallel_map_ordered(llm, numbers(6), 3, [&](size_t position, const json&) {
    if (position == 1) std::this_thread::sleep_for(50ms);  // item 2 fails after item 3 in time
    ++ended;
    if (position == 1 || position == 2)
      return std::expected<json, common::Error>(
          std::unexpected(common::Error::failed("item " + std::to_string(position + 1) + " failed")));
    return std::expected<json, common::Error>(json(position));
  });
  ASSERT_FALSE(values);
  EXPECT_EQ(values.error().message(), "item 2 failed");
  EXPECT_EQ(ended.load(), 3);  // the whole first chunk ran; the second never started

  // Serially the first error stops the rest at once.
  int calls = 0;
  auto serial = parallel_map_ordered(llm, numbers(4), 0, [&](size_t position, const json&) {
    ++calls;
    if (position == 1) return std::expected<json, common::Error>(std::unexpected(common::Error::failed("stop")));
    return std::expected<json, common::Error>(json(position));
  });
  ASSERT_FALSE(serial);
  EXPECT_EQ(serial.error().message(), "stop");
  EXPECT_EQ(calls, 2);
}

TEST_F(StageFanoutTest, AThrowingWorkerEndsAsPanickedAndTheProgramGoesOn) {
  const auto llm = context();
  auto values =
      parallel_map_ordered(llm, numbers(3), 3, [&](size_t position, const json&) -> std::expected<json, common::Error> {
        if (position == 1) throw std::runtime_error("index out of range in the item function");
        return json(position);
      });
  ASSERT_FALSE(values);
  EXPECT_EQ(values.error().message(), "Parallel pipeline worker panicked");
}

TEST_F(StageFanoutTest, WorkersCarryTheTaskTheActivityAndTheContext) {
  std::mutex mutex;
  std::vector<std::optional<std::string>> tasks, contexts;
  std::vector<size_t> activities;
  {
    const auto llm = context();
    runtime::ContextGuard bind(std::string("task-7"));
    auto values = parallel_map_ordered(llm, numbers(2), 2, [&](size_t, const json&) {
      const smart_clip::llm::LlmExecutionContext& seen = llm;  // what the item function captured
      std::lock_guard<std::mutex> lock(mutex);
      tasks.push_back(runtime::current_task_id());
      contexts.push_back(seen.provider == provider_ ? std::optional(seen.task_id) : std::nullopt);
      activities.push_back(rt_.activities.active_count("task-7"));
      return std::expected<json, common::Error>(json(nullptr));
    });
    ASSERT_TRUE(values) << values.error();
  }
  ASSERT_EQ(tasks.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(tasks[i], "task-7");
    EXPECT_EQ(contexts[i], "task-7");
    EXPECT_GE(activities[i], 1u);
  }
  EXPECT_EQ(rt_.activities.active_count("task-7"), 0u);  // every worker's activity ended with it
  EXPECT_EQ(provider_.use_count(), 1) << "nothing keeps the context after the stage";

  // Without a provider in the context every worker ends as panicked.
  auto values = parallel_map_ordered(smart_clip::llm::LlmExecutionContext{}, numbers(2), 2, [&](size_t, const json&) {
    return std::expected<json, common::Error>(json(nullptr));
  });
  ASSERT_FALSE(values);
  EXPECT_EQ(values.error().message(), "Parallel pipeline worker panicked");
}

}  // namespace
