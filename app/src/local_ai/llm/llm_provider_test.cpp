// The language-model client: the request body and fingerprint it writes, how it judges every
// kind of answer, and the exchange itself against a loopback stand-in of an OpenAI-compatible
// server (the key sent and never logged, bad answers and silent servers ending in clear errors).
#include "local_ai/llm/llm_provider.hpp"
#include "local_ai/llm/llm_chat_exchange.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/crypto/ed25519.hpp"
#include "common/log/logger.hpp"
#include "runtime/runtime.hpp"
#include "testing/graph_fixture.hpp"
#include "testing/openai_stand_in.hpp"
#include "testing/processes.hpp"
#include "testing/raw_reply_server.hpp"
#include "testing/runtime_env.hpp"

namespace {

using nlohmann::ordered_json;
using testing_support::OpenAiStandIn;
using namespace std::chrono;
using namespace std::chrono_literals;

constexpr const char* kProviderKey = "sk-test-5f2c9a71d0e4b3";

local_ai::llm::OpenAiCompatibleConfig config_for(const std::string& base_url) {
  local_ai::llm::OpenAiCompatibleConfig c = testing_support::stand_in_config(base_url);
  c.capabilities.max_concurrency = 2;
  c.capabilities.candidate_max_per_hour = 30;
  c.capabilities.retry_count = 2;
  c.capabilities.supports_thinking_control = true;
  return c;
}

local_ai::llm::LlmRequest request_for(const std::string& node = "highlight_selection") {
  local_ai::llm::LlmRequest r;
  r.node = node;
  r.system_prompt = "You rank highlights.";
  r.user_content = {common::json::Value(ordered_json{{"type", "text"}, {"text", "Rank these."}}),
                    common::json::Value(ordered_json{{"type", "image_url"}, {"image_url", {{"url", "data:,x"}}}})};
  r.schema = common::json::Value(ordered_json{{"type", "object"}, {"additionalProperties", false}});
  r.temperature = 0.2;
  r.max_tokens = 4096;
  return r;
}

using testing_support::graph_fixture::read_file;

class LlmClientTest : public ::testing::Test {
 protected:
  runtime::Runtime rt_;
  OpenAiStandIn server_;

  local_ai::llm::OpenAiCompatibleLlmProvider provider(std::optional<std::string> key = std::nullopt,
                                                      std::string base_url = "",
                                                      std::optional<uint64_t> timeout_seconds = std::nullopt) {
    auto c = config_for(base_url.empty() ? server_.base_url() : base_url);
    c.api_key = std::move(key);
    if (timeout_seconds) c.capabilities.request_timeout_seconds = *timeout_seconds;
    return local_ai::llm::OpenAiCompatibleLlmProvider(rt_.pause, c);
  }
  void pause_task(const std::string& id) {
    runtime::PauseSession s;
    s.taskIds = {id};
    ASSERT_TRUE(rt_.pause.replace_session(s));
  }
};

}  // namespace

// ---- what is sent ------------------------------------------------------------------------------

