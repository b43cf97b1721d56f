/*
 * Checks the functions that build, classify and write a telemetry event, with no network, file or
 * clock involved. Most tests walk a table of inputs and expected results in one loop and print the
 * failing input, so a new case is a new row. The others fill an event or a set of properties and
 * compare the written text or the copied fields. No state is shared, so the tests can run in any
 * order.
 */
#include "service/telemetry_event.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

namespace {

using ordered_json = nlohmann::ordered_json;

// Some rows could match more than one rule, so moving a rule in error_code_for can change a code
// here. Two rows report the same HTTP 404 and differ in the words before it: one gives
// local_llm_request_failed, the other llm_endpoint_not_found.
TEST(TelemetryErrorCode, RulesInTheirOrder) {
  struct Case {
    const char* error;
    const char* mode;
    const char* code;
  } cases[] = {
      {"Bundled llama-server not found at /x", "local", "local_llm_runtime_missing"},
      {"Local LLM runtime is not installed", "local", "local_llm_runtime_missing"},
      {"llama-server exited during startup", "local", "local_llm_runtime_start_failed"},
      {"Selected CUDA backend is unavailable for speech recognition", "local", "local_asr_backend_unavailable"},
      {"Selected CUDA backend is unavailable", "local", "local_task_failed"},  // judged by the later rules
      {"bad allocation in llama", "local", "local_llm_out_of_memory"},
      {"bad allocation", "local", "local_task_failed"},
      {"Gemma Pipeline Stage Failed: HTTP 404", "local", "local_llm_request_failed"},
      {"LLM pipeline stage failed (HTTP 401)", "local", "llm_auth_failed"},
      {"LLM pipeline stage failed (HTTP 403)", "local", "llm_auth_failed"},
      {"pipeline stage failed: http 404", "local", "llm_endpoint_not_found"},
      {"pipeline stage failed: http 429", "local", "llm_rate_limited"},
      {"pipeline stage failed: http 504", "local", "llm_provider_unavailable"},
      {"Erro: espaço insuficiente no disco", "local", "disk_space_exhausted"},
      {"Whisper server exited", "local", "local_asr_runtime_start_failed"},
      {"Cannot complete checkpoint: artifact is missing", "local", "checkpoint_artifact_missing"},
      {"cannot run before dependency x", "local", "pipeline_dependency_incomplete"},
      {"disk I/O error", "local", "disk_io_failed"},
      {"Speech recognition failed", "local", "asr_failed"},
      {"Transcode interrupted", "local", "transcode_failed"},
      {"", "orvanecloud", "orvane_cloud_task_failed"},
      {"", "local", "local_task_failed"},
      {"something else", "cloud", "local_task_failed"},
      // Only A-Z are lowered: a non-ASCII capital stays as it is.
      {"ESPAÇO INSUFICIENTE NO DISCO", "local", "local_task_failed"},
  };
  // The mode decides only where no rule matches: an empty error gives orvane_cloud_task_failed for
  // "orvanecloud", while "cloud" ends in local_task_failed just as "local" does.
  for (const auto& c : cases) EXPECT_EQ(service::error_code_for(c.error, c.mode), c.code) << c.error;
}

// A run of digits becomes one "number" and a run of other separators one "_", with none left at
// either end: "  Rendering  clip 12 of 30 " has a double space and two-digit numbers, yet gives
// single ones. Unlike in error_code_for, a capital outside A-Z is lowered too.
TEST(StableActivityStage, Tokens) {
  struct Case {
    std::string fallback;
    std::string label;
    std::string token;
  } cases[] = {
      {"running", "Step 2/5: Analyzing audio...", "step_number_number_analyzing_audio"},
      {"running", "   ", "running"},
      {"running", "123", "number"},
      {"running", "Überprüfung", "überprüfung"},
      {"running", "...", "running"},
      {"running", "abc2", "abc_number"},
      {"running", "  Rendering  clip 12 of 30 ", "rendering_clip_number_of_number"},
      {"queued", std::string(300, 'a'), std::string(128, 'a')},
      {std::string(200, 'f'), "", std::string(128, 'f')},
  };
  for (const auto& c : cases) EXPECT_EQ(service::stable_activity_stage(c.fallback, c.label), c.token) << c.label;
  // The length is checked before each character, so the last addition may pass 128 bytes.
  EXPECT_EQ(service::stable_activity_stage("x", std::string(126, 'a') + " 5"), std::string(126, 'a') + "_number");
  // With 126 letters the "_" makes 127, still under 128, so all of "number" goes in and the token
  // is 133 long. With 127 letters the separator already fills the limit, so no number follows and
  // no "_" is left at the end.
  EXPECT_EQ(service::stable_activity_stage("x", std::string(127, 'a') + " 5"), std::string(127, 'a'));
}

// A fraction needs at least one digit, the offset needs its colon, and the day is checked against
// the month and leap year. Nothing is trimmed, so a leading space is refused and a caller must
// strip the text first.
TEST(Rfc3339, DateTimesWithOffset) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"2024-05-01T10:00:00Z", true},      {"2024-05-01t10:00:00.123456z", true},
      {"2024-05-01T10:00:00+02:00", true}, {"2024-05-01T10:00:00.5-11:30", true},
      {"1970-01-01T00:00:00Z", true},      {"9999-12-31T23:59:59Z", true},  // clocks far off are still dates
      {"2024-02-29T00:00:00Z", true},      {"2023-02-29T00:00:00Z", false},
      {"2024-05-01 10:00", false},         {"2024-05-01T10:00:00", false},
      {"2024-05-01T24:00:00Z", false},     {"2024-13-01T10:00:00Z", false},
      {"2024-05-01T10:00:00.Z", false},    {"2024-05-01T10:00:00+0200", false},
      {" 2024-05-01T10:00:00Z", false},    {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(service::is_rfc3339(c.text), c.valid) << c.text;
}

