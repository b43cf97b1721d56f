#include "speech/transcription_client.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

#include "common/json/json_reader.hpp"
#include "common/json/json_record.hpp"
#include "common/text/redaction.hpp"
#include "common/text/text.hpp"
#include "common/text/utf8.hpp"
#include "common/crypto/uuid.hpp"
#include "runtime/async_http.hpp"
#include "runtime/task_pause.hpp"
#include "service/http_client.hpp"

namespace speech {

namespace {

using Clock = std::chrono::steady_clock;
using Exchange = std::expected<service::HttpResponse, service::HttpError>;
using Result = std::expected<nlohmann::json, common::Error>;

std::vector<std::string> secrets_of(const AsrEndpoint& endpoint) {
  if (!endpoint.api_key) return {};
  return {*endpoint.api_key};
}

// What an error quotes of an answer: cleaned of secrets first, then cut.
std::string quoted(std::string_view text, std::span<const std::string> secrets) {
  return common::text::quote_redacted(text, secrets);
}

// The error as it may be shown and logged, kind kept.
Result scrubbed(Result result, const AsrEndpoint& endpoint) {
  if (result) return result;
  const auto secrets = secrets_of(endpoint);
  return std::unexpected(
      common::Error(result.error().kind(), common::text::redact_secrets(result.error().message(), secrets)));
}

// A failure a later attempt may overcome (a transport failure, 429, 5xx, a job that did not
// end in time): the service could not answer now. Its message says so to the user.
common::Error retryable(const std::string& message) {
  return common::Error::unavailable(std::string(kRetryablePrefix) + " " + message);
}

bool is_retryable(const common::Error& e) { return e.is_unavailable(); }

// 400 and 422 refuse the request as it was sent; `transcribe` sends it again without word
// timings, which some endpoints do not take.
bool refuses_request(int64_t status) { return status == 400 || status == 422; }

// A failed answer of `status`: a refusal of the request as sent, or a failure.
common::Error answer_failure(int64_t status, std::string message) {
  if (refuses_request(status)) return common::Error::invalid_input(std::move(message));
  return common::Error::failed(std::move(message));
}

uint64_t clamp_seconds(uint64_t seconds, uint64_t low, uint64_t high) { return std::clamp(seconds, low, high); }

// The transport failure's text: the client's message and its immediate cause.
std::string transport_text(const service::HttpError& e) {
  if (e.causes.empty()) return e.message;
  return e.message + ": " + e.causes.front();
}

std::optional<std::string> bearer(const AsrEndpoint& endpoint) {
  if (!endpoint.api_key || endpoint.api_key->empty()) return std::nullopt;
  return "Bearer " + *endpoint.api_key;
}

service::HttpRequest post_form(std::string url, const AsrForm& form, const AsrEndpoint& endpoint) {
  service::HttpRequest request{.method = "POST", .url = std::move(url)};
  if (auto auth = bearer(endpoint)) request.headers.emplace_back("Authorization", *auth);
  for (const AsrFormField& field : form) {
    request.multipart.push_back(
        {.name = field.name, .value = field.value, .file = field.file, .content_type = field.content_type});
  }
  return request;
}

// One exchange through the pause gate: the outer error is the gate's (paused before,
// cancelled during), the inner one the transport's.
std::expected<Exchange, common::Error> exchange(const SpeechContext& speech, const service::HttpClient& client,
                                                const service::HttpRequest& request) {
  return speech.pause->run_async<Exchange>(
      [&](common::threads::JobContext& ctx) -> std::expected<Exchange, common::Error> {
        return client.send(ctx, request);
      });
}

std::expected<service::HttpClient, common::Error> client_for(const SpeechContext& speech, uint64_t timeout_seconds) {
  // The endpoint is reached directly: system proxy settings are ignored.
  auto client = service::build_http_client("none", timeout_seconds, {.ca_file = speech.ca_file});
  if (!client) return std::unexpected(client.error());
  return *client;
}

bool is_server_error(uint16_t status) { return status >= 500 && status <= 599; }
bool is_success(uint16_t status) { return status >= 200 && status <= 299; }

Result parse_answer(const service::HttpResponse& response, const std::string& prefix, const AsrEndpoint& endpoint) {
  return read_asr_answer(response.body, response.content_type, prefix, secrets_of(endpoint));
}

Result synchronous_form(const SpeechContext& speech, const AsrEndpoint& endpoint, const std::filesystem::path& wav,
                        bool word_timestamps) {
  auto client = client_for(speech, clamp_seconds(endpoint.timeout_seconds, 10, 7200));
  if (!client) return std::unexpected(client.error());
  auto form = asr_multipart_form(endpoint.model, endpoint.language, wav, word_timestamps);
  if (!form) return std::unexpected(form.error());
  auto sent = exchange(speech, *client, post_form(endpoint.base_url + "/audio/transcriptions", *form, endpoint));
  if (!sent) return std::unexpected(sent.error());
  if (!*sent) return std::unexpected(retryable("ASR transport failed: " + transport_text(sent->error())));
  const service::HttpResponse& response = **sent;
  if (response.status == 429 || is_server_error(response.status)) {
    return std::unexpected(retryable("ASR returned HTTP " + status_text(response.status)));
  }
  if (!is_success(response.status)) {
    return std::unexpected(
        answer_failure(response.status, "ASR transcription failed: HTTP " + status_text(response.status)));
  }
  return parse_answer(response, "Invalid ASR response: ", endpoint);
}

// The job form: submit (once more after a transport failure), then poll until it ends.
class JobTranscription {
 public:
  JobTranscription(const SpeechContext& speech, const AsrEndpoint& endpoint, const std::filesystem::path& wav,
                   bool word_timestamps, const std::string& key)
      : speech_(speech), endpoint_(endpoint), wav_(wav), words_(word_timestamps), key_(key) {}