TEST(LlmRequestBody, KeysSortedAndOptionalPartsFollowTheCapabilities) {
  auto c = config_for("http://127.0.0.1:1/v1");
  EXPECT_EQ(local_ai::llm::chat_completion_body(c, request_for("game_detection")),
            R"({"chat_template_kwargs":{"enable_thinking":false},"max_tokens":4096,"messages":[)"
            R"({"content":"You rank highlights.","role":"system"},{"content":[{"text":"Rank these.","type":"text"},)"
            R"({"image_url":{"url":"data:,x"},"type":"image_url"}],"role":"user"}],"model":"gemma-4-e4b",)"
            R"("response_format":{"schema":{"additionalProperties":false,"type":"object"},"type":"json_object"},)"
            R"("temperature":0.2,"thinking_budget_tokens":0})");

  struct Case {
    const char* name;
    bool json_schema, thinking;
    std::string node;
    bool null_schema;
    double temperature;
    ordered_json response_format;
    bool has_thinking_budget;
    ordered_json temperature_json;
  } cases[] = {
      {"no schema support ignores the schema",
       false,
       true,
       "game_detection",
       false,
       0.5,
       {{"type", "json_object"}},
       true,
       0.5},
      {"schema support sends a null schema",
       true,
       false,
       "x",
       true,
       1.0,
       {{"schema", nullptr}, {"type", "json_object"}},
       false,
       1.0},
      {"thinking budget only for game detection",
       true,
       true,
       "game_detection_2",
       true,
       0.0,
       {{"schema", nullptr}, {"type", "json_object"}},
       false,
       0.0},
      {"not a number is null",
       false,
       false,
       "game_detection",
       false,
       std::nan(""),
       {{"type", "json_object"}},
       false,
       nullptr},
      {"infinity is null",
       false,
       false,
       "x",
       false,
       std::numeric_limits<double>::infinity(),
       {{"type", "json_object"}},
       false,
       nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    c.capabilities.supports_json_schema = tc.json_schema;
    c.capabilities.supports_thinking_control = tc.thinking;
    auto r = request_for(tc.node);
    if (tc.null_schema) r.schema = common::json::Value();
    r.temperature = tc.temperature;
    auto body = ordered_json::parse(local_ai::llm::chat_completion_body(c, r));
    EXPECT_EQ(body["response_format"], tc.response_format);
    EXPECT_EQ(body.contains("thinking_budget_tokens"), tc.has_thinking_budget);
    EXPECT_EQ(body["temperature"], tc.temperature_json);
    EXPECT_EQ(body["chat_template_kwargs"], (ordered_json{{"enable_thinking", false}}));
  }
}

TEST(LlmRequestBody, TextThatIsNotUtf8IsSentWithReplacementCharacters) {
  auto r = request_for();
  r.system_prompt = "caption \xff\xfe end";
  r.user_content = {common::json::Value(ordered_json{{"type", "text"}, {"text", "bad \xc3"}})};
  const std::string body = local_ai::llm::chat_completion_body(config_for("http://127.0.0.1:1/v1"), r);
  auto parsed = ordered_json::parse(body);
  EXPECT_EQ(parsed["messages"][0]["content"], "caption \xef\xbf\xbd\xef\xbf\xbd end");
  EXPECT_EQ(parsed["messages"][1]["content"][0]["text"], "bad \xef\xbf\xbd");
}

TEST(LlmRequestBody, FingerprintLeavesOutAddressKeyTimeoutAndRetries) {
  auto c = config_for("http://a.example/v1");
  c.api_key = kProviderKey;
  const std::string expected =
      R"({"candidate_max_per_hour":30,"context_window_tokens":32768,"estimated_tokens_per_image":512,)"
      R"("max_concurrency":2,"max_images_per_request":null,"model":"gemma-4-e4b","provider":"custom",)"
      R"("supports_json_schema":true,"supports_thinking_control":true})";
  EXPECT_EQ(local_ai::llm::fingerprint_of(c).get().dump(), expected);
  auto other = c;
  other.base_url = "http://b.example/v1";
  other.api_key.reset();
  other.capabilities.request_timeout_seconds = 99;
  other.capabilities.retry_count = 7;
  EXPECT_EQ(local_ai::llm::fingerprint_of(other), local_ai::llm::fingerprint_of(c));
  other.capabilities.max_images_per_request = 8;
  EXPECT_EQ(local_ai::llm::fingerprint_of(other).get()["max_images_per_request"], 8);
}

TEST(LlmRequestBody, TimeoutKeptWithinTenSecondsAndTwoHours) {
  struct Case {
    uint64_t given, used;
  } cases[] = {{0, 10}, {3, 10}, {10, 10}, {600, 600}, {7200, 7200}, {10000, 7200}};
  for (const auto& tc : cases) EXPECT_EQ(local_ai::llm::client_timeout_seconds(tc.given), tc.used) << tc.given;
}

// ---- how answers are judged --------------------------------------------------------------------

TEST(LlmAnswer, ErrorTable) {
  struct Case {
    uint16_t status;
    std::string body;
    std::string message;
    bool retryable, overflow;
  } cases[] = {
      {429, "slow down", "HTTP 429 Too Many Requests: slow down", true, false},
      {500, " {\"error\":\"boom\"}\n", "HTTP 500 Internal Server Error: {\"error\":\"boom\"}", true, false},
      {503, "", "HTTP 503 Service Unavailable: <empty response>", true, false},
      {599, "x", "HTTP 599 <unknown status code>: x", true, false},
      {404, "", "HTTP 404 Not Found: <empty response>", true, false},
      {404, " \n\t", "HTTP 404 Not Found: <empty response>", true, false},
      {404, "no such model", "HTTP 404 Not Found: no such model", false, false},
      {413, "Context length exceeded", "HTTP 413 Payload Too Large: Context length exceeded", false, true},
      {400, "CONTEXT LENGTH EXCEEDED", "HTTP 400 Bad Request: CONTEXT LENGTH EXCEEDED", false, true},
      {400, "prompt has too many tokens: maximum is 4096",
       "HTTP 400 Bad Request: prompt has too many tokens: maximum is 4096", false, true},
      {400, "the context is too long", "HTTP 400 Bad Request: the context is too long", false, true},
      {413, "request body too large", "HTTP 413 Payload Too Large: request body too large", false, false},
      {400, "context missing", "HTTP 400 Bad Request: context missing", false, false},
      {422, "Context length exceeded", "HTTP 422 Unprocessable Entity: Context length exceeded", false, false},
      {401, "bad key", "HTTP 401 Unauthorized: bad key", false, false},
      {301, "", "HTTP 301 Moved Permanently: <empty response>", false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.message);
    auto answer = local_ai::llm::read_chat_completion(tc.status, tc.body);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().message, tc.message);
    EXPECT_EQ(answer.error().status, tc.status);
    EXPECT_EQ(answer.error().retryable, tc.retryable);
    EXPECT_EQ(answer.error().context_overflow, tc.overflow);
    EXPECT_EQ(answer.error().kind, common::ErrorKind::kFailed);
  }
}

