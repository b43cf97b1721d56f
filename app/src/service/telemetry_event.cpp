/*
 * Turns a telemetry event into the JSON text that is sent, and works out the values that go into
 * one. Both writers pass through the same event-to-JSON step, so an event reads the same alone or
 * inside an envelope. Free-form error text becomes a fixed code by a first-match table, and
 * activity labels become tokens in which numbers no longer differ. Building a client event does
 * not check its timestamp; the RFC 3339 test is separate, so a caller has to run it first. The
 * only lasting state is the rule table and a locale handle, both made on first use and not changed
 * afterwards.
 */
#include "service/telemetry_event.hpp"

#include <locale.h>
#include <wctype.h>

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "common/json/json_record.hpp"
#include "common/json/optional_text.hpp"
#include "common/text/text.hpp"
#include "common/text/utf8.hpp"
#include "common/crypto/uuid.hpp"

namespace service {
namespace {

using common::json::Json;

using common::json::text_or_null;

// A held 0 is written as a number; only an absent value becomes null, so a receiver can tell
// "zero" from "not measured".
template <class T>
Json optional_number(const std::optional<T>& value) {
  return value ? common::json::Codec<T>::write(*value) : Json(nullptr);
}

// Sets every key whether or not the event has a value for it, with null for absent optionals, so
// the set of top-level keys is the same for all events.
Json event_json(const TelemetryEvent& e) {
  Json out = Json::object();
  out["eventId"] = e.eventId;
  out["localTaskId"] = text_or_null(e.localTaskId);
  out["eventName"] = e.eventName;
  out["stage"] = text_or_null(e.stage);
  out["status"] = text_or_null(e.status);
  out["occurredAt"] = e.occurredAt;
  out["sourceDurationSec"] = optional_number(e.sourceDurationSec);
  out["stageDurationMs"] = optional_number(e.stageDurationMs);
  out["totalDurationMs"] = optional_number(e.totalDurationMs);
  out["errorCode"] = text_or_null(e.errorCode);
  out["errorSummary"] = text_or_null(e.errorSummary);
  out["appVersion"] = e.appVersion;
  out["buildChannel"] = e.buildChannel;
  out["platform"] = e.platform;
  out["arch"] = e.arch;
  out["recognitionMode"] = text_or_null(e.recognitionMode);
  out["candidateStrategy"] = text_or_null(e.candidateStrategy);
  out["properties"] = common::json::sorted_keys(e.properties.get());
  return out;
}

// One rule of the error-code table: every group must have one of its texts in the error.
struct ErrorRule {
  // The groups are joined by "and", the texts inside one group by "or". The texts must be lower
  // case, because they are searched for in lowered error text.
  std::vector<std::vector<std::string_view>> groups;
  std::string_view code;
};

// Order matters, since the first matching rule wins: narrow rules must stand before broad ones.
// "Gemma pipeline stage failed: HTTP 429" gives "local_llm_request_failed", as that rule comes
// before the "http 429" one. Likewise the CUDA rule must precede the plain "speech recognition"
// rule, and the bare "transcode" comes last so that a transcode error that names a full disk keeps
// the disk code.
const std::vector<ErrorRule>& error_rules() {
  static const std::vector<ErrorRule> rules = {
      {{{"bundled llama-server not found"}}, "local_llm_runtime_missing"},
      {{{"local llm runtime is not installed"}}, "local_llm_runtime_missing"},
      {{{"llama-server exited during startup"}}, "local_llm_runtime_start_failed"},
      {{{"selected cuda backend is unavailable"}, {"speech recognition"}}, "local_asr_backend_unavailable"},
      {{{"bad allocation"}, {"gemma", "llama", "llm"}}, "local_llm_out_of_memory"},
      {{{"failed to tokenize prompt"}}, "local_llm_tokenization_failed"},
      {{{"gemma pipeline stage failed"}}, "local_llm_request_failed"},
      {{{"bundled whisper-server not found"}}, "local_asr_runtime_missing"},
      {{{"whisper"}, {"exit"}}, "local_asr_runtime_start_failed"},
      {{{"cannot complete checkpoint"}, {"artifact is missing"}}, "checkpoint_artifact_missing"},
      {{{"cannot access key"}, {"json array"}}, "analysis_result_invalid"},
      {{{"cannot reach the smart-clip analysis service"}}, "smart_clip_unreachable"},
      {{{"cannot run before dependency", "cannot resolve incomplete dependency"}}, "pipeline_dependency_incomplete"},
      {{{"cannot prepare the latest game classifier"}}, "game_classifier_unavailable"},
      {{{"being used by another process"}}, "file_access_conflict"},
      {{{"not enough space on the disk", "espaço insuficiente no disco"}}, "disk_space_exhausted"},
      {{{"disk i/o error"}}, "disk_io_failed"},
      {{{"source video file not found"}}, "source_video_missing"},
      {{{"unable to extract original facecam frame"}}, "facecam_frame_unavailable"},
      {{{"event timeline candidate"}, {"expected an object with an events array"}}, "event_timeline_schema_invalid"},
      {{{"token limit before completion", "completion_truncated"}}, "llm_response_truncated"},
      {{{"pipeline stage failed"}, {"http 404"}}, "llm_endpoint_not_found"},
      {{{"pipeline stage failed"}, {"http 401", "http 403"}}, "llm_auth_failed"},
      {{{"pipeline stage failed"}, {"http 429"}}, "llm_rate_limited"},
      {{{"pipeline stage failed"}, {"http 502", "http 503", "http 504"}}, "llm_provider_unavailable"},
      {{{"llm response did not contain message content"}}, "llm_response_missing_content"},
      {{{"analysis frame extraction failed"}}, "frame_extraction_failed"},
      {{{"audio extraction failed"}}, "audio_extraction_failed"},
      {{{"asr transcription failed", "asr provider", "speech recognition"}}, "asr_failed"},
      {{{"transcode"}}, "transcode_failed"},
  };
  return rules;
}

// One group without a hit rejects the rule. For {"whisper"}, {"exit"}, the text "whisper-server
// exit code 3" matches, but "whisper timed out" does not. A rule with no groups would match every
// error.
bool matches(const ErrorRule& rule, std::string_view lowered) {
  for (const auto& group : rule.groups) {
    bool any = false;
    for (std::string_view text : group) any = any || lowered.find(text) != std::string_view::npos;
    if (!any) return false;
  }
  return true;
}

// Unicode character classes, whatever the process locale is.
locale_t unicode_locale() {
  // Created once and kept for the life of the process. The handle is zero if the system lacks this
  // locale, so both users test it before passing it on.
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

// In the ASCII range, setting bit 0x20 folds upper case onto lower, so one range test covers both.
// Without the locale, every character beyond ASCII counts as a separator.
bool is_alphanumeric(char32_t cp) {
  if (cp < 0x80) return (cp >= '0' && cp <= '9') || ((cp | 0x20) >= 'a' && (cp | 0x20) <= 'z');
  const locale_t locale = unicode_locale();
  return locale != static_cast<locale_t>(0) && iswalnum_l(static_cast<wint_t>(cp), locale);
}

char32_t to_lower(char32_t cp) {
  if (cp < 0x80) return static_cast<char32_t>(common::text::to_lower_ascii(static_cast<char>(cp)));
  const locale_t locale = unicode_locale();
  return locale == static_cast<locale_t>(0) ? cp : static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), locale));
}

