/*
 * Pins down the rules of stage reports, error wording and per-task settings that callers depend
 * on. The stage test runs against the harness's store, cancel flags and recorded events; the other
 * two call their functions directly with plain values.
 */
#include "project/task_progress.hpp"

#include <gtest/gtest.h>

#include "service/config_commands.hpp"
#include "testing/task_harness.hpp"

TEST(TaskProgress, StageReportKeepsAFailedRecordButStillEmits) {
  testing_support::Harness h;
  h.add_task("a", "failed", 0.2);
  // The call succeeds although the record refuses the new stage; the checks below show the store
  // unchanged and the event still sent.
  ASSERT_TRUE(project::update_stage(*h.services, "a", "running", "Analyzing", 0.5, std::nullopt));
  auto a = h.store->task("a");
  EXPECT_EQ(a->status, "failed");
  EXPECT_DOUBLE_EQ(a->progress, 0.2);
  EXPECT_EQ(a->message, "Task created");
  ASSERT_EQ(h.events("task-progress", "a").size(), 1u);
  EXPECT_EQ(h.events("task-progress", "a")[0]["status"], "running");

  h.add_task("b", "running", 0.1);
  ASSERT_TRUE(project::update_stage(*h.services, "b", "running", "Analyzing", 0.5, std::string("  ")));
  EXPECT_EQ(h.store->task("b")->serverJobId, "  ") << "a blank job id still replaces the record's";
  h.rt->cancels.request_cancel("b", false);
  // Cancellation is requested after a successful stage, so the message left from that stage proves
  // that the refused report never reached the store.
  auto stopped = project::update_stage(*h.services, "b", "running", "Later", 0.6, std::nullopt);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is_cancelled());
  EXPECT_EQ(stopped.error().message(), "cancelled");
  EXPECT_EQ(h.store->task("b")->message, "Analyzing");
}

TEST(TaskProgress, HumanizedAnalysisErrors) {
  struct Case {
    std::string error;
    std::string starts_with;
  };
  // The third case shows matching without regard to capitals; the fourth has the outage words but
  // no mark of the analysis service, so it must come back untouched.
  const Case cases[] = {
      {"Failed to write profanity list: disk full", "Kestrova could not save the profanity filter word list."},
      {"profanity word list download failed", "Kestrova could not prepare the profanity filter word list."},
      {"POST /Smart-Clips/Run answered 503", "The analysis service is temporarily unavailable."},
      {"HTTP 503 Service Unavailable", "HTTP 503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    auto text = project::humanize_analysis_error(c.error);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(text.rfind(c.starts_with, 0), 0u) << text;
    if (text != c.error) {
      EXPECT_TRUE(text.ends_with("Details: " + c.error)) << "details keep the capitals";
    }
  }
}

TEST(TaskProgress, RuntimeConfigOfATask) {
  state::AppConfig stored = state::AppConfig::defaults({});
  // A single space, not an empty string, to show that a blank id counts as missing.
  stored.installId = " ";
  stored.serverUrl = "https://api.example.com/";
  state::ClipTask task;
  task.userId = "u1";
  task.candidateStrategy = "emotion_anchor";
  task.llmMode = "provider";
  EXPECT_EQ(service::normalize_recognition_mode(" provider "), "custom");
  auto a = project::task_runtime_config(stored, task);
  auto b = project::task_runtime_config(stored, task);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->recognitionMode, "custom");
  EXPECT_EQ(a->userId, "u1");
  EXPECT_EQ(a->candidateStrategy, "emotion_anchor");
  // The text form of a UUID has 32 hex digits and 4 hyphens, 36 characters in all.
  EXPECT_EQ(a->installId.size(), 36u);
  EXPECT_NE(a->installId, b->installId) << "a fresh id on every call; the stored one stays blank";

  // A mode the program does not know runs locally; the task stays on the server it was made for.
  task.llmMode = "Cloud";
  // Matches the task to the stored server, so the result depends on the mode alone. "Cloud" with a
  // capital is not recognised and falls back to "local".
  task.serverUrl = stored.serverUrl;
  auto unknown_mode = project::task_runtime_config(stored, task);
  ASSERT_TRUE(unknown_mode) << unknown_mode.error();
  EXPECT_EQ(unknown_mode->recognitionMode, "local");
  task.llmMode = "cloud";
  task.serverUrl = "https://other.example.com";
  auto other = project::task_runtime_config(stored, task);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), project::kOtherServer);
  // The two addresses differ in scheme and trailing slash, yet must compare equal.
  task.serverUrl = "api.example.com";
  stored.serverUrl = "http://api.example.com/";
  EXPECT_TRUE(project::task_runtime_config(stored, task)) << "the same address once normalised";
}
