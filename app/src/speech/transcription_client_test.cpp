// The transcription client against a loopback speech stand-in: the form it sends, which
// form it picks, its retries and how it reads (or refuses) the answers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "runtime/runtime.hpp"
#include "speech/transcription_client.hpp"
#include "testing/graph_fixture.hpp"
#include "testing/service_stand_in.hpp"
#include "testing/speech_stand_in.hpp"

namespace {

using speech::AsrEndpoint;
using testing_support::SpeechReply;
using testing_support::SpeechRequest;
using testing_support::SpeechStandIn;

// Sent as the bearer token and then searched for in error messages, so the text must be one that
// ordinary error wording would not contain by chance.
constexpr const char* kSpeechKey = "sk-secret-key-0123";

struct ClientFixture : ::testing::Test {
  runtime::Runtime rt;
  testing_support::graph_fixture::TempDir dir;
  std::filesystem::path wav = dir.path / "speech-000.wav";
  speech::SpeechContext speech;
  SpeechStandIn server;

  void SetUp() override {
    testing_support::graph_fixture::write_file(wav, testing_support::tagged_wav(1.0, {{0.0, 1.0}}));
    speech.pause = &rt.pause;
    // With the default waits a single retry would hold a test up for 5 s. Tests may still change
    // `speech.timings` afterwards, because the context is read at each call.
    speech.timings = testing_support::fast_speech_timings();
  }
  // Without a key the client takes the synchronous form, with one it tries the job form first.
  // `retries` counts the attempts after the first: 0 means one attempt, 2 means up to three.
  AsrEndpoint endpoint(std::optional<std::string> key = std::nullopt, uint32_t retries = 0) const {
    return {.base_url = server.base_url(),
            .api_key = std::move(key),
            .model = "whisper-1",
            .language = "en",
            .timeout_seconds = 30,
            .retry_count = retries};
  }
  std::expected<nlohmann::json, common::Error> transcribe(const AsrEndpoint& e) {
    return speech::transcribe(speech, e, wav);
  }
};

TEST_F(ClientFixture, SendsTheFieldsInOrderWithTheFileStreamedAndNoAuthorizationWithoutAKey) {
  // An empty key must count as no key: both rounds have to end at the synchronous path with no
  // Authorization header.
  for (std::optional<std::string> key : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto answer = transcribe(endpoint(key));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["text"], "chunk 100");
  }
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const SpeechRequest& r : requests) {
    EXPECT_EQ(r.path, "/v1/audio/transcriptions");
    // The order is part of the check, since `fields[0]`, `fields[4]` and `fields[5]` below are
    // read by position. The granularity name appears twice because each value is a field of its
    // own.
    EXPECT_EQ(r.field_names(), (std::vector<std::string>{"file", "model", "response_format", "language",
                                                         "timestamp_granularities[]", "timestamp_granularities[]"}));
    EXPECT_EQ(r.fields[0].filename, "audio.wav");
    EXPECT_EQ(r.fields[0].content_type, "audio/wav");
    EXPECT_EQ(r.fields[0].content, testing_support::graph_fixture::read_file(wav));
    EXPECT_EQ(r.field("model"), "whisper-1");
    EXPECT_EQ(r.field("response_format"), "verbose_json");
    EXPECT_EQ(r.fields[4].content, "segment");
    EXPECT_EQ(r.fields[5].content, "word");
    EXPECT_EQ(r.header("Authorization"), std::nullopt);
    // The idempotency key belongs to job submissions; the synchronous form is sent without one.
    EXPECT_EQ(r.header("X-Idempotency-Key"), std::nullopt);
  }
}

