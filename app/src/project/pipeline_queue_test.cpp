#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "project/pipeline_queue.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_pause.hpp"
#include "testing/graph_fixture.hpp"
#include "testing/memory_credential_store.hpp"

using namespace project;

namespace {

PipelineJob job(const std::string& id, std::optional<std::string> copy_of = std::nullopt) {
  PipelineJob j;
  j.task_id = id;
  j.task.localId = id;
  j.work_dir = "/work/" + id;
  if (copy_of) {
    state::ClipTask source;
    source.localId = *copy_of;
    j.copy_source = source;
    j.kind = PipelineJobKind::Copy;
  }
  return j;
}

}  // namespace

TEST(PipelineQueue, EnqueueRefusalsAndWaitingFlags) {
  runtime::Runtime rt;
  runtime::PauseGate& gate = rt.pause;
  PipelineQueue q(gate);
  EXPECT_EQ(q.enqueue(job("A")), false) << "first into an empty idle queue";
  EXPECT_EQ(q.enqueue(job("B")), true) << "behind another task";
  auto token = q.begin_model_preparation("C");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 36u);
  auto a = q.take_next_if_idle();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->task_id, "A");
  // Refused: active, queued, reserved; the queue stays as it was.
  for (const char* id : {"A", "B", "C"}) {
    EXPECT_EQ(q.enqueue(job(id)), std::nullopt) << id;
    EXPECT_EQ(q.begin_model_preparation(id), std::nullopt) << id;
  }
  EXPECT_EQ(q.ordered_task_ids(), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(q.enqueue(job("D")), true) << "a job is active";
  EXPECT_TRUE(q.is_active("A"));
  EXPECT_TRUE(q.is_active_or_pending("C"));
  EXPECT_FALSE(q.clear_active_if("B"));
  EXPECT_TRUE(q.is_active("A"));
  EXPECT_TRUE(q.clear_active_if("A"));
  EXPECT_EQ(q.take_next_if_idle()->task_id, "B");
}

TEST(PipelineQueue, NothingMovesWhileProcessingIsNotRunning) {
  runtime::Runtime rt;
  runtime::PauseGate& gate = rt.pause;
  for (uint8_t phase : {runtime::kPausing, runtime::kPaused, runtime::kResuming, runtime::kPauseFailed}) {
    PipelineQueue q(gate);
    gate.phase.store(runtime::kRunning);
    ASSERT_EQ(q.enqueue(job("A")), false);
    gate.phase.store(phase);
    EXPECT_EQ(q.enqueue(job("B")), std::nullopt) << int(phase);
    EXPECT_EQ(q.begin_model_preparation("C"), std::nullopt) << int(phase);
    EXPECT_EQ(q.take_next_if_idle(), std::nullopt) << int(phase);
  }
}

TEST(PipelineQueue, OrderReservationsAndPreparedJobs) {
  testing_support::graph_fixture::TempDir tmp;
  auto store = state::TaskStore::open(tmp.path / "state.json",
                                      {std::make_shared<testing_support::MemoryCredentialStore>(), nullptr});
  auto add_task = [&](const std::string& id, const std::string& status) {
    state::ClipTask t;
    t.localId = id;
    t.status = status;
    ASSERT_TRUE(store->upsert_task(t));
  };
  add_task("A", "waiting_models");
  add_task("B", "queued");
  add_task("C", "failed");

  runtime::Runtime rt;
  runtime::PauseGate& gate = rt.pause;
  PipelineQueue q(gate);
  auto token_a = q.begin_model_preparation("A");
  ASSERT_TRUE(token_a);
  EXPECT_EQ(q.enqueue(job("B")), true);
  EXPECT_EQ(q.take_next_if_idle(), std::nullopt) << "A's preparation blocks the queue";
  EXPECT_EQ(q.enqueue_prepared(job("A"), "stale-token", *store), std::nullopt);
  EXPECT_TRUE(q.is_active_or_pending("A")) << "a stale token leaves the reservation";
  EXPECT_EQ(q.enqueue_prepared(job("A"), *token_a, *store), false);
  auto stored = store->task("A");
  EXPECT_EQ(stored->status, "queued");
  EXPECT_EQ(stored->message, "Local AI is ready. Queued for analysis.");
  EXPECT_EQ(q.take_next_if_idle()->task_id, "A");

  // Right token, wrong stored status: the reservation and the order entry go.
  auto token_c = q.begin_model_preparation("C");
  ASSERT_TRUE(token_c);
  EXPECT_EQ(q.enqueue_prepared(job("C"), *token_c, *store), std::nullopt);
  EXPECT_FALSE(q.is_active_or_pending("C"));
  EXPECT_EQ(q.ordered_task_ids(), (std::vector<std::string>{"A", "B"}));

  // Ending a preparation without a job, with and without the right token.
  auto token_d = q.begin_model_preparation("D");
  bool updated = false;
  EXPECT_FALSE(q.finish_model_preparation("D", "other", [&] { updated = true; }));
  EXPECT_TRUE(q.finish_model_preparation("D", *token_d, [&] { updated = true; }));
  EXPECT_TRUE(updated);
  EXPECT_FALSE(q.is_active_or_pending("D"));

  // A place reserved for a continued task is kept when its job arrives, and held once.
  q.reserve_resume_order({"E", "B", "F"});
  EXPECT_EQ(q.ordered_task_ids(), (std::vector<std::string>{"A", "B", "E", "F"}));
  EXPECT_EQ(q.enqueue(job("F")), true);
  EXPECT_EQ(q.ordered_task_ids(), (std::vector<std::string>{"A", "B", "E", "F"}));
  q.reserve_resume_order({});
  EXPECT_EQ(q.ordered_task_ids(), (std::vector<std::string>{"A", "B", "F"})) << "E had neither job nor reservation";
  EXPECT_TRUE(q.clear_active_if("A"));
  EXPECT_EQ(q.take_next_if_idle(), std::nullopt) << "reserving the order pauses the queue";
  q.resume();
  EXPECT_EQ(q.take_next_if_idle()->task_id, "B");
  EXPECT_TRUE(q.remove_pending("F"));
  EXPECT_FALSE(q.remove_pending("F"));
}