  Result run() {
    auto client = client_for(speech_, clamp_seconds(endpoint_.timeout_seconds, 30, 300));
    if (!client) return std::unexpected(client.error());
    client_ = *client;
    auto submitted = submit();
    if (!submitted) return std::unexpected(submitted.error());
    const service::HttpResponse& response = *submitted;
    if (response.status == 404 || response.status == 405) return synchronous_form(speech_, endpoint_, wav_, words_);
    if (response.status == 429 || is_server_error(response.status)) {
      return std::unexpected(retryable("ASR job submission returned HTTP " + status_text(response.status)));
    }
    if (!is_success(response.status)) {
      return std::unexpected(
          answer_failure(response.status, "ASR job submission failed: HTTP " + status_text(response.status)));
    }
    auto answer = parse_answer(response, "Invalid ASR job response: ", endpoint_);
    if (!answer) return std::unexpected(answer.error());
    auto outcome = completed_asr_job_result(*answer, secrets_of(endpoint_));
    if (!outcome) return std::unexpected(outcome.error());
    if (*outcome) return std::move(**outcome);
    auto id = answer->find("id");
    if (id == answer->end() || !id->is_string() || id->get_ref<const std::string&>().empty()) {
      return std::unexpected(common::Error::failed("Invalid ASR job response: id is missing"));
    }
    return poll(id->get<std::string>());
  }

 private:
  std::string jobs_url() const { return endpoint_.base_url + "/audio/transcriptions/jobs"; }

  // One submission: the outer error is the form's or the gate's, the inner one the transport's.
  std::expected<Exchange, common::Error> submit_once() {
    auto form = asr_multipart_form(endpoint_.model, endpoint_.language, wav_, words_);
    if (!form) return std::unexpected(form.error());
    service::HttpRequest request = post_form(jobs_url(), *form, endpoint_);
    request.headers.emplace_back("X-Idempotency-Key", key_);
    return exchange(speech_, *client_, request);
  }

  // Submits, and once more with the same key after a transport failure.
  std::expected<service::HttpResponse, common::Error> submit() {
    auto sent = submit_once();
    if (!sent) return std::unexpected(sent.error());
    if (*sent) return std::move(**sent);
    if (speech_.pause->is_work_paused()) return std::unexpected(common::Error::cancelled());
    if (auto waited = speech_.pause->wait(speech_.timings.resubmit_wait); !waited)
      return std::unexpected(waited.error());
    sent = submit_once();
    if (!sent) return std::unexpected(sent.error());
    if (*sent) return std::move(**sent);
    if (speech_.pause->is_work_paused()) return std::unexpected(common::Error::cancelled());
    return std::unexpected(retryable("ASR job submission failed: " + transport_text(sent->error())));
  }

