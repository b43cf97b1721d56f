#include "runtime/task_cancel.hpp"

#include <gtest/gtest.h>

#include "runtime/task_pause.hpp"

TEST(TaskCancel, WordsSurviveTheirEntries) {
  task_cancel::CancelRegistry cancels;
  EXPECT_FALSE(cancels.is_cancelled("nobody"));
  EXPECT_FALSE(cancels.was_aborted_externally("nobody"));

  auto word = cancels.register_task("t1");
  EXPECT_EQ(word->word.load(), 0u);
  EXPECT_EQ(cancels.register_task("t1"), word);
  cancels.request_cancel("t1", true);
  cancels.request_cancel("t1", false);
  EXPECT_EQ(word->word.load(), 1u);
  EXPECT_TRUE(cancels.is_cancelled("t1"));
  EXPECT_TRUE(cancels.was_aborted_externally("t1"));

  cancels.clear("t1");
  EXPECT_EQ(word->word.load(), 1u) << "a holder keeps the last value";
  EXPECT_FALSE(cancels.is_cancelled("t1"));
  auto fresh = cancels.register_task("t1");
  EXPECT_NE(fresh, word);
  EXPECT_EQ(fresh->word.load(), 0u);

  // A cancellation requested before the task thread registers is seen at once.
  cancels.request_cancel("t2", false);
  EXPECT_EQ(cancels.register_task("t2")->word.load(), 1u);
  EXPECT_FALSE(cancels.was_aborted_externally("t2"));
  cancels.clear_all();
  EXPECT_FALSE(cancels.is_cancelled("t2"));
}

TEST(TaskCancel, InterruptionReasons) {
  struct Case {
    std::string message;
    std::optional<std::string> running, paused;
  };
  const std::vector<Case> cases = {
      {"cancelled", "cancelled", "paused"},
      {" \n CANCELLED\r\n ", "cancelled", "paused"},
      {"cancelled.", std::nullopt, std::nullopt},
      {"Kestrova is exiting", "cancelled", "paused"},
      {"Local AI services are stopping", "cancelled", "paused"},
      {"llama-server startup was cancelled", "cancelled", "paused"},
      {"whisper-server startup was cancelled", "cancelled", "paused"},
      {"kestrova is exiting", std::nullopt, std::nullopt},
      {"This task is paused. Select Continue in Projects first.", "paused", "paused"},
      {"All tasks are paused. Select Continue all in Projects first.", "paused", "paused"},
      {"Task processing is paused. Select Continue in Projects first.", "paused", "paused"},
      {"disk full", std::nullopt, std::nullopt},
  };
  task_scope::Activities activities;
  task_pause::PauseGate gate(activities);
  for (const auto& c : cases) {
    gate.phase.store(task_pause::kRunning);
    auto running = task_cancel::interruption_reason(c.message, &gate);
    EXPECT_EQ(task_cancel::interruption_reason(c.message, nullptr), running) << "no gate: never paused";
    gate.phase.store(task_pause::kPaused);
    auto paused = task_cancel::interruption_reason(c.message, &gate);
    gate.phase.store(task_pause::kRunning);
    EXPECT_EQ(running ? std::optional<std::string>(*running) : std::nullopt, c.running) << c.message;
    EXPECT_EQ(paused ? std::optional<std::string>(*paused) : std::nullopt, c.paused) << c.message;
  }
}