TEST(LlmAnswer, SuccessNeedsJsonWithMessageContent) {
  struct Case {
    uint16_t status;
    std::string body;
    std::string message;  // empty: succeeds with content "hi"
  } cases[] = {
      {200, R"({"choices":[{"message":{"content":"hi"}}]})", ""},
      {201, R"({"choices":[{"message":{"content":"hi","role":"assistant"}}],"usage":{}})", ""},
      {200, "<html>502</html>", "Invalid LLM response JSON: expected value at line 1 column 1"},
      {200, R"({"choices":[{"message":)", "Invalid LLM response JSON: EOF while parsing a value at line 1 column 23"},
      {200, "", "Invalid LLM response JSON: EOF while parsing a value at line 1 column 0"},
      {200, R"({"choices":[{"message":{"content":null}}]})", "LLM response did not contain message content"},
      {200, R"({"choices":[]})", "LLM response did not contain message content"},
      {204, R"({})", "LLM response did not contain message content"},
      {200, R"({"choices":{"0":{"message":{"content":"hi"}}}})", ""},
      {200, R"([1,2])", "LLM response did not contain message content"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    auto answer = local_ai::llm::read_chat_completion(tc.status, tc.body);
    if (tc.message.empty()) {
      ASSERT_TRUE(answer.has_value()) << answer.error().message;
      EXPECT_EQ(answer->content, "hi");
      EXPECT_EQ(answer->body_bytes, tc.body.size());
      continue;
    }
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().message, tc.message);
    EXPECT_EQ(answer.error().status, tc.status);
    EXPECT_FALSE(answer.error().retryable);
    EXPECT_FALSE(answer.error().context_overflow);
  }
}