TEST_F(ClientFixture, A400Or422IsRetriedOnceAtOnceWithoutWordTimings) {
  for (int status : {400, 422}) {
    SpeechStandIn picky;
    picky.on_transcription([status](const SpeechRequest& r) {
      // Refuses for as long as word timings are asked for, so success is possible only if the
      // second request really dropped both granularity fields.
      if (r.field("timestamp_granularities[]").empty()) return SpeechReply{.body = R"({"text":"segments only"})"};
      return SpeechReply{.status = status, .body = "words unsupported"};
    });
    AsrEndpoint e = endpoint();
    e.base_url = picky.base_url();
    // With no language set, the field must be left out altogether rather than sent empty; the
    // three names expected below depend on this.
    e.language.reset();
    auto answer = transcribe(e);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["text"], "segments only");
    auto requests = picky.requests();
    // Two requests although `retry_count` is 0: sending again without word timings does not use up
    // a retry.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].field_names(), (std::vector<std::string>{"file", "model", "response_format"}));
  }
}

TEST_F(ClientFixture, AJobFailedWith422IsSubmittedAgainWithoutWordTimings) {
  // The refusal sits in the job document's `status_code`, not in the reply's HTTP status. It must
  // lead to the same second try as a plain HTTP 422.
  server.on_job_submit([](const SpeechRequest& r) {
    if (!r.field("timestamp_granularities[]").empty())
      return SpeechReply{.body = R"({"status":"failed","error":{"status_code":422}})"};
    return SpeechReply{.body = R"({"status":"succeeded","result":{"text":"segments"}})"};
  });
  auto answer = transcribe(endpoint(kSpeechKey));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["text"], "segments");
  // Both documents are final at submission, so the two requests are two submissions with no status
  // poll between them.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(ClientFixture, ARefusalAndARetryableFailureAreToldApartByKindNotByDigitsInTheMessage) {
  SpeechStandIn picky;
  picky.on_transcription([](const SpeechRequest&) { return SpeechReply{.status = 422, .body = "no"}; });
  AsrEndpoint e = endpoint();
  e.base_url = picky.base_url();
  // Calls the single exchange directly, because `transcribe` would react to the refusal by sending
  // again without word timings and hide the kind tested here. The endpoint has no API key, so this
  // is the synchronous form; "key" is just the idempotency argument.
  auto refused = speech::transcribe_request(speech, e, wav, true, "key");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_invalid_input()) << refused.error();

  SpeechStandIn busy;
  busy.on_transcription([](const SpeechRequest&) { return SpeechReply{.status = 503, .body = "later"}; });
  e.base_url = busy.base_url();
  auto later = speech::transcribe_request(speech, e, wav, true, "key");
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().is_unavailable()) << later.error();
  EXPECT_TRUE(later.error().message().starts_with(speech::kRetryablePrefix)) << later.error();

  // An unreadable answer that quotes "400" is a failure: neither sent again without word
  // timings nor retried.
  SpeechStandIn garbled;
  // The raw string ends at the first `)"`, so the body is `{"text": "chunk 400`, cut off inside
  // the JSON string. The parse error quotes it, which puts the digits 400 into the message without
  // any 400 status.
  garbled.on_transcription([](const SpeechRequest&) { return SpeechReply{.body = R"({"text": "chunk 400)"}; });
  e.base_url = garbled.base_url();
  // Leaves room for three attempts, so the single request counted below shows that the client
  // chose not to repeat, not that it ran out of retries.
  e.retry_count = 2;
  auto answer = transcribe(e);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().is_failed()) << answer.error();
  EXPECT_NE(answer.error().message().find("400"), std::string::npos) << answer.error();
  EXPECT_EQ(garbled.requests().size(), 1u);
}

TEST_F(ClientFixture, JobFormWithAKeyFallsBackToTheSynchronousFormOn404) {
  auto answer = transcribe(endpoint(kSpeechKey));
  ASSERT_TRUE(answer) << answer.error();
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/v1/audio/transcriptions/jobs");
  EXPECT_EQ(requests[0].header("Authorization"), std::string("Bearer ") + kSpeechKey);
  // A missing header becomes an empty string, which fails the checks below with a readable
  // message.
  const std::string key = requests[0].header("X-Idempotency-Key").value_or("");
  EXPECT_TRUE(key.starts_with("kestrova-asr-") && key.ends_with("-0-words")) << key;
  // The 36 characters between prefix and suffix are checked by length alone.
  EXPECT_EQ(key.size(), std::string("kestrova-asr-").size() + 36 + std::string("-0-words").size());
  EXPECT_EQ(requests[1].path, "/v1/audio/transcriptions");
  EXPECT_EQ(requests[1].header("Authorization"), std::string("Bearer ") + kSpeechKey);
  // The fallback keeps the Authorization header but drops the idempotency key.
  EXPECT_EQ(requests[1].header("X-Idempotency-Key"), std::nullopt);
}