  Result poll(const std::string& id) {
    // The id comes from the service: encoded, so it stays one path segment.
    service::HttpRequest request{.method = "GET", .url = jobs_url() + "/" + common::text::percent_encode_segment(id)};
    if (auto auth = bearer(endpoint_)) request.headers.emplace_back("Authorization", *auth);
    request.headers.emplace_back("Cache-Control", "no-store");
    const auto deadline = Clock::now() + std::chrono::seconds(clamp_seconds(endpoint_.timeout_seconds, 10, 7200));
    std::optional<std::string> last_poll_error;
    while (Clock::now() < deadline) {
      if (auto waited = speech_.pause->wait(speech_.timings.poll_interval); !waited)
        return std::unexpected(waited.error());
      auto sent = exchange(speech_, *client_, request);
      if (!sent) return std::unexpected(sent.error());
      if (!*sent) {
        if (speech_.pause->is_work_paused()) return std::unexpected(common::Error::cancelled());
        last_poll_error = transport_text(sent->error());
        continue;
      }
      const service::HttpResponse& response = **sent;
      if (is_success(response.status)) {
        auto answer = parse_answer(response, "Invalid ASR job status response: ", endpoint_);
        if (!answer) return std::unexpected(answer.error());
        auto outcome = completed_asr_job_result(*answer, secrets_of(endpoint_));
        if (!outcome) return std::unexpected(outcome.error());
        if (*outcome) return std::move(**outcome);
        last_poll_error.reset();
      } else if (is_server_error(response.status)) {
        last_poll_error = "HTTP " + status_text(response.status);
      } else {
        return std::unexpected(
            answer_failure(response.status, "ASR job status request failed with HTTP " + status_text(response.status)));
      }
    }
    std::string message = "ASR job " + quoted(id, secrets_of(endpoint_)) + " did not complete within " +
                          std::to_string(endpoint_.timeout_seconds) + "s";
    if (last_poll_error) message += "; last poll error: " + *last_poll_error;
    return std::unexpected(retryable(message));
  }