TEST(LlmAnswer, InferenceStatsKeepNumbersUnderSortedKeys) {
  const std::string body =
      R"({"choices":[{"message":{"content":"x"}}],"usage":{"prompt_tokens":120,"completion_tokens":"7"},)"
      R"("timings":{"cache_n":0,"prompt_n":118,"prompt_ms":41.5,"predicted_n":7,"predicted_ms":null}})";
  auto answer = local_ai::llm::read_chat_completion(200, body);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->stats.get().dump(),
            R"({"cached_tokens":0,"generated_tokens":7,"processed_tokens":118,"prompt_ms":41.5,"prompt_tokens":120})");
  auto bare = local_ai::llm::read_chat_completion(200, R"({"choices":[{"message":{"content":"x"}}]})");
  EXPECT_EQ(bare->stats.get().dump(), "{}");
}

// ---- plug-ins and sessions ---------------------------------------------------------------------

namespace {

struct NamedPlugin : local_ai::llm::LlmPlugin {
  std::string name, tag;
  NamedPlugin(std::string n, std::string t) : name(std::move(n)), tag(std::move(t)) {}
  std::string id() const override { return name; }
  std::expected<std::shared_ptr<local_ai::llm::LlmProvider>, common::Error> prepare() override {
    return std::unexpected(common::Error::failed(tag));
  }
};

struct CountingLlmProvider : local_ai::llm::LlmProvider {
  int* shutdowns;
  explicit CountingLlmProvider(int* s) : shutdowns(s) {}
  std::string id() const override { return "p"; }
  std::string label() const override { return "P"; }
  std::string model() const override { return "m"; }
  local_ai::llm::LlmCapabilities capabilities() const override { return {}; }
  common::json::Value fingerprint() const override { return {}; }
  std::expected<local_ai::llm::LlmResponse, local_ai::llm::LlmError> complete(
      const local_ai::llm::LlmRequest&) const override {
    return std::unexpected(local_ai::llm::LlmError{});
  }
  void shutdown() override { ++*shutdowns; }
};

}  // namespace

TEST(LlmPlugins, RegistryKeepsTheLastPluginOfAnIdAndNamesUnknownIds) {
  local_ai::llm::LlmPluginRegistry registry;
  registry.register_plugin(std::make_shared<NamedPlugin>("local", "first"));
  registry.register_plugin(std::make_shared<NamedPlugin>("local", "second"));
  auto found = registry.resolve("local");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ((*found)->prepare().error().message(), "second");
  EXPECT_EQ(registry.resolve("Local").error(), common::Error::not_found("LLM plugin is not registered: Local"));
  EXPECT_EQ(registry.resolve("cloud").error(), common::Error::not_found("LLM plugin is not registered: cloud"));
}

TEST(LlmPlugins, SessionShutsItsProviderDownOnce) {
  int shutdowns = 0;
  auto provider = std::make_shared<CountingLlmProvider>(&shutdowns);
  {
    local_ai::llm::LlmSession session(provider);
    EXPECT_EQ(session.provider(), provider);
    session.release();
    EXPECT_EQ(session.provider(), nullptr);
    EXPECT_EQ(shutdowns, 1);
  }
  EXPECT_EQ(shutdowns, 1);
  { local_ai::llm::LlmSession session(provider); }
  EXPECT_EQ(shutdowns, 2);
  EXPECT_EQ(provider.use_count(), 1);
}

// ---- over loopback -----------------------------------------------------------------------------

TEST_F(LlmClientTest, SendsOnePostWithTheBodyAndBearerKey) {
  server_.reply_with({200, R"({"choices":[{"message":{"content":"ranked"}}],"usage":{"prompt_tokens":3}})"});
  auto with_key = provider(kProviderKey);
  auto answer = with_key.complete(request_for());
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(answer->content, "ranked");
  EXPECT_EQ(answer->stats.get().dump(), R"({"prompt_tokens":3})");

  auto without_key = provider();
  ASSERT_TRUE(without_key.complete(request_for()).has_value());

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/v1/chat/completions");
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, local_ai::llm::chat_completion_body(config_for(server_.base_url()), request_for()));
  }
  EXPECT_EQ(requests[0].header("authorization"), std::string("Bearer ") + kProviderKey);
  EXPECT_EQ(requests[1].headers.count("authorization"), 0u);
}