TEST_F(ClientFixture, AJobRefusedWithWordTimingsIsSubmittedAgainUnderTheSegmentsKey) {
  // Here the submission itself is refused with HTTP 400. Unlike a 404 this does not mean the job
  // form is absent, so the client must stay with jobs and not fall back.
  server.on_job_submit([](const SpeechRequest& r) {
    if (!r.field("timestamp_granularities[]").empty()) return SpeechReply{.status = 400, .body = "no words"};
    return SpeechReply{.body = R"({"status":"succeeded","result":{"text":"segments"}})"};
  });
  auto answer = transcribe(endpoint(kSpeechKey));
  ASSERT_TRUE(answer) << answer.error();
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string words = requests[0].header("X-Idempotency-Key").value_or("");
  const std::string segments = requests[1].header("X-Idempotency-Key").value_or("");
  // Must stop the test on failure: a key shorter than five characters would make `size() - 5`
  // below wrap around.
  ASSERT_TRUE(words.ends_with("-0-words")) << words;
  // Cutting the last five characters turns "...-0-words" into "...-0-", and "segments" is added.
  // The rest of the key stays the same, but the two different forms do not share one key, so an
  // endpoint that remembers keys cannot answer the second with the refused first.
  EXPECT_EQ(segments, words.substr(0, words.size() - 5) + "segments");
}

TEST_F(ClientFixture, JobsArePolledWithTheEncodedIdUntilTheySucceed) {
  // The id holds "/" and "?", which unencoded would add a path segment and begin a query string.
  // The client must send it as `job%2F1%3Fx`.
  server.on_job_submit(
      [](const SpeechRequest&) { return SpeechReply{.body = R"({"id":"job/1?x","status":"queued"})"}; });
  std::atomic<int> polls{0};
  server.on_job_status([&](const SpeechRequest&) {
    // The first poll sees 0 and gets a 503, the second sees 1 and gets "running", and later ones
    // get the result. A 503 while polling must therefore not end the job or cause a new
    // submission.
    switch (polls++) {
      case 0: return SpeechReply{.status = 503, .body = "busy"};
      case 1: return SpeechReply{.body = R"({"status":"running"})"};
      default: return SpeechReply{.body = R"({"status":"succeeded","result":{"text":"done"}})"};
    }
  });
  auto answer = transcribe(endpoint(kSpeechKey));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, (nlohmann::json{{"text", "done"}}));
  auto requests = server.requests();
  // One submission plus three polls; a second submission after the 503 would raise the count.
  ASSERT_EQ(requests.size(), 4u);
  for (size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].method, "GET");
    EXPECT_EQ(requests[i].target, "/v1/audio/transcriptions/jobs/job%2F1%3Fx");
    EXPECT_EQ(requests[i].header("Cache-Control"), "no-store");
    EXPECT_EQ(requests[i].header("Authorization"), std::string("Bearer ") + kSpeechKey);
  }
}

