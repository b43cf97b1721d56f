#pragma once
// The OpenAI-compatible speech-transcription client: one WAV chunk in, the endpoint's JSON
// answer out. Without a key it posts the synchronous form ("/audio/transcriptions"); with a
// key it submits a job ("/audio/transcriptions/jobs", polled until it ends) and falls back to
// the synchronous form when the endpoint has no job form (404, 405).
//
//   speech::SpeechContext speech{.pause = &rt.pause, .activities = &rt.activities};
//   auto answer = speech::transcribe(speech, {.base_url = "http://127.0.0.1:8178/v1",
//                                                     .model = "whisper-1", ...}, "speech-000.wav");
//
// A retryable failure (a transport failure, 429, 5xx, a job that did not end in time) has the
// kind unavailable and a message beginning with "retryable:"; `transcribe` retries only those,
// after waits of 5, 10, 20, 40, then 60 s. A 400 or 422 answer (a job failed with one of those
// status codes included) has the kind invalid_input: the request with word timings is sent
// again at once without them. Every exchange runs through the pause gate: a pause before an
// attempt refuses it (paused), a pause during an exchange abandons it (cancelled).
//
// The key goes only into the Authorization header and is never logged or put in a message:
// every error of `transcribe_request` and `transcribe` is cleaned of the key and of any bearer
// token an endpoint echoes, and quotes at most a few hundred bytes of an answer.
// Thread rules: calls share nothing; any number may run at once on different threads.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "perception/vad/local_vad.hpp"

namespace runtime {
class PauseGate;
}
namespace runtime {
class Activities;
}

namespace speech {

inline constexpr std::string_view kRetryablePrefix = "retryable:";

// The waits of the client; tests shorten them.
struct AsrTimings {
  std::chrono::milliseconds resubmit_wait{2000};  // after a job submission failed in transport
  std::chrono::milliseconds poll_interval{3000};  // between two job status requests
  std::chrono::milliseconds retry_base{5000};     // first wait between attempts, doubled up to...
  std::chrono::milliseconds retry_cap{60000};     // ...this
};

// What speech recognition needs of the program; built from its runtime object.
struct SpeechContext {
  const runtime::PauseGate* pause = nullptr;  // required
  runtime::Activities* activities = nullptr;  // counts chunk threads; none: not counted
  AsrTimings timings;
  // Speech regions of a WAV file (start s, duration s); local_vad::speech_segments when empty.
  std::function<std::expected<perception::vad::Segments, common::Error>(const std::filesystem::path&)> speech_segments;
  // Cleans a transcription answer; answers are kept as they are when empty.
  std::function<nlohmann::json(const nlohmann::json&)> sanitize;
  // Trusted certificates for https endpoints instead of the system's (tests).
  std::optional<std::filesystem::path> ca_file;
  // How local_vad::speech_segments loads ONNX Runtime (start-up's resource folder and log).
  perception::OnnxServices onnx;
};

// One endpoint with the settings of one transcription.
struct AsrEndpoint {
  std::string base_url;  // including the version path, e.g. ".../v1"
  std::optional<std::string> api_key;
  std::string model;
  std::optional<std::string> language;
  uint64_t timeout_seconds = 0;
  uint32_t retry_count = 0;
};

// One multipart field: text, or a file streamed from disk.
struct AsrFormField {
  std::string name;
  std::string value;                          // the text, or the file name for a file
  std::optional<std::filesystem::path> file;  // streamed from here
  std::string content_type;                   // of a file
};
using AsrForm = std::vector<AsrFormField>;

// "file" (audio.wav, audio/wav), "model", "response_format" = "verbose_json", "language" when
// given, and with word timings two "timestamp_granularities[]" = "segment", "word". Fails with
// the file system's text when the WAV file cannot be opened.
std::expected<AsrForm, common::Error> asr_multipart_form(const std::string& model,
                                                         const std::optional<std::string>& language,
                                                         const std::filesystem::path& wav_path, bool word_timestamps);

// A job status document: the result (any JSON value), pending (none), or the error. What the
// error quotes of the document is cut to a few hundred bytes, after `secrets` and any bearer
// token in it were replaced by "<redacted>".
std::expected<std::optional<nlohmann::json>, common::Error> completed_asr_job_result(
    const nlohmann::json& status, std::span<const std::string> secrets = {});

// One exchange (the job form with a key, else the synchronous form).
std::expected<nlohmann::json, common::Error> transcribe_request(const SpeechContext& speech,
                                                                const AsrEndpoint& endpoint,
                                                                const std::filesystem::path& wav_path,
                                                                bool word_timestamps,
                                                                const std::string& idempotency_key);

// One chunk with its attempts.
std::expected<nlohmann::json, common::Error> transcribe(const SpeechContext& speech, const AsrEndpoint& endpoint,
                                                        const std::filesystem::path& wav_path);

// The body of a transcription answer as JSON, or `prefix` + why not: a body that is not UTF-8
// (and names no other charset) is refused before it is parsed, so no message carries its bytes;
// the parser's words about the body are cut and cleaned of `secrets` like a job's error.
std::expected<nlohmann::json, common::Error> read_asr_answer(std::string_view body, std::string_view content_type,
                                                             const std::string& prefix,
                                                             std::span<const std::string> secrets = {});

// "503 Service Unavailable"; codes without a standard phrase get only their digits.
std::string status_text(uint16_t status);

}  // namespace speech
