#pragma once
// Test support: a loopback stand-in for an OpenAI-compatible speech-transcription endpoint.
// It binds an ephemeral port and serves, under "/v1", the synchronous form
// (POST /audio/transcriptions), the job form (POST /audio/transcriptions/jobs) and job status
// (GET /audio/transcriptions/jobs/<id>). Every request is logged with its headers and its
// multipart fields in the order they arrived; each route answers through a script.
//
//   testing_support::SpeechStandIn speech;
//   speech.on_transcription([](const auto& request) { return SpeechReply{.body = R"({"text":"hi"})"}; });
//   ... transcribe against speech.base_url() ...
//   EXPECT_EQ(speech.requests().at(0).field_names(), (std::vector<std::string>{"file", "model", ...}));
//
// By default transcriptions answer {"text": "chunk <tag>", "segments": [...]} where the tag is
// the first sample of the uploaded WAV (tests give each speech region its own sample value),
// and the job routes answer 404.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "speech/transcription_client.hpp"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace testing_support {

struct SpeechField {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string content;
};

struct SpeechRequest {
  std::string method;
  std::string path;    // decoded
  std::string target;  // as sent, before decoding
  std::multimap<std::string, std::string> headers;
  std::vector<SpeechField> fields;

  // The first value of a header (names compared without case); none when absent.
  std::optional<std::string> header(const std::string& name) const;
  std::vector<std::string> field_names() const;
  // The content of the first field of that name, empty when there is none.
  std::string field(const std::string& name) const;
  // The first 16-bit sample of the uploaded WAV ("file"), -1 without one.
  int tag() const;
};

struct SpeechReply {
  int status = 200;
  std::string body = "{}";
  std::string content_type = "application/json";
};

class SpeechStandIn {
 public:
  using Script = std::function<SpeechReply(const SpeechRequest&)>;

  SpeechStandIn();
  ~SpeechStandIn();
  SpeechStandIn(const SpeechStandIn&) = delete;
  SpeechStandIn& operator=(const SpeechStandIn&) = delete;

  // Set scripts before the first request.
  void on_transcription(Script script) { set(transcription_, std::move(script)); }
  void on_job_submit(Script script) { set(submit_, std::move(script)); }
  void on_job_status(Script script) { set(status_, std::move(script)); }
  // Every transcription request (either form's submission) is held this long before it is
  // answered, so that concurrent requests overlap.
  void hold_requests(std::chrono::milliseconds hold) { hold_ = hold; }

  // "http://127.0.0.1:<port>/v1".
  std::string base_url() const;
  std::vector<SpeechRequest> requests() const;
  // The most transcription requests (synchronous or submissions) handled at the same time.
  size_t max_in_flight() const;
  // The transcription requests in the order they started and ended: (true start / false end, tag).
  std::vector<std::pair<bool, int>> events() const;

  // The default answer for a chunk tagged `tag`.
  static std::string default_answer(int tag);

 private:
  void set(Script& slot, Script script);
  SpeechReply serve(const SpeechRequest& request, const Script& script, bool counted);

  std::unique_ptr<httplib::Server> server_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::chrono::milliseconds hold_{0};
  mutable std::mutex mutex_;
  Script transcription_, submit_, status_;
  std::vector<SpeechRequest> log_;
  size_t in_flight_ = 0;
  size_t max_in_flight_ = 0;
  std::vector<std::pair<bool, int>> events_;
};

// Waits of the speech client short enough for tests (1 ms instead of seconds).
inline speech::AsrTimings fast_speech_timings() {
  return {.resubmit_wait = std::chrono::milliseconds(1),
          .poll_interval = std::chrono::milliseconds(1),
          .retry_base = std::chrono::milliseconds(1),
          .retry_cap = std::chrono::milliseconds(4)};
}

// A 16 kHz mono 16-bit WAV file of `seconds` of silence in which region i (start s, duration
// s) holds the constant sample (i + 1) * 100, so the stand-in can tell the chunks apart.
std::string tagged_wav(double seconds, const std::vector<std::pair<double, double>>& regions);
// The tag the stand-in sees for chunk `index` of tagged_wav.
inline int chunk_tag(size_t index) { return static_cast<int>(index + 1) * 100; }

}  // namespace testing_support