TEST_F(LlmClientTest, ErrorTableOverHttp) {
  struct Case {
    int status;
    std::string body;
    bool retryable, overflow;
  } cases[] = {
      {429, "rate limited", true, false},
      {500, R"({"error":{"message":"internal"}})", true, false},
      {502, "", true, false},
      {404, "", true, false},
      {404, "model not found", false, false},
      {413, R"({"error":"Context length exceeded"})", false, true},
      {400, "bad request", false, false},
  };
  auto p = provider(kProviderKey);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.status);
    server_.reply_with({tc.status, tc.body, "text/plain"});
    auto answer = p.complete(request_for());
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), local_ai::llm::read_chat_completion(static_cast<uint16_t>(tc.status), tc.body).error());
    EXPECT_EQ(answer.error().status, tc.status);
    EXPECT_EQ(answer.error().retryable, tc.retryable);
    EXPECT_EQ(answer.error().context_overflow, tc.overflow);
  }
}

TEST_F(LlmClientTest, AnEndpointThatEchoesTheKeyNeverPutsItInAnError) {
  const std::string tail(5000, 'x');
  struct Case {
    int status;
    std::string body;
    std::string message_start;
  } cases[] = {
      {401, std::string("Invalid API key: Bearer ") + kProviderKey + " " + tail,
       "HTTP 401 Unauthorized: Invalid API key: Bearer <redacted> xxx"},
      {400,
       std::string(R"({"error":{"message":"key )") + kProviderKey + R"( is not valid","key":")" + kProviderKey +
           R"("}})",
       R"(HTTP 400 Bad Request: {"error":{"message":"key <redacted> is not valid","key":"<redacted>"}})"},
      {500, std::string("authorization: bearer ") + kProviderKey,
       "HTTP 500 Internal Server Error: authorization: bearer <redacted>"},
      // The key straddling the cut is gone whole, not half.
      {403, std::string(290, 'y') + kProviderKey, "HTTP 403 Forbidden: " + std::string(290, 'y') + "<redacted>"},
  };
  auto p = provider(kProviderKey);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.status);
    server_.reply_with({tc.status, tc.body, "text/plain"});
    auto answer = p.complete(request_for());
    ASSERT_FALSE(answer.has_value());
    const std::string& message = answer.error().message;
    EXPECT_TRUE(message.starts_with(tc.message_start)) << message;
    EXPECT_EQ(message.find(kProviderKey), std::string::npos) << message;
    EXPECT_EQ(message.find("sk-test"), std::string::npos) << message;
    EXPECT_LE(message.size(), 360u) << "a few hundred bytes of the body at most";
  }
  // Without the key the client still takes out bearer tokens and cuts long bodies.
  auto bare = local_ai::llm::read_chat_completion(502, "Bearer abc.def " + tail);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().message, "HTTP 502 Bad Gateway: Bearer <redacted> " + std::string(300 - 18, 'x') + "...");
}