TEST(PipelineQueue, DrainingKeepsTheActiveJobAndReturnsCopySources) {
  runtime::Runtime rt;
  runtime::PauseGate& gate = rt.pause;
  PipelineQueue q(gate);
  ASSERT_EQ(q.enqueue(job("copy-1", "orig-1")), false);
  ASSERT_EQ(q.take_next_if_idle()->task_id, "copy-1");
  ASSERT_TRUE(q.enqueue(job("plain")));
  ASSERT_TRUE(q.enqueue(job("copy-2", "orig-2")));
  auto token = q.begin_model_preparation("prep");
  EXPECT_EQ(q.copy_sources().size(), 2u);
  auto sources = q.pause_and_drain();
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources["copy-1"].localId, "orig-1");
  EXPECT_EQ(sources["copy-2"].localId, "orig-2");
  EXPECT_TRUE(q.is_active("copy-1"));
  EXPECT_EQ(q.ordered_task_ids(), std::vector<std::string>{"copy-1"});
  EXPECT_FALSE(q.finish_model_preparation("prep", *token)) << "drained reservations no longer match";
  EXPECT_EQ(q.enqueue(job("late")), true);
  EXPECT_TRUE(q.clear_active_if("copy-1"));
  EXPECT_EQ(q.take_next_if_idle(), std::nullopt) << "drained and paused";
  q.resume();
  EXPECT_EQ(q.take_next_if_idle()->task_id, "late");
}

TEST(PipelineQueue, ReleasingASlotTwiceDispatchesOnce) {
  runtime::Runtime rt;
  runtime::PauseGate& gate = rt.pause;
  PipelineQueue q(gate);
  ASSERT_TRUE(q.enqueue(job("A")));
  ASSERT_TRUE(q.take_next_if_idle());
  int dispatched = 0;
  {
    PipelineSlot slot(q, "A", [&] { ++dispatched; });
    slot.release();
    slot.release();
  }
  EXPECT_EQ(dispatched, 1);
  EXPECT_FALSE(q.is_active("A"));
}

TEST(PipelineQueue, EightThreadsNeverSeeTwoActiveJobs) {
  runtime::Runtime rt;
  runtime::PauseGate& gate = rt.pause;
  PipelineQueue q(gate);
  std::atomic<int> active{0};
  std::atomic<int> worst{0};
  std::atomic<int> finished{0};
  constexpr int kThreads = 8;
  constexpr int kJobsEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kJobsEach; ++i) (void)q.enqueue(job("t" + std::to_string(t) + "-" + std::to_string(i)));
      while (finished.load() < kThreads * kJobsEach) {
        auto taken = q.take_next_if_idle();
        if (!taken) {
          std::this_thread::yield();
          continue;
        }
        int now = ++active;
        int seen = worst.load();
        while (now > seen && !worst.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::yield();
        --active;
        EXPECT_TRUE(q.clear_active_if(taken->task_id));
        ++finished;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(worst.load(), 1);
  EXPECT_EQ(finished.load(), kThreads * kJobsEach);
}
