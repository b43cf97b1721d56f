#include "runtime/task_cancel.hpp"

#include <gtest/gtest.h>

#include "runtime/task_pause.hpp"

TEST(TaskCancel, WordsSurviveTheirEntries) {
  runtime::CancelRegistry cancels;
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

TEST(TaskCancel, InterruptionReasonsFollowTheKindNotTheText) {
  using common::Error;
  struct Case {
    Error error;
    std::optional<std::string> running, paused;
  };
  const std::vector<Case> cases = {
      {Error::cancelled("cancelled"), "cancelled", "paused"},
      {Error::cancelled(" \n CANCELLED\r\n "), "cancelled", "paused"},
      {Error::exiting("Kestrova is exiting"), "cancelled", "paused"},
      {Error::exiting("Local AI services are stopping"), "cancelled", "paused"},
      {Error::cancelled("llama-server startup was cancelled"), "cancelled", "paused"},
      {Error::cancelled("whisper-server startup was cancelled"), "cancelled", "paused"},
      {Error::paused("This task is paused. Select Continue in Projects first."), "paused", "paused"},
      {Error::paused("All tasks are paused. Select Continue all in Projects first."), "paused", "paused"},
      {Error::paused("Task processing is paused. Select Continue in Projects first."), "paused", "paused"},
      {Error::failed("disk full"), std::nullopt, std::nullopt},
      {Error::failed("cancelled."), std::nullopt, std::nullopt},
      {Error::invalid_input("cancelled"), std::nullopt, std::nullopt},
      {Error::not_found("Kestrova is exiting"), std::nullopt, std::nullopt},
      {Error::busy("Task processing is already changing state."), std::nullopt, std::nullopt},
      {Error::unavailable("This task is paused. Select Continue in Projects first."), std::nullopt, std::nullopt},
  };
  common::threads::Executor executor;
  runtime::Activities activities;
  runtime::PauseGate gate(activities, executor);
  auto reasons = [&gate](const Error& e) {
    auto as_string = [](std::optional<std::string_view> r) {
      return r ? std::optional<std::string>(*r) : std::nullopt;
    };
    gate.phase.store(runtime::kRunning);
    auto running = as_string(runtime::interruption_reason(e, &gate));
    EXPECT_EQ(as_string(runtime::interruption_reason(e, nullptr)), running) << "no gate: never paused";
    gate.phase.store(runtime::kPaused);
    auto paused = as_string(runtime::interruption_reason(e, &gate));
    gate.phase.store(runtime::kRunning);
    return std::pair(running, paused);
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reasons(c.error), std::pair(c.running, c.paused)) << c.error;
    // Rewording the message changes nothing; the same text under a failure kind is a failure.
    EXPECT_EQ(reasons(Error(c.error.kind(), "reworded: " + c.error.message())), std::pair(c.running, c.paused))
        << c.error;
    const std::optional<std::string> none;
    EXPECT_EQ(reasons(Error::failed(c.error.message())), std::pair(none, none)) << c.error;
  }
}