// A key holding "/" and "+", echoed the ways peers write it back: JSON-escaped, percent-encoded
// and inside a Basic authorization; none of its forms reaches the error text.
TEST_F(LlmClientTest, AnEndpointThatEchoesTheKeyEscapedNeverPutsItInAnError) {
  const std::string key = "sk-live/0123+456789abcdef";
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> absent;  // forms of the key that must not be in the message
  } cases[] = {
      {"JSON",
       R"({"error":{"message":"Incorrect API key provided: sk-live\/0123+456789abcdef"}})",
       {"sk-live\\/0123", "0123+456789"}},
      {"unicode escapes", R"({"error":{"key":"sk-live\u002f0123\u002B456789abcdef"}})", {"456789abcdef"}},
      {"percent-encoded", "GET /v1/models?key=sk-live%2F0123%2B456789abcdef refused", {"456789abcdef", "%2F0123"}},
      {"basic authorization",
       "Authorization: Basic " + common::crypto::base64_encode("user:" + key) + " refused",
       {common::crypto::base64_encode("user:" + key).substr(8)}},
  };
  auto p = provider(key);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.reply_with({401, c.body, "application/json"});
    auto answer = p.complete(request_for());
    ASSERT_FALSE(answer.has_value());
    const std::string& message = answer.error().message;
    EXPECT_NE(message.find("<redacted>"), std::string::npos) << message;
    for (const auto& form : c.absent) EXPECT_EQ(message.find(form), std::string::npos) << form << " in " << message;
  }
}

TEST_F(LlmClientTest, BadAnswersEndInClearErrorsWellWithinTheTimeout) {
  using B = OpenAiStandIn::Behaviour;
  struct Case {
    const char* name;
    OpenAiStandIn::Reply reply;
    std::string message_start;
    std::optional<uint16_t> status;
    bool retryable;
  } cases[] = {
      {"garbage",
       {200, "\x01\xff garbage", "application/json"},
       "Invalid LLM response JSON: expected value",
       200,
       false},
      {"half a JSON document",
       {200, R"({"choices":[{"message":{"conte)"},
       "Invalid LLM response JSON: EOF",
       200,
       false},
      {"connection closed inside the body",
       {200, OpenAiStandIn::completion("cut"), "application/json", B::kHalfBody},
       "transfer closed",
       std::nullopt,
       true},
      {"an endless body",
       {200, std::string(1 << 20, 'x'), "application/json", B::kEndlessBody},
       "The LLM response body is larger than 64 MiB",
       std::nullopt,
       true},
  };
  // A long timeout, so that even a loaded machine reads the 64 MiB of the endless body well
  // before it: each answer must end by what is wrong with it, at any speed.
  constexpr uint64_t kTimeoutSeconds = 300;
  auto p = provider(kProviderKey, "", kTimeoutSeconds);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    server_.reply_with(tc.reply);
    const auto started = steady_clock::now();
    auto answer = p.complete(request_for());
    EXPECT_LT(steady_clock::now() - started, std::chrono::seconds(kTimeoutSeconds / 2))
        << "ended by the timeout rather than by the bad answer";
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().message.rfind(tc.message_start, 0), 0u) << answer.error().message;
    EXPECT_EQ(answer.error().status, tc.status);
    EXPECT_EQ(answer.error().retryable, tc.retryable);
    EXPECT_FALSE(answer.error().context_overflow);
  }
}

TEST_F(LlmClientTest, ASilentServerEndsAtTheTimeout) {
  using B = OpenAiStandIn::Behaviour;
  struct Case {
    const char* name;
    B behaviour;
  } cases[] = {{"never answers", B::kNeverAnswer}, {"stops inside the body", B::kStallInBody}};
  auto p = provider(kProviderKey);  // 10 seconds, the shortest timeout a request may have
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    server_.reply_with({200, OpenAiStandIn::completion("late"), "application/json", tc.behaviour});
    const auto started = steady_clock::now();
    auto answer = p.complete(request_for());
    const auto took = steady_clock::now() - started;
    ASSERT_FALSE(answer.has_value());
    EXPECT_NE(answer.error().message.find("timed out"), std::string::npos) << answer.error().message;
    EXPECT_EQ(answer.error().status, std::nullopt);
    EXPECT_TRUE(answer.error().retryable);
    EXPECT_GE(took, 9s);
    EXPECT_LT(took, testing_support::kHangBound) << "the timeout never ended it";
  }
}