// The text is compared as one string, so key order, spacing and nulls all count. It spells out the
// app version and must change together with kAppVersion.
TEST(TelemetryEventText, EveryKeyInOrderAndPropertiesSorted) {
  service::TelemetryEvent event;
  event.eventId = "e1";
  event.eventName = "task_stage";
  event.occurredAt = "1700000000";
  // JSON has no NaN, so this must come out as null.
  event.sourceDurationSec = NAN;
  // A set 0 is a value and is written as 0; only an unset duration becomes null.
  event.stageDurationMs = 0;
  // ordered_json keeps "b" before "a" and "d" before "c", so the sorted result can only come from
  // the writer.
  event.properties = common::json::Value(ordered_json::parse(R"({"b":1,"a":{"d":2.0,"c":null}})"));
  EXPECT_EQ(service::write_envelope("install-1", event),
            R"({"installId":"install-1","events":[{"eventId":"e1","localTaskId":null,"eventName":"task_stage",)"
            R"("stage":null,"status":null,"occurredAt":"1700000000","sourceDurationSec":null,"stageDurationMs":0,)"
            R"("totalDurationMs":null,"errorCode":null,"errorSummary":null,"appVersion":"2.2.9",)"
            R"("buildChannel":"prod","platform":"macos","arch":"aarch64","recognitionMode":null,)"
            R"("candidateStrategy":null,"properties":{"a":{"c":null,"d":2.0},"b":1}}]})");
}

// A value of the wrong kind counts as absent and raises no error. A durationMs of -5 is passed
// over and sessionDurationMs gives 1200, 12.5 is no whole number and gives nothing, and a usable
// durationMs of 7 wins over 1200.
TEST(ClientEventFields, CopiedOutOfTheProperties) {
  struct Case {
    const char* properties;
    std::optional<uint64_t> total;
    std::optional<std::string> stage;
    std::optional<double> duration;
  } cases[] = {
      {R"({"durationMs": -5, "sessionDurationMs": 1200})", 1200, std::nullopt, std::nullopt},
      {R"({"durationMs": 12.5})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"durationMs": 7, "sessionDurationMs": 1200})", 7, std::nullopt, std::nullopt},
      {R"({"failureStage": 3})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"failureStage": "upload", "sourceDurationSec": 12})", std::nullopt, "upload", 12.0},
      {R"([1, 2])", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The time "1" is no valid date and is still accepted: client_event does not check it.
    auto event =
        service::client_event("flow_step", std::nullopt, common::json::Value(ordered_json::parse(c.properties)), "1");
    EXPECT_EQ(event.totalDurationMs, c.total) << c.properties;
    EXPECT_EQ(event.stage, c.stage) << c.properties;
    EXPECT_EQ(event.sourceDurationSec, c.duration) << c.properties;
    EXPECT_TRUE(event.eventId.starts_with("client-event-")) << event.eventId;
    // 13 characters of "client-event-" and 36 of a hyphenated UUID.
    EXPECT_EQ(event.eventId.size(), 13u + 36u);
    // durationMs feeds the total only; no property fills the status or the stage duration.
    EXPECT_FALSE(event.status);
    EXPECT_FALSE(event.stageDurationMs);
  }
  auto coded = service::client_event(
      "x", "task-1",
      common::json::Value(ordered_json::parse(R"({"errorCode":"e","errorSummary":"s","recognitionMode":"local",
                                        "candidateStrategy":"auto"})")),
      "1");
  EXPECT_EQ(coded.errorCode, "e");
  EXPECT_EQ(coded.errorSummary, "s");
  EXPECT_EQ(coded.recognitionMode, "local");
  EXPECT_EQ(coded.candidateStrategy, "auto");
  EXPECT_EQ(coded.localTaskId, "task-1");
}

}  // namespace
