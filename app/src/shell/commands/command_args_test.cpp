/*
 * Feeds JSON to the readers that turn command arguments into typed records, then checks the
 * decoded fields or the error text. Error messages are compared whole, so rewording one in a
 * reader breaks these tests. Between them the cases pin down how unknown keys, nulls, wrong types,
 * absent fields and excessive nesting are treated. One test builds its record in code instead and
 * checks how cloud credentials are written into an app configuration. The tests share nothing but
 * one constant and can run in any order.
 */
#include "shell/commands/command_args.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// Spliced as text into a larger JSON object below, so it has to remain one complete object. With a
// required field such as `llmApiKey` removed, the reader would refuse it.
const char* kCredentials = R"({"llmBaseUrl":"https://l","llmApiKey":"k","llmModel":"m","llmContextTokens":40000,
  "llmTimeoutSeconds":60,"llmRetryCount":2,"asrBaseUrl":"https://a","asrApiKey":"k2","asrModel":"w",
  "asrTimeoutSeconds":120,"asrRetryCount":1,"candidateMaxPerHour":12})";

// A null `level` reads the same as an absent one, while `message` must be present and must be a
// string.
TEST(CommandArgs, ClientLogRequest) {
  auto ok = shell::commands::read_client_log_request(json::parse(R"({"message":"hello","level":null})"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->message, "hello");
  EXPECT_FALSE(ok->level);
  EXPECT_FALSE(ok->source);
  EXPECT_FALSE(ok->detail);
  // The message is kept with its surrounding spaces, and a key the record does not know is
  // ignored.
  auto spaced = shell::commands::read_client_log_request(json::parse(R"({"message":"  keep  ","extra":1})"));
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->message, "  keep  ");

  struct Case {
    const char* input;
    const char* error;
  };
  // A wrong type wins over a missing field: the first and last inputs also lack `message`, yet the
  // type error is what gets reported. With two wrong types, `detail` is named before `source`.
  const Case failures[] = {
      {R"({"source":3})", "invalid type: integer `3`, expected a string"},
      {R"({})", "missing field `message`"},
      {R"({"message":null})", "invalid type: null, expected a string"},
      {R"({"detail":true,"source":3})", "invalid type: boolean `true`, expected a string"},
  };
  for (const auto& c : failures) {
    auto r = shell::commands::read_client_log_request(json::parse(c.input));
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().message(), c.error) << c.input;
  }
}