  const SpeechContext& speech_;
  const AsrEndpoint& endpoint_;
  const std::filesystem::path& wav_;
  const bool words_;
  const std::string& key_;
  std::optional<service::HttpClient> client_;
};

std::chrono::milliseconds retry_wait(const AsrTimings& timings, uint64_t attempt) {
  auto wait = timings.retry_base * (int64_t{1} << std::min<uint64_t>(attempt, 4));
  return std::min(wait, timings.retry_cap);
}

}  // namespace

Result read_asr_answer(std::string_view body, std::string_view content_type, const std::string& prefix,
                       std::span<const std::string> secrets) {
  const std::string type = common::text::to_lower_ascii(content_type);
  bool other_charset = type.find("charset=") != std::string::npos && type.find("charset=utf-8") == std::string::npos &&
                       type.find("charset=\"utf-8\"") == std::string::npos;
  std::string text(body);
  if (other_charset) {
    text = service::HttpResponse{.content_type = std::string(content_type), .body = std::string(body)}.text();
  } else if (!common::text::is_valid_utf8(text)) {
    return std::unexpected(common::Error::failed(prefix + "the answer is not valid UTF-8 text"));
  }
  auto parsed = common::json::parse(text);
  if (!parsed) return std::unexpected(common::Error::failed(prefix + quoted(parsed.error().message(), secrets)));
  return std::move(*parsed);
}

std::string status_text(uint16_t status) {
  const std::string_view reason = runtime::reason_phrase(status);
  return reason.empty() ? std::to_string(status) : std::to_string(status) + " " + std::string(reason);
}

std::expected<AsrForm, common::Error> asr_multipart_form(const std::string& model,
                                                         const std::optional<std::string>& language,
                                                         const std::filesystem::path& wav_path, bool word_timestamps) {
  // The file is streamed while the body is sent; it is opened here so that a missing or
  // unreadable file fails before any request.
  std::ifstream probe(wav_path, std::ios::binary);
  if (!probe) return std::unexpected(common::Error::failed(wav_path.string() + ": " + std::strerror(errno)));
  AsrForm form;
  form.push_back({.name = "file", .value = "audio.wav", .file = wav_path, .content_type = "audio/wav"});
  form.push_back({.name = "model", .value = model});
  form.push_back({.name = "response_format", .value = "verbose_json"});
  if (language) form.push_back({.name = "language", .value = *language});
  if (word_timestamps) {
    form.push_back({.name = "timestamp_granularities[]", .value = "segment"});
    form.push_back({.name = "timestamp_granularities[]", .value = "word"});
  }
  return form;
}

std::expected<std::optional<nlohmann::json>, common::Error> completed_asr_job_result(
    const nlohmann::json& status, std::span<const std::string> secrets) {
  auto value = status.is_object() ? status.find("status") : status.end();
  if (!status.is_object() || value == status.end() || !value->is_string()) {
    return std::unexpected(common::Error::failed("Invalid ASR job response: status is missing"));
  }
  const std::string& state = value->get_ref<const std::string&>();
  if (state == "queued" || state == "running") return std::nullopt;
  if (state == "succeeded") {
    auto result = status.find("result");
    if (result == status.end())
      return std::unexpected(common::Error::failed("Invalid ASR job response: result is missing"));
    return std::optional<nlohmann::json>(*result);
  }
  if (state == "failed") {
    auto found = status.find("error");
    nlohmann::json error = found != status.end() ? *found : nlohmann::json{{"message", "unknown ASR job failure"}};
    int64_t status_code = 0;  // none given
    if (error.is_object()) {
      auto code = error.find("status_code");
      if (code != error.end() && code->is_number_integer() && *code >= 0) status_code = code->get<int64_t>();
    }
    std::string text = quoted(error.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), secrets);
    if (status_code == 429 || status_code >= 500) return std::unexpected(retryable("ASR job failed: " + text));
    return std::unexpected(answer_failure(status_code, "ASR job failed: " + text));
  }
  return std::unexpected(common::Error::failed("Invalid ASR job status: " + quoted(state, secrets)));
}

Result transcribe_request(const SpeechContext& speech, const AsrEndpoint& endpoint,
                          const std::filesystem::path& wav_path, bool word_timestamps,
                          const std::string& idempotency_key) {
  if (bearer(endpoint))
    return scrubbed(JobTranscription(speech, endpoint, wav_path, word_timestamps, idempotency_key).run(), endpoint);
  return scrubbed(synchronous_form(speech, endpoint, wav_path, word_timestamps), endpoint);
}

Result transcribe(const SpeechContext& speech, const AsrEndpoint& endpoint, const std::filesystem::path& wav_path) {
  const uint64_t attempts = uint64_t{endpoint.retry_count} + 1;
  std::string last_error;
  for (uint64_t n = 0; n < attempts; ++n) {
    if (speech.pause->is_work_paused()) {
      return std::unexpected(common::Error::paused(std::string(runtime::kProcessingPaused)));
    }
    const std::string key = "kestrova-asr-" + common::crypto::uuid_v4() + "-" + std::to_string(n);
    Result outcome = transcribe_request(speech, endpoint, wav_path, true, key + "-words");
    if (!outcome && outcome.error().is_invalid_input())
      outcome = transcribe_request(speech, endpoint, wav_path, false, key + "-segments");
    if (outcome) return outcome;
    if (!is_retryable(outcome.error()) || outcome.error().message().size() < 10) return outcome;
    last_error = outcome.error().message();
    if (n < endpoint.retry_count) {
      if (auto waited = speech.pause->wait(retry_wait(speech.timings, n)); !waited) {
        return std::unexpected(waited.error());
      }
    }
  }
  return scrubbed(std::unexpected(common::Error::failed("ASR transcription failed after " + std::to_string(attempts) +
                                                        " attempts: " + last_error)),
                  endpoint);
}

}  // namespace speech