TEST_F(LlmClientTest, PauseEndsAWaitingRequestAndRefusesANewOne) {
  server_.reply_with({200, "", "application/json", OpenAiStandIn::Behaviour::kNeverAnswer});
  // A timeout that outlasts the hang bound: only the pause can end the request within it.
  auto p = provider(kProviderKey, "", duration_cast<seconds>(testing_support::kUncutWait).count());
  auto pending = std::async(std::launch::async, [&] {
    runtime::ContextGuard bound(std::string("task-llm"));
    return p.complete(request_for());
  });
  ASSERT_TRUE(server_.wait_for_requests(1, duration_cast<milliseconds>(testing_support::kHangBound).count()));
  pause_task("task-llm");
  ASSERT_EQ(pending.wait_for(testing_support::kHangBound), std::future_status::ready) << "the pause left it waiting";
  auto answer = pending.get();
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(),
            (local_ai::llm::LlmError{"cancelled", std::nullopt, false, false, common::ErrorKind::kCancelled}));

  runtime::ContextGuard bound(std::string("task-llm"));
  auto refused = p.complete(request_for());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), (local_ai::llm::LlmError{"Task processing is paused. Select Continue in Projects first.",
                                                      std::nullopt, false, false, common::ErrorKind::kPaused}));
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(LlmClientTest, RequestsThatCannotBeBuiltOrConnect) {
  // A port that was just free: nothing listens there.
  std::string closed_base;
  {
    OpenAiStandIn gone;
    closed_base = gone.base_url();
  }
  struct Case {
    const char* name;
    std::string base;
    std::optional<std::string> key;
    std::string message_start;
    bool retryable;
  } cases[] = {
      {"nothing listens", closed_base, kProviderKey, "", true},
      {"not http", "ftp://127.0.0.1/v1", kProviderKey,
       "Invalid LLM endpoint address: only http and https are supported", false},
      {"not an address", "http://[::1/v1", kProviderKey, "Invalid LLM endpoint address: ", false},
      {"a key that would break the header", server_.base_url(), std::string(kProviderKey) + "\r\nX-Injected: 1",
       "The LLM API key holds characters that cannot be sent in an HTTP header", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto answer = provider(tc.key, tc.base).complete(request_for());
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().message.rfind(tc.message_start, 0), 0u) << answer.error().message;
    EXPECT_FALSE(answer.error().message.empty());
    EXPECT_EQ(answer.error().message.find(kProviderKey), std::string::npos);
    EXPECT_EQ(answer.error().status, std::nullopt);
    EXPECT_EQ(answer.error().retryable, tc.retryable);
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(LlmClientTest, TheKeyIsNeverLoggedNorInAnError) {
  // The log is opened once per process; its folder belongs to the test that opened it.
  if (common::log::current_log_path()) GTEST_SKIP() << "the log of this process is already open";
  testing_support::ScratchDataHome home;
  common::log::init_session(home.data_dir());
  const auto log = common::log::current_log_path();
  ASSERT_TRUE(log.has_value());

  auto p = provider(kProviderKey);
  std::vector<std::string> messages;
  for (int status : {200, 401, 429, 500}) {
    server_.reply_with({status, status == 200 ? OpenAiStandIn::completion("ok") : "denied"});
    auto answer = p.complete(request_for());
    if (!answer) messages.push_back(answer.error().message);
  }
  server_.reply_with({200, "{", "application/json", OpenAiStandIn::Behaviour::kHalfBody});
  messages.push_back(p.complete(request_for()).error().message);
  common::log::write_line("info", "test", "client calls done");

  EXPECT_EQ(messages.size(), 4u);
  for (const auto& m : messages) EXPECT_EQ(m.find(kProviderKey), std::string::npos) << m;
  const std::string text = read_file(*log);
  EXPECT_NE(text.find("client calls done"), std::string::npos);
  EXPECT_EQ(text.find(kProviderKey), std::string::npos);
  for (const auto& r : server_.requests()) EXPECT_EQ(r.header("authorization"), std::string("Bearer ") + kProviderKey);
}

TEST_F(LlmClientTest, BodyDecodedByItsCharset) {
  const std::string latin1 = "{\"choices\":[{\"message\":{\"content\":\"caf\xe9\"}}]}";
  struct Case {
    std::string content_type, body, content;
  } cases[] = {
      {"application/json; charset=ISO-8859-1", latin1, "caf\xc3\xa9"},
      {"application/json; charset=\"utf-8\"", "{\"choices\":[{\"message\":{\"content\":\"caf\xc3\xa9\"}}]}",
       "caf\xc3\xa9"},
      {"application/json", latin1, "caf\xef\xbf\xbd"},
  };
  auto p = provider();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.content_type);
    server_.reply_with({200, tc.body, tc.content_type});
    auto answer = p.complete(request_for());
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(answer->content, tc.content);
  }
}

