#pragma once
// Test support: a loopback stand-in of an OpenAI-compatible endpoint. It serves
// POST /v1/chat/completions on 127.0.0.1 (an ephemeral port) with a scripted reply and logs
// every request it receives (method, path, headers, body) before it answers, so a test sees
// a request once its call has returned.
//
// The reply to a request is, in this order: the first queued reply (each used once), else the
// first answer rule whose matcher accepts the request body (recorded or synthesised answers
// chosen by node, prompt or content), else the standing reply of reply_with.
//
//   server.queue({.status = 429, .body = "slow down"});
//   server.queue(OpenAiStandIn::context_overflow());
//   server.queue({.body = OpenAiStandIn::completion("Sure! {\"events\": []} Hope it helps.")});
//   server.answer_when([](const nlohmann::json& body) { return body.dump().contains("verify"); },
//                      {.body = OpenAiStandIn::completion(R"({"verified": true})")});
//
//   testing_support::OpenAiStandIn server;
//   server.reply_with({.status = 429, .body = "slow down"});
//   provider_config.base_url = server.base_url();        // "http://127.0.0.1:<port>/v1"
//   ... provider.complete(request) ...
//   EXPECT_EQ(server.requests().at(0).header("authorization"), "Bearer key");
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "local_ai/llm/llm_provider.hpp"

namespace testing_support {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  // Requests being answered when this one arrived (itself included), and requests answered
  // completely before it: the order of a client's concurrent requests, without timing.
  size_t in_flight = 0;
  size_t completed_before = 0;
  // The header's value, empty when it was not sent.
  std::string header(const std::string& lower_case_name) const;
};

class OpenAiStandIn {
 public:
  enum class Behaviour {
    kAnswer,       // the status and body as given
    kNeverAnswer,  // reads the request and never answers (until the server stops)
    kHalfBody,     // announces the body's length, sends half of it and closes the connection
    kStallInBody,  // announces the body's length, sends half of it and then nothing more
    kEndlessBody,  // streams the body over and over, without end, while the client reads
  };
  struct Reply {
    int status = 200;
    std::string body = completion("ok");
    std::string content_type = "application/json";
    Behaviour behaviour = Behaviour::kAnswer;
    // How long the answer is held back (the request stays in flight meanwhile).
    std::chrono::milliseconds delay{0};
    // When set, the answer is held back besides while the flag is true (or until the server
    // stops), so that a test holds a client in its call for as long as a step of its own takes.
    const std::atomic<bool>* held = nullptr;
  };

  OpenAiStandIn();
  ~OpenAiStandIn();
  OpenAiStandIn(const OpenAiStandIn&) = delete;
  OpenAiStandIn& operator=(const OpenAiStandIn&) = delete;

  // The API base of the stand-in, without a trailing "/".
  std::string base_url() const;
  // The reply to every request from now on.
  void reply_with(Reply reply);
  // A reply for one request, after those queued before it.
  void queue(Reply reply);
  // Chooses the reply by the request body (parsed; null when it is not JSON).
  using Matcher = std::function<bool(const nlohmann::json& body)>;
  void answer_when(Matcher matcher, Reply reply);
  // The most general rule: a reply built from the request body, or none to pass it on.
  using Responder = std::function<std::optional<Reply>(const nlohmann::json& body)>;
  void answer_with(Responder responder);
  // Answers every request that names a response schema with the smallest instance of it
  // (synthesised: required members, minItems elements, the first enum value, minimum).
  void answer_from_schema();
  std::vector<RecordedRequest> requests() const;
  // The most requests that were being answered at one time.
  size_t max_in_flight() const;
  // Waits up to `ms` until `count` requests have arrived.
  bool wait_for_requests(size_t count, int ms) const;
  // Every request from now on is answered only once `count` requests have been in flight
  // together (or `ms` have passed), so a test sees how many a client sends at once.
  void hold_until_in_flight(size_t count, int ms);

  // A chat-completion answer whose first choice carries `content`.
  static std::string completion(const std::string& content);
  // The error a server gives for a prompt longer than its context (HTTP 400).
  static Reply context_overflow();
  // The smallest value the schema accepts (the subset of JSON Schema the stages use).
  static nlohmann::json schema_instance(const nlohmann::json& schema);

 private:
  struct Server;
  Reply choose_reply(const std::string& body);  // under mutex_
  std::unique_ptr<Server> server_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<RecordedRequest> requests_;
  Reply reply_;
  std::deque<Reply> queued_;
  std::vector<Responder> rules_;
  bool stopping_ = false;
  size_t in_flight_ = 0;
  size_t max_in_flight_ = 0;
  size_t completed_ = 0;
  size_t hold_count_ = 0;
  int hold_ms_ = 0;
  int port_ = 0;
  std::thread thread_;
};

// The client settings the language-model tests start from: the stand-in's address, model
// "gemma-4-e4b", a 32,768-token window, 512 tokens an image, a 10 s time-out and JSON schemas.
// Tests set what else they need.
local_ai::llm::OpenAiCompatibleConfig stand_in_config(const std::string& base_url);

}  // namespace testing_support