TEST_F(ClientFixture, AJobFinishedAtSubmissionIsNotPolled) {
  // The document has no id, so the client must look for a final status before it needs an id to
  // poll with.
  server.on_job_submit(
      [](const SpeechRequest&) { return SpeechReply{.body = R"({"status":"succeeded","result":{"text":"quick"}})"}; });
  auto answer = transcribe(endpoint(kSpeechKey));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["text"], "quick");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(ClientFixture, RetryableFailuresAreRetriedAndCountedInTheFinalMessage) {
  std::atomic<int> calls{0};
  server.on_transcription([&](const SpeechRequest& r) {
    // Calls 0 and 1 fail and call 2 is answered, so `retry_count` 2 is just enough: three attempts
    // in all.
    if (calls++ < 2) return SpeechReply{.status = 503, .body = "later"};
    return SpeechReply{.body = SpeechStandIn::default_answer(r.tag())};
  });
  auto answer = transcribe(endpoint(std::nullopt, 2));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(calls.load(), 3);

  SpeechStandIn busy;
  busy.on_transcription([](const SpeechRequest&) { return SpeechReply{.status = 429, .body = "slow down"}; });
  AsrEndpoint e = endpoint(std::nullopt, 0);
  e.base_url = busy.base_url();
  auto once = transcribe(e);
  ASSERT_FALSE(once);
  // The count includes the first attempt, hence 1 with no retries. The inner error keeps its
  // "retryable:" prefix behind the summary, and the body "slow down" is not quoted.
  EXPECT_EQ(once.error().message(),
            "ASR transcription failed after 1 attempts: retryable: ASR returned HTTP 429 Too Many Requests");

  e.base_url = "http://127.0.0.1:" + std::to_string(testing_support::dead_port()) + "/v1";
  e.retry_count = 1;
  auto unreachable = transcribe(e);
  ASSERT_FALSE(unreachable);
  // Compared by its start, because what follows is the transport's own wording.
  EXPECT_TRUE(unreachable.error().message().starts_with(
      "ASR transcription failed after 2 attempts: retryable: ASR transport failed: "))
      << unreachable.error().message();
}

TEST_F(ClientFixture, AJobThatNeverEndsIsAbandonedAtItsDeadlineWithTheLastPollError) {
  // The deadline is at least 10 s whatever the time-out; polls 0.5 s apart keep this short.
  speech.timings.poll_interval = std::chrono::milliseconds(500);
  server.on_job_submit([](const SpeechRequest&) { return SpeechReply{.body = R"({"id":"job-1","status":"queued"})"}; });
  // A failing poll does not end the job, so the client keeps asking until the deadline and
  // remembers the latest poll error for its message.
  server.on_job_status([](const SpeechRequest&) { return SpeechReply{.status = 503, .body = "busy"}; });
  AsrEndpoint e = endpoint(kSpeechKey);
  e.timeout_seconds = 1;
  auto answer = transcribe(e);
  ASSERT_FALSE(answer);
  // The message names the configured time-out of 1 s, not the longer deadline that was in force.
  EXPECT_EQ(answer.error().message(),
            "ASR transcription failed after 1 attempts: retryable: ASR job job-1 did not complete within 1s; last poll "
            "error: HTTP 503 Service Unavailable");
}

TEST_F(ClientFixture, AJobSubmissionThatCannotConnectIsTriedTwice) {
  AsrEndpoint e = endpoint(kSpeechKey);
  e.base_url = "http://127.0.0.1:" + std::to_string(testing_support::dead_port()) + "/v1";
  auto answer = transcribe(e);
  ASSERT_FALSE(answer);
  // A resubmission after `resubmit_wait` takes place inside one attempt, so the count stays at 1.
  // The wording also shows that a failed connection, unlike a 404, does not lead to the
  // synchronous form.
  EXPECT_TRUE(answer.error().message().starts_with(
      "ASR transcription failed after 1 attempts: retryable: ASR job submission failed: "))
      << answer.error().message();
  EXPECT_EQ(answer.error().message().find(kSpeechKey), std::string::npos);
}