TEST_F(LlmClientTest, ExchangeHandsBackAnyStatusWithItsBody) {
  const std::string error_body = R"({"error":{"message":"model crashed","type":"server_error"}})";
  server_.reply_with({500, error_body});
  auto request =
      local_ai::llm::ChatCompletionRequest::prepare(server_.base_url() + "/chat/completions", "{}", std::nullopt, 10);
  ASSERT_TRUE(request.has_value()) << request.error();
  auto shared = std::make_shared<local_ai::llm::ChatCompletionRequest>(std::move(*request));
  auto exchange = [shared](common::threads::JobContext& ctx) {
    return local_ai::llm::exchange_chat_completion(ctx, *shared);
  };
  auto result = rt_.pause.run_async<local_ai::llm::ChatCompletionResult>(exchange);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->status, 500);
  EXPECT_EQ(result->text, error_body);
  EXPECT_EQ(server_.requests().at(0).body, "{}");

  // A prepared request is sent once.
  auto again = rt_.pause.run_async<local_ai::llm::ChatCompletionResult>(exchange);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(LlmClientTest, ConnectsDirectlyWhateverTheProxyEnvironment) {
  // A proxy that nothing serves: a request that went through it would fail.
  std::string dead_proxy;
  {
    OpenAiStandIn gone;
    dead_proxy = "http://127.0.0.1:" + gone.base_url().substr(gone.base_url().rfind(':') + 1, 5);
  }
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
    ::setenv(name, dead_proxy.c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  auto answer = provider(kProviderKey).complete(request_for());
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) ::unsetenv(name);
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(LlmClientTest, AnswersThatAreNotHttpEndInTheClientsError) {
  struct Case {
    const char* name;
    std::string reply;
    std::optional<uint16_t> status;
    std::string message_start;
  } cases[] = {
      {"bytes that are not HTTP", std::string("\x00\x01\x02 garbage\r\n\r\n", 16), std::nullopt, ""},
      {"a broken status line", "HTTP/1.1 abc\r\n\r\n", std::nullopt, ""},
      {"garbage read to the end of the connection", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n<<>>",
       200, "Invalid LLM response JSON: expected value at line 1 column 1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testing_support::RawReplyServer raw(tc.reply);
    const std::string url = raw.url("/v1/chat/completions");
    // A timeout that outlasts the hang bound: each answer ends by what is wrong with it.
    const auto started = steady_clock::now();
    auto answer = provider(kProviderKey, url.substr(0, url.size() - std::string("/chat/completions").size()),
                           duration_cast<seconds>(testing_support::kUncutWait).count())
                      .complete(request_for());
    EXPECT_LT(steady_clock::now() - started, testing_support::kHangBound) << "ended by the timeout";
    ASSERT_FALSE(answer.has_value());
    EXPECT_FALSE(answer.error().message.empty());
    EXPECT_EQ(answer.error().message.rfind(tc.message_start, 0), 0u) << answer.error().message;
    EXPECT_EQ(answer.error().status, tc.status) << answer.error().message;
    EXPECT_EQ(answer.error().retryable, !tc.status.has_value()) << answer.error().message;
    EXPECT_EQ(raw.requests(), 1);
  }
}