// The length test comes first, so a range that runs past the end gives false instead of reading
// outside the text.
bool digits(std::string_view text, size_t at, size_t count) {
  if (at + count > text.size()) return false;
  for (size_t i = at; i < at + count; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

// Checks neither bounds nor characters: call it only on a range that digits() has accepted. The
// ranges used here have at most four digits, so the int cannot overflow.
int number(std::string_view text, size_t at, size_t count) {
  int value = 0;
  for (size_t i = at; i < at + count; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

bool valid_date(int year, int month, int day) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Must come before the table lookup below, which uses month - 1 as its index.
  if (month < 1 || month > 12 || day < 1) return false;
  // Century years are leap years only when divisible by 400: 2000-02-29 is valid, 1900-02-29 is
  // not.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= days[month - 1] + (month == 2 && leap ? 1 : 0);
}

}  // namespace

std::string write_event(const TelemetryEvent& event) { return common::json::dump_compact(event_json(event)); }

std::string write_envelope(std::string_view install_id, const TelemetryEvent& event) {
  Json out = Json::object();
  out["installId"] = std::string(install_id);
  // The events go in an array even though an envelope holds exactly one.
  out["events"] = Json::array({event_json(event)});
  return common::json::dump_compact(out);
}

// Lowers the error once, then tries the rules in table order. Text that no rule knows, including
// an empty error, gets a general code chosen by the recognition mode, so the result is never
// empty.
std::string error_code_for(std::string_view error, const state::RecognitionMode& llm_mode) {
  const std::string lowered = common::text::to_lower_ascii(error);
  for (const auto& rule : error_rules())
    if (matches(rule, lowered)) return std::string(rule.code);
  return llm_mode == state::RecognitionKind::OrvaneCloud ? "orvane_cloud_task_failed" : "local_task_failed";
}

// Counts code points, not bytes, and cuts only between them: "añb" cut to 2 gives "añ", which is 3
// bytes. Text shorter than the limit comes back whole.
std::string cut_chars(std::string_view text, size_t n) {
  size_t at = 0;
  for (size_t count = 0; at < text.size() && count < n; ++count) at += common::text::decode_utf8_at(text, at).second;
  return std::string(text.substr(0, at));
}

// Makes labels that differ only in their numbers share one stage: "Frame 12 / 30" and "Frame 7 /
// 30" both give "frame_number_number". A label with no letters or digits gives the fallback, cut
// to length but otherwise unchanged.
std::string stable_activity_stage(std::string_view fallback, std::string_view label) {
  constexpr size_t kLimit = 128;
  const std::string_view trimmed = common::text::trim_white_space(label);
  std::string token;
  bool after_digit = false;
  // Starts as true so that a label beginning with a digit or punctuation gets no leading
  // underscore.
  bool at_separator = true;
  for (size_t i = 0; i < trimmed.size();) {
    // Tested in bytes before each character is read, so a multi-byte character is never split.
    if (token.size() >= kLimit) break;
    const auto [cp, len] = common::text::decode_utf8_at(trimmed, i);
    i += len;
    const bool digit = cp >= '0' && cp <= '9';
    if (digit) {
      // Only the first digit of a run adds the word; "2024" gives one "number", while "1.5" gives
      // "number_number".
      if (!after_digit) {
        if (!at_separator) token += '_';
        token += "number";
      }
      at_separator = false;
    } else if (is_alphanumeric(cp)) {
      common::text::append_utf8(token, to_lower(cp));
      at_separator = false;
    } else {
      if (!token.empty() && !at_separator) token += '_';
      at_separator = true;
    }
    after_digit = digit;
  }
  while (!token.empty() && token.back() == '_') token.pop_back();
  return token.empty() ? cut_chars(fallback, kLimit) : token;
}

// Checks the fixed 19-character date and time first, then the optional fraction, then the zone,
// which must end the text. The minimum of 20 is that part plus "Z", and it makes the fixed
// positions safe to index.
bool is_rfc3339(std::string_view t) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  if (t.size() < 20 || !digits(t, 0, 4) || t[4] != '-' || !digits(t, 5, 2) || t[7] != '-' || !digits(t, 8, 2))
    return false;
  if ((t[10] != 'T' && t[10] != 't') || !digits(t, 11, 2) || t[13] != ':' || !digits(t, 14, 2) || t[16] != ':' ||
      !digits(t, 17, 2))
    return false;
  if (!valid_date(number(t, 0, 4), number(t, 5, 2), number(t, 8, 2))) return false;
  // Second 60 is accepted because RFC 3339 allows leap seconds.
  if (number(t, 11, 2) > 23 || number(t, 14, 2) > 59 || number(t, 17, 2) > 60) return false;
  size_t at = 19;
  if (at < t.size() && t[at] == '.') {
    const size_t start = ++at;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at;
    // A point needs at least one digit after it: "00.Z" is refused.
    if (at == start) return false;
  }
  if (at >= t.size()) return false;
  if (t[at] == 'Z' || t[at] == 'z') return at + 1 == t.size();
  if (t[at] != '+' && t[at] != '-') return false;
  // A numeric offset is the sign plus five characters, hence 6. The length is compared first, so
  // the later positions exist when they are read.
  return at + 6 == t.size() && digits(t, at + 1, 2) && t[at + 3] == ':' && digits(t, at + 4, 2) &&
         number(t, at + 1, 2) <= 23 && number(t, at + 4, 2) <= 59;
}

// Keeps the whole properties value and also copies known keys into the event's own fields. A key
// that is missing or of the wrong type leaves its field without a value rather than failing the
// event.
TelemetryEvent client_event(std::string_view name, const std::optional<std::string>& local_task_id,
                            const common::json::Value& properties, std::string occurred_at) {
  TelemetryEvent event;
  event.eventId = "client-event-" + common::crypto::uuid_v4();
  event.eventName = std::string(name);
  event.localTaskId = local_task_id;
  event.occurredAt = std::move(occurred_at);
  event.properties = properties;
  const Json& p = properties.get();
  // Properties that are not an object are still carried, but there are no keys to look up.
  if (!p.is_object()) return event;
  auto text = [&p](const char* key) -> std::optional<std::string> {
    auto it = p.find(key);
    if (it == p.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // Accepts whole numbers from 0 up, in either integer form; a negative or fractional value such
  // as 12.5 counts as absent.
  auto count = [&p](const char* key) -> std::optional<uint64_t> {
    auto it = p.find(key);
    if (it == p.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<uint64_t>();
    if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
    return std::nullopt;
  };
  event.stage = text("failureStage");
  if (auto it = p.find("sourceDurationSec"); it != p.end() && it->is_number())
    event.sourceDurationSec = it->get<double>();
  event.totalDurationMs = count("durationMs");
  // The session length is used only when "durationMs" gave nothing usable; a "durationMs" of 0 is
  // a value and stays.
  if (!event.totalDurationMs) event.totalDurationMs = count("sessionDurationMs");
  event.errorCode = text("errorCode");
  event.errorSummary = text("errorSummary");
  event.recognitionMode = text("recognitionMode");
  event.candidateStrategy = text("candidateStrategy");
  return event;
}

}  // namespace service
