#include "local_ai/models/download_reports.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "state/task_store.hpp"
#include "testing/graph_fixture.hpp"
#include "testing/memory_credential_store.hpp"
#include "testing/model_stand_ins.hpp"

using local_ai::models::DependencyDownloadAttempt;

TEST(DownloadReports, FailureTextsGetTheFirstMatchingCode) {
  struct Case {
    const char* text;
    const char* code;
  };
  for (const Case& c : std::vector<Case>{
           {"SHA256 mismatch for ggml-small.bin", "integrity_check_failed"},
           {"Checksum of the archive differs", "integrity_check_failed"},
           {"No space left on device", "storage_unavailable"},
           {"disk quota exceeded", "storage_unavailable"},
           {"the connection timed out", "network_timeout"},
           {"Operation timeout after 30000 ms", "network_timeout"},
           {"invalid manifest fetched over HTTP", "network_error"},
           {"could not resolve DNS name", "network_error"},
           {"Invalid Local AI runtime manifest: missing field `packages`", "manifest_invalid"},
           {"cannot extract entry", "archive_invalid"},
           {"Unsafe runtime ZIP entry in archive", "archive_invalid"},
           {"something else went wrong", "dependency_download_failed"},
           {"", "dependency_download_failed"},
       })
    EXPECT_EQ(local_ai::models::error_code_for(c.text), c.code) << c.text;
}

TEST(DownloadReports, TriggersOutsideTheTwoKnownOnesAreUnknown) {
  EXPECT_EQ(local_ai::models::trigger_label("local_processing_setup"), "local_processing_setup");
  EXPECT_EQ(local_ai::models::trigger_label("task_auto"), "task_auto");
  EXPECT_EQ(local_ai::models::trigger_label("Settings"), "unknown");
  EXPECT_EQ(local_ai::models::trigger_label("Task_Auto"), "unknown");
  EXPECT_EQ(local_ai::models::trigger_label(std::nullopt), "unknown");
}

TEST(DownloadReports, AttemptEventsAndTheirProperties) {
  testing_support::ReportRecorder sink;
  auto fresh = DependencyDownloadAttempt::start(&sink, "local_ai_audio", "task_auto", "none", 0, 487601967);
  ASSERT_EQ(sink.names(), (std::vector<std::string>{"dependency_download_started"}));
  const nlohmann::json started = sink.reports()[0].second;
  std::vector<std::string> keys;
  for (auto it = started.begin(); it != started.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"attemptId", "dependencyComponent", "downloadTrigger", "durationMs",
                                            "errorCode", "expectedBytes", "proxyMode", "receivedBytes", "resumed",
                                            "retainedBytes", "verified"}));
  EXPECT_EQ(started["attemptId"].get<std::string>().size(), 36u);
  EXPECT_EQ(started["attemptId"], fresh.attempt_id());
  EXPECT_TRUE(started["durationMs"].is_null());
  EXPECT_EQ(started["resumed"], false);

  // Completed: the received bytes and the retained bytes are reported apart.
  fresh.report_with_expected(local_ai::models::kCompleted, 487601967, 487601967, 1234, true, std::nullopt);
  const nlohmann::json completed = sink.reports()[1].second;
  EXPECT_TRUE(completed["durationMs"].is_number_unsigned());
  EXPECT_EQ(completed["receivedBytes"], 487601967);
  EXPECT_EQ(completed["retainedBytes"], 1234);
  EXPECT_EQ(completed["verified"], true);
  EXPECT_TRUE(completed["errorCode"].is_null());

  struct Case {
    const char* name;
    uint64_t retained_at_start;
    uint64_t retained_after;
    common::Error error;
    bool interrupted;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"resumed then failed with bytes",
       10,
       20,
       common::Error::failed("SHA256 mismatch"),
       false,
       {"dependency_download_started", "dependency_download_resumed", "dependency_download_failed",
        "dependency_download_paused"}},
      {"failed without bytes",
       0,
       0,
       common::Error::failed("HTTP 503"),
       false,
       {"dependency_download_started", "dependency_download_failed"}},
      {"paused",
       5,
       7,
       common::Error::paused("Task processing is paused. Select Continue in Projects first."),
       true,
       {"dependency_download_started", "dependency_download_resumed", "dependency_download_paused"}},
  };
  for (const Case& c : cases) {
    testing_support::ReportRecorder r;
    auto attempt =
        DependencyDownloadAttempt::start(&r, "local_ai_video", "unknown", "system", c.retained_at_start, 5150682208ULL);
    attempt.failed(c.retained_after, c.error, c.interrupted);
    ASSERT_EQ(r.names(), c.events) << c.name;
    auto reports = r.reports();
    for (const auto& [name, props] : reports) {
      EXPECT_EQ(props["resumed"], c.retained_at_start > 0) << c.name;
      EXPECT_EQ(props["attemptId"], attempt.attempt_id()) << c.name;
      EXPECT_EQ(props["durationMs"].is_null(), name != "dependency_download_failed") << c.name << " " << name;
    }
    for (size_t i = c.retained_at_start > 0 ? 2 : 1; i < reports.size(); ++i) {
      const auto& props = reports[i].second;
      EXPECT_EQ(props["receivedBytes"], c.retained_after) << c.name;
      EXPECT_EQ(props["retainedBytes"], c.retained_after) << c.name;
      EXPECT_EQ(props["expectedBytes"], 5150682208ULL) << c.name;
      if (c.interrupted) {
        EXPECT_TRUE(props["verified"].is_null()) << c.name;
        EXPECT_TRUE(props["errorCode"].is_null()) << c.name;
      } else {
        EXPECT_EQ(props["verified"], false) << c.name;
        EXPECT_EQ(props["errorCode"], local_ai::models::error_code_for(c.error.message())) << c.name;
      }
    }
  }
}

TEST(DownloadReports, TheProgramsSinkSendsOnlyOnceSettingsAreStored) {
  testing_support::graph_fixture::TempDir tmp;
  auto store = state::TaskStore::open(tmp.path / "state.json",
                                      {std::make_shared<testing_support::MemoryCredentialStore>(), nullptr});
  std::vector<std::string> sent;
  local_ai::models::StoredSettingsSink sink(
      store, [&](const state::AppConfig& config, std::string_view event, const nlohmann::json& properties) {
        sent.push_back(std::string(event) + " " + config.proxyMode.text() + " " + properties["proxyMode"].get<std::string>());
      });
  auto before = DependencyDownloadAttempt::start(&sink, "local_ai_audio", "task_auto", "none", 0, 10);
  EXPECT_TRUE(sent.empty()) << "no settings stored yet";

  auto config = state::AppConfig::defaults({});
  config.proxyMode = "system";
  ASSERT_TRUE(store->save_config(config));
  before.failed(0, common::Error::failed("HTTP 500"), false);
  EXPECT_EQ(sent, (std::vector<std::string>{"dependency_download_failed system none"}));
}