TEST_F(ClientFixture, BadAnswersGiveClearErrorsWithoutTheKey) {
  struct Case {
    std::string name;
    SpeechReply reply;
    std::string message_start;
  };
  // The first body is `{"text": "cut off`, as its raw string ends at the first `)"`. In the
  // second, byte E9 opens a three-byte UTF-8 sequence but a quote follows, so the text is invalid
  // and is refused before parsing. 403 is neither retryable nor a reason to drop word timings, so
  // its message has no attempt count.
  const Case cases[] = {
      {"malformed JSON", {.body = R"({"text": "cut off)"}, "Invalid ASR response: [json.exception.parse_error"},
      {"not UTF-8", {.body = "{\"text\": \"caf\xE9\"}"}, "Invalid ASR response: the answer is not valid UTF-8 text"},
      {"forbidden", {.status = 403, .body = "no"}, "ASR transcription failed: HTTP 403 Forbidden"},
  };
  for (const Case& c : cases) {
    SpeechStandIn bad;
    bad.on_transcription([&](const SpeechRequest&) { return c.reply; });
    AsrEndpoint e = endpoint();
    e.base_url = bad.base_url();
    auto answer = transcribe(e);
    ASSERT_FALSE(answer) << c.name;
    EXPECT_TRUE(answer.error().message().starts_with(c.message_start)) << c.name << ": " << answer.error().message();
  }
  // With a key, through the job form and its fallback: the key stays in the header.
  server.on_transcription([](const SpeechRequest&) { return SpeechReply{.status = 401, .body = "bad key"}; });
  auto refused = transcribe(endpoint(kSpeechKey));
  ASSERT_FALSE(refused);
  // The exact match also shows that the endpoint's body, "bad key", is not quoted.
  EXPECT_EQ(refused.error().message(), "ASR transcription failed: HTTP 401 Unauthorized");
  EXPECT_EQ(refused.error().message().find(kSpeechKey), std::string::npos);
}

TEST_F(ClientFixture, AnEndpointThatEchoesTheKeyNeverPutsItInAnError) {
  // Endpoints that quote the request back: a failed job, a status that is no status, an
  // unparsable answer, each with the key, a bearer token and a long tail.
  const std::string echo =
      std::string("Invalid API key: Bearer ") + kSpeechKey + " key=" + kSpeechKey + " " + std::string(5000, 'x');
  const nlohmann::json failed_job = {{"status", "failed"}, {"error", {{"message", echo}}}};
  const nlohmann::json odd_status = {{"status", echo}};
  struct Case {
    std::string name;
    SpeechReply submit;
    std::string message_start;
  };
  // Each reply takes a different route into an error message: the error object written out as
  // JSON, the status text as it stands, and the parser's words about the body.
  const Case cases[] = {
      {"a failed job", {.body = failed_job.dump()}, "ASR job failed: {\"message\":\"Invalid API key: Bearer <redacted>"},
      {"an odd status", {.body = odd_status.dump()}, "Invalid ASR job status: Invalid API key: Bearer <redacted>"},
      {"not JSON", {.body = "{" + echo}, "Invalid ASR job response: [json.exception.parse_error"},
  };
  for (const Case& c : cases) {
    SpeechStandIn echoing;
    echoing.on_job_submit([&](const SpeechRequest&) { return c.submit; });
    AsrEndpoint e = endpoint(kSpeechKey);
    e.base_url = echoing.base_url();
    auto answer = transcribe(e);
    ASSERT_FALSE(answer) << c.name;
    const std::string& message = answer.error().message();
    EXPECT_TRUE(message.starts_with(c.message_start)) << c.name << ": " << message;
    EXPECT_EQ(message.find(kSpeechKey), std::string::npos) << c.name << ": " << message;
    // The limit covers the whole message, the client's own words included, against an echo of more
    // than 5000 characters.
    EXPECT_LE(message.size(), 400u) << c.name << ": the answer is quoted in part only";
  }
}

TEST_F(ClientFixture, APausedTaskSendsNothing) {
  // Set before the call, so the gate refuses the attempt at its start. The error keeps its paused
  // kind and plain text, without the "ASR transcription failed" summary.
  rt.pause.phase.store(runtime::kPaused);
  auto answer = transcribe(endpoint());
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().is_paused());
  EXPECT_EQ(answer.error().message(), runtime::kProcessingPaused);
  EXPECT_TRUE(server.requests().empty());
}

TEST(AsrJobStatus, StatusDocumentsAreClassified) {
  // A row with neither a result nor an error means the job is still pending.
  struct Case {
    std::string document;
    std::optional<std::string> result;  // compact JSON of the result
    std::string error;                  // else the message; empty: pending
  };
  // A result of null is still a result, while an absent one is an error. Status words are
  // case-sensitive, and a status that is not a string counts as missing. The row with "b" is
  // quoted with its keys in the other order because `nlohmann::json` keeps object keys sorted.
  const Case cases[] = {
      {R"({"status":"queued"})", std::nullopt, ""},
      {R"({"status":"running"})", std::nullopt, ""},
      {R"({"status":"succeeded","result":null})", "null", ""},
      {R"({"status":"succeeded","result":{"text":"a"}})", R"({"text":"a"})", ""},
      {R"({"status":"succeeded"})", std::nullopt, "Invalid ASR job response: result is missing"},
      {R"({"id":"1"})", std::nullopt, "Invalid ASR job response: status is missing"},
      {R"({"status":3})", std::nullopt, "Invalid ASR job response: status is missing"},
      {R"({"status":"Queued"})", std::nullopt, "Invalid ASR job status: Queued"},
      {R"({"status":"failed"})", std::nullopt, R"(ASR job failed: {"message":"unknown ASR job failure"})"},
      {R"({"status":"failed","error":{"status_code":429}})", std::nullopt,
       R"(retryable: ASR job failed: {"status_code":429})"},
      {R"({"status":"failed","error":{"status_code":503,"b":1}})", std::nullopt,
       R"(retryable: ASR job failed: {"b":1,"status_code":503})"},
      {R"({"status":"failed","error":{"status_code":404}})", std::nullopt, R"(ASR job failed: {"status_code":404})"},
      {R"({"status":"failed","error":"model crashed"})", std::nullopt, R"(ASR job failed: "model crashed")"},
  };
  for (const Case& c : cases) {
    auto outcome = speech::completed_asr_job_result(nlohmann::json::parse(c.document));
    if (!c.error.empty()) {
      ASSERT_FALSE(outcome) << c.document;
      EXPECT_EQ(outcome.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(outcome) << c.document << ": " << outcome.error();
    if (!c.result) {
      // Two layers are unwrapped: the call succeeded, but the optional inside is empty, which is
      // how a pending job differs from one whose result is JSON null.
      EXPECT_FALSE(*outcome) << c.document;
    } else {
      ASSERT_TRUE(*outcome) << c.document;
      EXPECT_EQ((*outcome)->dump(), *c.result);
    }
  }
}

TEST(AsrJobStatus, AFailedJobHasTheKindItsStatusCodeCalls) {
  struct Case {
    std::string document;
    common::ErrorKind kind;
  };
  // The kind follows the numeric `status_code`: 429 and 5xx can be retried, 400 and 422 call for a
  // request without word timings, and others such as 404 are final. In the last row the codes are
  // mere text in a string, so they must not count.
  const Case cases[] = {
      {R"({"status":"failed","error":{"status_code":429}})", common::ErrorKind::kUnavailable},
      {R"({"status":"failed","error":{"status_code":500}})", common::ErrorKind::kUnavailable},
      {R"({"status":"failed","error":{"status_code":400}})", common::ErrorKind::kInvalidInput},
      {R"({"status":"failed","error":{"status_code":422}})", common::ErrorKind::kInvalidInput},
      {R"({"status":"failed","error":{"status_code":404}})", common::ErrorKind::kFailed},
      {R"({"status":"failed","error":"HTTP 400, 422 or 503"})", common::ErrorKind::kFailed},
  };
  for (const Case& c : cases) {
    auto outcome = speech::completed_asr_job_result(nlohmann::json::parse(c.document));
    ASSERT_FALSE(outcome) << c.document;
    EXPECT_EQ(outcome.error().kind(), c.kind) << c.document << ": " << outcome.error();
  }
}

TEST(AsrMultipartForm, AMissingFileFailsBeforeAnyRequest) {
  // The file is opened while the form is built, so an unreadable path shows up here, with the file
  // system's own text, and no server is needed.
  auto form = speech::asr_multipart_form("m", std::nullopt, "/nonexistent/audio.wav", false);
  ASSERT_FALSE(form);
  EXPECT_NE(form.error().message().find("No such file or directory"), std::string::npos) << form.error();
}

}  // namespace