TEST(CommandArgs, RequestsWithRequiredFieldsReportTheFirstMissingOne) {
  struct Case {
    // The readers return different record types; wrapping each in this one signature lets them
    // share a table.
    std::function<std::optional<std::string>(const json&)> read;
    const char* input;
    std::optional<std::string> error;
  };
  // Reduces a reader's result to its error text, with nullopt standing for success. The parameter
  // is `auto` because each reader returns its own result type.
  auto err = [](auto r) -> std::optional<std::string> { return r ? std::nullopt : std::optional(r.error().message()); };
  auto tool = [&](const json& j) { return err(shell::commands::read_tool_update_request(j)); };
  auto preview = [&](const json& j) { return err(shell::commands::read_url_preview_request(j)); };
  auto copy = [&](const json& j) { return err(shell::commands::read_copy_task_request(j)); };
  auto start = [&](const json& j) { return err(shell::commands::read_start_task_request(j)); };
  auto auth = [&](const json& j) { return err(shell::commands::read_auth_context(j)); };
  // When several required fields are absent, one fixed field is named: `{}` for a preview reports
  // `url`, and `serverUrl` is reported only once `url` is there. A null in a required string is a
  // type error, not a missing field. For durations the integer 12 is accepted but the string "90"
  // is not.
  const Case cases[] = {
      {start, R"({"sourceVideoPath":"/v.mp4","unknown":1})", std::nullopt},
      {start, R"({"localId":"x"})", "missing field `sourceVideoPath`"},
      {start, R"({"sourceVideoPath":null})", "invalid type: null, expected a string"},
      {start, R"({"sourceVideoPath":"/v.mp4","productionPreferences":null})",
       "invalid type: null, expected struct ProductionPreferences"},
      {start, R"({"sourceVideoPath":"/v.mp4","sourceDurationSec":12})", std::nullopt},
      {auth, R"({"accessToken":"t"})", std::nullopt},
      {auth, R"({})", "missing field `accessToken`"},
      {tool, R"({"serverUrl":"https://s"})", std::nullopt},
      {tool, R"({"installId":null,"proxyMode":"system"})", "missing field `serverUrl`"},
      {preview, R"({})", "missing field `url`"},
      {preview, R"({"url":"https://v"})", "missing field `serverUrl`"},
      {preview, R"({"url":"https://v","serverUrl":"s","proxyMode":7})", "invalid type: integer `7`, expected a string"},
      {copy, R"({"sourceLocalId":"a","candidateStrategy":"dense"})", std::nullopt},
      {copy, R"({"localId":"n"})", "missing field `sourceLocalId`"},
      {copy, R"({"sourceLocalId":"a"})", "missing field `candidateStrategy`"},
      {copy, R"({"sourceLocalId":"a","candidateStrategy":"d","sourceDurationSec":"90"})",
       "invalid type: string \"90\", expected f64"},
  };
  // Comparing optionals covers both directions: an unexpected success shows up as nullopt against
  // a text, and an unexpected error as a text against nullopt.
  for (const auto& c : cases) EXPECT_EQ(c.read(json::parse(c.input)), c.error) << c.input;
}

TEST(CommandArgs, ContinueSessionsAndDurations) {
  // The numbers are spliced in as JSON text so that the parser stores them in different ways: 90
  // as an unsigned integer, 90.5 as a float and -1 as a signed integer. All three must arrive as
  // the same double type, and the negative one is not rejected.
  for (auto [text, value] : {std::pair{"90", 90.0}, {"90.5", 90.5}, {"-1", -1.0}}) {
    auto r = shell::commands::read_continue_task_session(
        json::parse(std::string(R"({"localId":"t","sourceDurationSec":)") + text + "}"));
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(r->sourceDurationSec, value);
  }
  auto with_credentials = shell::commands::read_continue_task_session(
      json::parse(std::string(R"({"localId":"t","orvaneCloudCredentials":)") + kCredentials + "}"));
  ASSERT_TRUE(with_credentials) << with_credentials.error();
  ASSERT_TRUE(with_credentials->orvaneCloudCredentials);
  EXPECT_EQ(with_credentials->orvaneCloudCredentials->candidateMaxPerHour, 12u);
  // An explicit null means no credentials, whereas an object that is present must be complete. In
  // the partial object below `llmBaseUrl` is given, so the error names `llmApiKey`.
  auto null_credentials =
      shell::commands::read_continue_task_session(json::parse(R"({"localId":"t","orvaneCloudCredentials":null})"));
  ASSERT_TRUE(null_credentials);
  EXPECT_FALSE(null_credentials->orvaneCloudCredentials);
  auto bad_credentials = shell::commands::read_continue_task_session(
      json::parse(R"({"localId":"t","orvaneCloudCredentials":{"llmBaseUrl":"x"}})"));
  ASSERT_FALSE(bad_credentials);
  EXPECT_EQ(bad_credentials.error().message(), "missing field `llmApiKey`");

  auto empty = shell::commands::read_sessions(json::array());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Null is not taken as an empty list; only a real array is accepted, even if it has no elements.
  EXPECT_EQ(shell::commands::read_sessions(json(nullptr)).error().message(), "invalid type: null, expected a sequence");
  EXPECT_FALSE(shell::commands::read_sessions(json::object()));
  // One bad record fails the whole list: the valid first session is not returned on its own.
  auto second_bad = shell::commands::read_sessions(json::parse(R"([{"localId":"a"},{"usageReservationKey":"r"}])"));
  ASSERT_FALSE(second_bad);
  EXPECT_EQ(second_bad.error().message(), "missing field `localId`");
  auto two = shell::commands::read_sessions(json::parse(R"([{"localId":"a"},{"localId":"b","unknown":1}])"));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);
}

// The result has two layers: the outer one says whether reading succeeded, the inner one whether
// preferences were given. Null therefore succeeds with nothing inside.
TEST(CommandArgs, NotificationPreferences) {
  auto none = shell::commands::read_notification_preferences(json(nullptr));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto some = shell::commands::read_notification_preferences(json::parse(R"({"shortsReady":true,"other":1})"));
  // Both layers are tested before the double dereference. A flag left out reads as false, but a
  // flag set to null is refused.
  ASSERT_TRUE(some && *some);
  EXPECT_TRUE((*some)->shortsReady);
  EXPECT_FALSE((*some)->exportReady);
  auto bad = shell::commands::read_notification_preferences(json::parse(R"({"exportReady":null})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid type: null, expected a boolean");
}

// Cloud provider settings reach a task run's configuration only in the cloud mode, trimmed
// and clamped.
TEST(CommandArgs, CloudCredentialsAreCopiedClampedOnlyInTheCloudMode) {
  // Outside the cloud mode, absent credentials are no error; in the cloud mode the same call
  // fails.
  state::AppConfig local;
  local.recognitionMode = "custom";
  EXPECT_TRUE(shell::commands::apply_orvane_cloud_credentials(local, std::nullopt));
  EXPECT_EQ(local.orvaneCloudLlmApiKey, "");

  state::AppConfig cloud;
  cloud.recognitionMode = "orvanecloud";
  EXPECT_EQ(shell::commands::apply_orvane_cloud_credentials(cloud, std::nullopt).error().message(),
            "Orvane Cloud credentials are required");
  struct Case {
    uint64_t max_per_hour, llm_retries, asr_timeout, context;
    uint64_t want_max, want_retries, want_timeout, want_context;
  };
  // The first two rows step outside the limits: an hourly maximum of 0 becomes 1 and 500 becomes
  // 120, 99 retries become 10, a timeout of 1 becomes 10 and 100000 becomes 7200, and a context of
  // 1000 or 100000 becomes 32768 or 65536. The last row is in range and passes unchanged.
  const Case cases[] = {
      {0, 99, 1, 1000, 1, 10, 10, 32768},
      {500, 3, 100000, 100000, 120, 3, 7200, 65536},
      {60, 10, 600, 40000, 60, 10, 600, 40000},
  };
  // The same `cloud` configuration is reused for every row, so each call must overwrite what the
  // previous one left, as when 120 has to become 60 in the last row.
  for (const auto& c : cases) {
    shell::commands::OrvaneCloudCredentials creds;
    creds.llmBaseUrl = " https://llm.example/v1 ";
    creds.asrApiKey = "\tkey ";
    creds.candidateMaxPerHour = c.max_per_hour;
    creds.llmRetryCount = c.llm_retries;
    creds.asrTimeoutSeconds = c.asr_timeout;
    creds.llmContextTokens = c.context;
    ASSERT_TRUE(shell::commands::apply_orvane_cloud_credentials(cloud, creds));
    EXPECT_EQ(cloud.orvaneCloudLlmBaseUrl, "https://llm.example/v1");
    EXPECT_EQ(cloud.orvaneCloudAsrApiKey, "key");
    EXPECT_EQ(cloud.orvaneCloudCandidateMaxPerHour, c.want_max);
    EXPECT_EQ(cloud.orvaneCloudLlmRetryCount, c.want_retries);
    EXPECT_EQ(cloud.orvaneCloudAsrTimeoutSeconds, c.want_timeout);
    EXPECT_EQ(cloud.orvaneCloudLlmContextTokens, c.want_context);
    EXPECT_EQ(cloud.orvaneCloudLlmTimeoutSeconds, 10u) << "0 is raised to the lower bound";
  }
}

// Gives nullopt for a successful read, so an input accepted by mistake fails the comparison with
// the expected text.
template <class T>
std::optional<std::string> message_of(const std::expected<T, common::Error>& read) {
  if (read) return std::nullopt;
  return read.error().message();
}

TEST(CommandArgs, ArgumentsNestedTooDeepAreRefusedBeforeTheyAreCopied) {
  // What a page could send: a value nested 20,000 deep inside an argument record.
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  const json start = json::parse(R"({"sourceVideoPath":"/v.mp4","productionPreferences":)" + deep + "}");
  const json sessions = json::parse("[" + deep + "]");
  const json log = json::parse(R"({"message":"m","detail":)" + deep + "}");
  // Each of these values also has the wrong type for its place, for instance an array where
  // `detail` wants a string. Expecting the recursion message shows that depth is judged before
  // type.
  const std::optional<std::string> errors[] = {
      message_of(shell::commands::read_start_task_request(start)),
      message_of(shell::commands::read_sessions(sessions)),
      message_of(shell::commands::read_client_log_request(log)),
      message_of(shell::commands::read_notification_preferences(json::parse(deep))),
  };
  for (const auto& e : errors) EXPECT_EQ(e, "recursion limit exceeded");
}

}  // namespace
