#pragma once
// The usage event the program sends to the analysis service, and the pure parts of making
// one: the envelope, the stable error code of a failed project, the stage token of a progress
// text and the fields a client event copies out of its properties.
//
// An event is written with every key present (null where it has no value), its `properties`
// with object keys in ascending byte order at every depth.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/json_value.hpp"
#include "state/modes.hpp"

namespace service {

// Compiled-in constants every event carries.
inline constexpr std::string_view kAppVersion = KESTROVA_VERSION;
inline constexpr std::string_view kBuildChannel = "prod";
inline constexpr std::string_view kPlatform = "macos";
inline constexpr std::string_view kArch = "aarch64";

inline constexpr std::string_view kEventsPath = "/v1/telemetry/local-task-events";

struct TelemetryEvent {
  std::string eventId;
  std::optional<std::string> localTaskId;
  std::string eventName;
  std::optional<std::string> stage;
  std::optional<std::string> status;
  std::string occurredAt;
  std::optional<double> sourceDurationSec;  // a non-finite value is written as null
  std::optional<uint64_t> stageDurationMs;
  std::optional<uint64_t> totalDurationMs;
  std::optional<std::string> errorCode;
  std::optional<std::string> errorSummary;
  std::string appVersion{kAppVersion};
  std::string buildChannel{kBuildChannel};
  std::string platform{kPlatform};
  std::string arch{kArch};
  std::optional<std::string> recognitionMode;
  std::optional<std::string> candidateStrategy;
  common::json::Value properties;  // any JSON value; the builders make it an object
};

// The event's JSON text (compact) and the request body of the events path:
// {"installId": <as stored>, "events": [<the event>]}.
std::string write_event(const TelemetryEvent& event);
std::string write_envelope(std::string_view install_id, const TelemetryEvent& event);

// The stable code of a failed project's error text (A-Z lowered; the rules in their order),
// with `llm_mode` deciding the code when no rule matches.
std::string error_code_for(std::string_view error, const state::RecognitionMode& llm_mode);

// A free progress text as a stable token: "Step 2/5: Analyzing audio..." gives
// "step_number_number_analyzing_audio"; a label with nothing left gives `fallback` (cut to 128
// characters).
std::string stable_activity_stage(std::string_view fallback, std::string_view label);

// Whether text is an RFC 3339 date and time with an offset ("2024-05-01T10:00:00Z",
// "2024-05-01T10:00:00.5+02:00").
bool is_rfc3339(std::string_view text);

// The first `n` Unicode characters of `text` (bytes that are not UTF-8 count one each).
std::string cut_chars(std::string_view text, size_t n);

// A client event: "client-event-<uuid>", the given name, identifier and properties, and the
// fields copied out of an object of properties (failureStage, sourceDurationSec,
// durationMs / sessionDurationMs, errorCode, errorSummary, recognitionMode,
// candidateStrategy). `occurred_at` is used as given.
TelemetryEvent client_event(std::string_view name, const std::optional<std::string>& local_task_id,
                            const common::json::Value& properties, std::string occurred_at);

}  // namespace service
