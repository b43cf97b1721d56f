// The language-model request path of clip finding: the run's context and its budgets, the
// token budget and its reductions, and call_json_with_policy against the loopback
// OpenAI-compatible stand-in through the real client.
#include "smart_clip/llm/llm_request.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/internal_error.hpp"
#include "local_ai/llm/llm_provider.hpp"
#include "runtime/runtime.hpp"
#include "smart_clip/llm/llm_budget.hpp"
#include "smart_clip/llm/llm_context.hpp"
#include "testing/graph_fixture.hpp"
#include "testing/openai_stand_in.hpp"

namespace {

using nlohmann::ordered_json;
using smart_clip::llm::LlmContent;
using smart_clip::llm::LlmExecutionContext;
using smart_clip::llm::LlmJsonRequestPolicy;
using smart_clip::llm::LlmRequestServices;
using testing_support::OpenAiStandIn;
using namespace std::chrono_literals;

local_ai::llm::OpenAiCompatibleConfig config_for(const std::string& base_url, uint32_t retry_count,
                                                 uint64_t context_tokens = 32768) {
  local_ai::llm::OpenAiCompatibleConfig c = testing_support::stand_in_config(base_url);
  c.capabilities.context_window_tokens = context_tokens;
  c.capabilities.retry_count = retry_count;
  return c;
}

ordered_json text_item(std::string text) { return {{"type", "text"}, {"text", std::move(text)}}; }
ordered_json image_item() { return {{"image_url", {{"url", "data:image/jpeg;base64,AA=="}}}, {"type", "image_url"}}; }

// The content texts of one request the stand-in received.
std::vector<std::string> sent_texts(const testing_support::RecordedRequest& request) {
  // Texts come out in message order and then in part order, so with a single user message index 0
  // is the caller's first text item and later entries are whatever the retry path appended.
  std::vector<std::string> texts;
  const auto body = nlohmann::json::parse(request.body);
  for (const auto& message : body["messages"]) {
    // A message whose content is a plain string is skipped, which keeps such a message from
    // shifting the indexes the tests rely on. Image parts have no "text" key and drop out in the
    // inner loop.
    if (!message["content"].is_array()) continue;
    for (const auto& part : message["content"])
      if (part.contains("text")) texts.push_back(part["text"]);
  }
  return texts;
}

// Runs call_json_with_policy through the real client against a loopback server, with the log and
// the waiting replaced by recorders. SetUp wires the shared services, use() builds the context
// around them, and call() sends one request. A test queues its replies before it calls.
class LlmPolicyTest : public ::testing::Test {
 protected:
  // The services hold a pointer into this runtime, so it is declared first and destroyed last,
  // after the context and the server.
  runtime::Runtime rt_;
  OpenAiStandIn server_;
  std::shared_ptr<LlmRequestServices> services_ = std::make_shared<LlmRequestServices>();
  // Guards the recorders, because the hooks run on whichever thread makes the call. It is mutable
  // so that the const lines_with can take it.
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;  // "category message[ | detail]"
  // Holds the requested delays in order and is not cleared between calls, so a test with several
  // calls sees the delays of all of them.
  std::vector<std::chrono::milliseconds> waits_;
  LlmExecutionContext llm_;  // what call() hands the request; empty until use()

  void SetUp() override {
    services_->gate = &rt_.pause;
    services_->log = [this](std::string_view, std::string_view category, std::string_view message,
                            std::optional<std::string_view> detail) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(std::string(category) + " " + std::string(message) +
                       (detail ? " | " + std::string(*detail) : std::string()));
    };
    // Records the delay and returns success at once. The retry loop goes on as if the time had
    // passed, so a schedule with minutes of back-off costs nothing to test.
    services_->wait = [this](std::chrono::milliseconds delay) -> std::expected<void, common::Error> {
      std::lock_guard<std::mutex> lock(mutex_);
      waits_.push_back(delay);
      return {};
    };
    // The fallback once the queue is empty. A test that queues two failures therefore gets this
    // valid answer on the third attempt without asking for it.
    server_.reply_with({.body = OpenAiStandIn::completion(R"({"events": []})")});
  }

  std::shared_ptr<local_ai::llm::LlmProvider> provider(uint32_t retry_count, uint64_t context_tokens = 32768) {
    return std::make_shared<local_ai::llm::OpenAiCompatibleLlmProvider>(
        rt_.pause, config_for(server_.base_url(), retry_count, context_tokens));
  }
  // Builds a fresh provider each time but passes the same services_, so hooks and recorded lines
  // carry over. Without this call the context has no provider and requests are refused.
  void use(uint32_t retry_count, uint64_t context_tokens = 32768) {
    llm_ = LlmExecutionContext::make(provider(retry_count, context_tokens), "task-7", services_);
  }
  // Fixes the node, prompt, schema, output limit and temperature, so tests differ only in content
  // and policy. The defaults give a small request that fits the normal window and has no
  // validator.
  std::expected<ordered_json, common::Error> call(LlmContent content = {text_item("Find the events.")},
                                                  const LlmJsonRequestPolicy& policy = {}) {
    return smart_clip::llm::call_json_with_policy(llm_, "event_localize", "You find events.", std::move(content),
                                                  ordered_json{{"type", "object"}}, 512, 0.1, policy);
  }
  // Matches by substring and returns copies made under the lock, so the result stays valid while
  // other threads go on logging.
  std::vector<std::string> lines_with(std::string_view phrase) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> found;
    for (const auto& line : lines_)
      if (line.find(phrase) != std::string::npos) found.push_back(line);
    return found;
  }
};

// A retry count of 0 still means one attempt, and the final error names the count of attempts, the
// HTTP status and the body.
TEST_F(LlmPolicyTest, RetryCountZeroMakesOneCallAndReportsIt) {
  use(0);
  server_.queue({.status = 500, .body = "model crashed"});
  auto answer = call();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(),
            common::Error::failed(
                "Custom pipeline stage failed after 1 attempts: HTTP 500 Internal Server Error: model crashed"));
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_TRUE(lines_with("retry scheduled").empty());
  EXPECT_EQ(lines_with("llm-request failed task_id=task-7").size(), 1u);
  ASSERT_EQ(lines_with("attempt failed").size(), 1u);
  // The logged total is three higher than the number of ordinary attempts: 4 for one attempt here,
  // 6 for three and 14 for eleven in the tests below. It is not the number of calls that will be
  // made.
  EXPECT_NE(lines_with("attempt failed")[0].find("attempt=1/4 status=500"), std::string::npos);
  EXPECT_NE(lines_with("attempt failed")[0].find("retry=false"), std::string::npos);

  // min_attempts 2 allows one retry, after 5 s.
  server_.queue({.status = 500, .body = "model crashed"});
  server_.queue({.status = 500, .body = "still crashed"});
  // The context still has retry count 0, so the policy alone raises the limit from one attempt to
  // two.
  LlmJsonRequestPolicy two;
  two.min_attempts = 2;
  answer = call({text_item("Again.")}, two);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(),
            common::Error::failed(
                "Custom pipeline stage failed after 2 attempts: HTTP 500 Internal Server Error: still crashed"));
  // One entry covers both calls: the first call made no retry and so asked for no wait. The error
  // above quotes the second body, since the last failure is the one reported.
  EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{5s}));
}

// Retry count 2 gives three attempts. The delay starts at 5 s and doubles, and the third attempt
// gets the fixture's default answer.
TEST_F(LlmPolicyTest, TooManyRequestsAreRetriedWithGrowingDelays) {
  use(2);
  server_.queue({.status = 429, .body = "slow down"});
  server_.queue({.status = 429, .body = "slow down"});
  auto answer = call();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, ordered_json::parse(R"({"events": []})"));
  EXPECT_EQ(server_.requests().size(), 3u);
  EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{5s, 10s}));
  const auto scheduled = lines_with("retry scheduled");
  ASSERT_EQ(scheduled.size(), 2u);
  // The line names the attempt about to be made, not the one that failed, so the first failure
  // logs next_attempt=2.
  EXPECT_NE(scheduled[0].find("next_attempt=2/6 delay_sec=5"), std::string::npos) << scheduled[0];
  EXPECT_NE(scheduled[1].find("next_attempt=3/6 delay_sec=10"), std::string::npos) << scheduled[1];
  EXPECT_EQ(lines_with("attempt succeeded").size(), 1u);
  EXPECT_NE(lines_with("attempt succeeded")[0].find("attempt=3/6"), std::string::npos);
  EXPECT_EQ(lines_with("completed task_id=task-7").size(), 1u);
}

// A count of 25 is cut to 10, which makes 11 attempts with 10 waits between them. Doubling gives
// 5, 10, 20, 40 and then 80, which is held at 60 from the fifth wait on.
TEST_F(LlmPolicyTest, RetryCountAboveTenIsCappedAndDelaysStopAtSixtySeconds) {
  use(25);
  // Replaces the default reply instead of queueing, so every attempt fails however many are made.
  server_.reply_with({.status = 503, .body = "busy"});
  auto answer = call();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), common::Error::failed(
                                "Custom pipeline stage failed after 11 attempts: HTTP 503 Service Unavailable: busy"));
  EXPECT_EQ(server_.requests().size(), 11u);
  EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{5s, 10s, 20s, 40s, 60s, 60s, 60s, 60s, 60s, 60s}));
  EXPECT_NE(lines_with("attempt failed")[0].find("attempt=1/14"), std::string::npos);
}

// Overflows follow their own path: the content is cut by a fifth and sent again, at most twice.
// The third overflow ends the call with a message that has no "after n attempts" part.
TEST_F(LlmPolicyTest, ContextOverflowShrinksTwiceThenFails) {
  use(2);
  for (int i = 0; i < 3; ++i) server_.queue(OpenAiStandIn::context_overflow());
  auto answer = call({text_item(std::string(1000, 'e'))});
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().is_failed()) << answer.error();
  EXPECT_TRUE(answer.error().message().starts_with("Custom pipeline stage failed: HTTP 400")) << answer.error();
  const auto requests = server_.requests();
  // Must be an ASSERT, because the lines below index three requests. The sizes are 1000, then 4/5
  // of that, 800, then 4/5 again, 640.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(sent_texts(requests[0]).at(0).size(), 1000u);
  EXPECT_EQ(sent_texts(requests[1]).at(0).size(), 800u);
  EXPECT_EQ(sent_texts(requests[2]).at(0).size(), 640u);
  EXPECT_TRUE(waits_.empty());  // overflow retries are not delayed
  EXPECT_EQ(lines_with("provider context overflow retry").size(), 2u);
  EXPECT_EQ(lines_with("request rejected").size(), 1u);
  // A rejected request logs "request rejected" in place of the final failure line, so anything
  // that searches the log for failures has to look for both.
  EXPECT_TRUE(lines_with("llm-request failed").empty());

  // Nothing left to shrink: rejected at once.
  server_.queue(OpenAiStandIn::context_overflow());
  // Five characters are under the 128 that shrinking leaves alone, so a second request would be
  // identical. The overflow is final after one call, the fourth in this test.
  answer = call({text_item("short")});
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().message().starts_with("Custom pipeline stage failed: HTTP 400"));
  EXPECT_EQ(server_.requests().size(), 4u);
}

// Sixteen threads share one context and make ten calls each. The log hook and the request counter
// are both used concurrently.
TEST_F(LlmPolicyTest, ConcurrentCallsGetUniqueRequestIds) {
  use(0);
  // Stops here if the context is empty, since otherwise all 160 calls would fail for a reason that
  // has nothing to do with numbering.
  ASSERT_TRUE(llm_.provider);
  std::vector<std::thread> workers;
  // The workers only count successes; the assertions run on the main thread after every worker is
  // joined.
  std::atomic<int> succeeded{0};
  for (int t = 0; t < 16; ++t)
    workers.emplace_back([&] {
      for (int i = 0; i < 10; ++i)
        if (call()) ++succeeded;
    });
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(succeeded.load(), 160);
  std::set<std::string> ids;
  const std::regex id(R"(request_id=(\d+))");
  for (const auto& line : lines_with("llm-request started")) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, id));
    // A repeated id would collapse in the set, so 160 entries mean that at least 160 start lines
    // were logged with no number shared between calls.
    ids.insert(m[1]);
  }
  EXPECT_EQ(ids.size(), 160u);
}

// Every kind of bad answer is caught by the contract, fed back and retried; none reaches the
// caller unchecked.
TEST_F(LlmPolicyTest, BadAnswersAreCheckedFedBackAndRetried) {
  const std::set<std::string> known_ids = {"c1", "c2"};
  const double duration = 180;
  // Captures the ids and the duration by reference, so it may only be used while this test's
  // locals are alive.
  auto validator = [&](const ordered_json& response, const ordered_json&) -> std::expected<void, common::Error> {
    // The response is const, and operator[] on a const object requires the key to exist. Each
    // contains() check must therefore come before the access it protects, and each type check
    // before get().
    if (!response.contains("events") || !response["events"].is_array())
      return std::unexpected(common::Error::invalid_input("events must be an array"));
    for (const auto& event : response["events"]) {
      if (!event.contains("candidate_id") || !event["candidate_id"].is_string() ||
          !known_ids.contains(event["candidate_id"].get<std::string>()))
        return std::unexpected(common::Error::invalid_input("unknown candidate_id"));
      // Both ends are allowed, so 0 and 180 pass while 900 is refused. An event with a bad id is
      // reported for the id first, even if its time is also wrong or absent.
      if (!event.contains("start_sec") || !event["start_sec"].is_number() || event["start_sec"].get<double>() < 0 ||
          event["start_sec"].get<double>() > duration)
        return std::unexpected(common::Error::invalid_input("start_sec outside the video"));
    }
    return {};
  };
  const std::string good = R"({"events": [{"candidate_id": "c1", "start_sec": 12.5}]})";
  struct Case {
    std::string name;
    OpenAiStandIn::Reply bad;
    bool with_validator;
    std::string error;  // the contract error fed back ("" when retried as a provider failure)
  };
  // The cases cover answers of the wrong shape, answers that break the validator, text that yields
  // no JSON (NaN is not JSON, 20000 levels are refused, a cut-off object never closes) and a
  // broken transfer. The extraction error here begins with "Custom", while extract_response_json
  // called directly says "Gemma".
  const std::vector<Case> cases = {
      {"wrong shape",
       {.body = OpenAiStandIn::completion(R"(["not", "an", "object"])")},
       false,
       "choices[0].message.content must decode to a JSON object, received array(len=3)"},
      {"singleton array",
       {.body = OpenAiStandIn::completion(R"([{"events": []}])")},
       false,
       "choices[0].message.content must decode to a JSON object, received array(len=1)"},
      {"unknown id",
       {.body = OpenAiStandIn::completion(R"({"events": [{"candidate_id": "c9", "start_sec": 3}]})")},
       true,
       "unknown candidate_id"},
      {"time outside",
       {.body = OpenAiStandIn::completion(R"({"events": [{"candidate_id": "c2", "start_sec": 900}]})")},
       true,
       "start_sec outside the video"},
      {"not a number",
       {.body = OpenAiStandIn::completion(R"({"events": [{"candidate_id": "c2", "start_sec": NaN}]})")},
       true,
       "Custom response did not contain complete JSON"},
      {"nested too deep",
       {.body = OpenAiStandIn::completion("{\"events\":" + std::string(20000, '[') + std::string(20000, ']') + "}")},
       true,
       "Custom response did not contain complete JSON"},
      {"cut short",
       {.body = OpenAiStandIn::completion(R"(Here it is: {"events": [{"candidate_id": "c1", "sta)")},
       true,
       "Custom response did not contain complete JSON"},
      {"half a body",
       {.body = OpenAiStandIn::completion(good), .behaviour = OpenAiStandIn::Behaviour::kHalfBody},
       true,
       ""},
  };
  testing_support::graph_fixture::TempDir dir;
  const auto invalid_path = dir.path / "invalid.json";
  use(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server keeps requests across cases, so the count is compared with a starting point
    // instead of an absolute number.
    const size_t before = server_.requests().size();
    // The bad reply must be queued before the good one, so that the first attempt fails and the
    // retry succeeds.
    server_.queue(c.bad);
    server_.queue({.body = OpenAiStandIn::completion(good)});
    LlmJsonRequestPolicy policy;
    if (c.with_validator) policy.response_validator = validator;
    policy.invalid_response_path = invalid_path;
    // Clears the record of the previous case. Otherwise a stale file could pass for a new one, or
    // break the check that a transport failure writes none.
    std::filesystem::remove(invalid_path);
    auto answer = call({text_item("Find the events.")}, policy);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, ordered_json::parse(good));
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), before + 2);
    const auto retry_texts = sent_texts(requests.back());
    // Half a body is a provider failure, not a contract breach. The retry sends the original
    // content alone, and nothing is recorded because there was no complete answer to judge.
    if (c.error.empty()) {
      EXPECT_EQ(retry_texts.size(), 1u);
      EXPECT_FALSE(std::filesystem::exists(invalid_path));
      continue;
    }
    // The original text plus one feedback item. With a validator the feedback quotes the exact
    // error; without one it is a general reminder to return the right shape.
    ASSERT_EQ(retry_texts.size(), 2u);
    if (c.with_validator)
      EXPECT_EQ(retry_texts[1].find("Your previous response violated the response contract: " + c.error + ". Return"),
                0u)
          << retry_texts[1];
    else
      EXPECT_TRUE(retry_texts[1].starts_with("Your previous response violated the response contract. Return exactly"));
    // The record survives the successful retry, so it describes the last breach and not the
    // outcome of the call. Attempt numbers in it start at 1.
    const auto record = nlohmann::json::parse(testing_support::graph_fixture::read_file(invalid_path));
    EXPECT_EQ(record["error"], c.error);
    EXPECT_EQ(record["attempt"], 1);
    EXPECT_EQ(record["request_node"], "event_localize");
    EXPECT_TRUE(record["raw_content"].is_string());
  }

  // An answer that never passes: the last contract error ends the call, after every attempt.
  server_.reply_with({.body = OpenAiStandIn::completion(R"({"events": [{"candidate_id": "c9"}]})")});
  LlmJsonRequestPolicy strict;
  strict.response_validator = validator;
  auto answer = call({text_item("Find the events.")}, strict);
  ASSERT_FALSE(answer);
  // The validator returned an invalid input error, but the caller receives a failed one that
  // carries its message. Callers cannot recognise a contract breach by the error kind.
  EXPECT_EQ(answer.error(),
            common::Error::failed("Custom pipeline stage failed after 3 attempts: unknown candidate_id"));
  // The third request carries the original text and the feedback from the first two failures.
  // Feedback accumulates from one attempt to the next and is not replaced.
  const auto last = sent_texts(server_.requests().back());
  EXPECT_EQ(last.size(), 3u);  // one feedback item per failure with a validator
}

// With a single attempt allowed, both answers have to be accepted at first sight. In the first,
// the object is taken and the later {x} does not spoil it.
TEST_F(LlmPolicyTest, AnswersAroundProseAndSingletonArrays) {
  use(0);
  server_.queue({.body = OpenAiStandIn::completion("Sure, here you go:\n{\"events\": []}\nHope this helps {x}.")});
  auto answer = call();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, ordered_json::parse(R"({"events": []})"));

  server_.queue({.body = OpenAiStandIn::completion(R"([{"events": [1]}])")});
  LlmJsonRequestPolicy unwrap;
  // The same kind of one-object array was a contract breach in the previous test; this flag is
  // what turns it into an accepted answer.
  unwrap.unwrap_singleton_array = true;
  answer = call({text_item("x")}, unwrap);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, ordered_json::parse(R"({"events": [1]})"));
  // Two calls have succeeded by now, so the last line is the one for the unwrapped array.
  EXPECT_NE(lines_with("attempt succeeded").back().find("normalized_singleton_array=true"), std::string::npos);
  EXPECT_EQ(server_.requests().size(), 2u);
}

TEST_F(LlmPolicyTest, PauseDuringBackOffCancelsWithoutAnotherCall) {
  // Changes the gate's phase during the back-off and then waits on the real gate, which returns
  // its cancelled error. The request path passes that error on unchanged instead of wrapping it as
  // a stage failure.
  services_->wait = [this](std::chrono::milliseconds delay) {
    rt_.pause.phase.store(2);
    return rt_.pause.wait(delay);
  };
  use(2);
  server_.queue({.status = 429, .body = "slow down"});
  auto answer = call();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), common::Error::cancelled());
  // The default valid answer was available, so a count of one shows that no retry went out after
  // the interrupted wait.
  EXPECT_EQ(server_.requests().size(), 1u);

  // Paused before an attempt.
  answer = call();
  // The phase is still 2 from the hook above, so this call is refused before it reaches the
  // server. The kind is paused here, not cancelled, because no wait was under way.
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), common::Error::paused("Task processing is paused. Select Continue in Projects first."));
  EXPECT_EQ(server_.requests().size(), 1u);
  rt_.pause.phase.store(0);
}

TEST_F(LlmPolicyTest, RefusedBeforeAnyCall) {
  // use() has not run yet, so the context is still the empty default and the call returns an error
  // instead of dereferencing a missing provider.
  auto answer = call();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), common::Error::failed("LLM provider context is not installed"));

  use(0);
  LlmContent sixteen;
  // A window of 32768 tokens allows 15 images, so 16 is the smallest number that is refused. The
  // request is not trimmed to fit: choosing frames is left to the caller.
  for (int i = 0; i < 16; ++i) sixteen.push_back(image_item());
  answer = call(std::move(sixteen));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), common::Error::invalid_input(
                                "event_localize prepared 16 images, exceeding the request budget of 15; select frames "
                                "before constructing the LLM request"));
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(LlmPolicyTest, OversizedRequestIsCompressedBeforeSending) {
  use(0, 4096);  // input budget: 4096 - 2048 - 1024
  ordered_json table = ordered_json::array();
  // Each row dumps to about 67 to 69 characters, so the table is close to 28000 characters long
  // and cannot fit a 4096-token window unreduced.
  for (int i = 0; i < 400; ++i) table.push_back({{"t", i}, {"note", std::string(50, 'n')}});
  auto answer = call({text_item("Evidence: " + table.dump() + " end"), image_item()});
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_EQ(server_.requests().size(), 1u);
  const auto texts = sent_texts(server_.requests()[0]);
  ASSERT_EQ(texts.size(), 1u);
  // A quarter of the table is roughly 7000 characters, so merely dropping spaces would not pass.
  // The prefix check below shows that the prose before the embedded array is kept.
  EXPECT_LT(texts[0].size(), table.dump().size() / 4);
  EXPECT_TRUE(texts[0].starts_with("Evidence: ["));
  EXPECT_EQ(lines_with("local-ai-budget compressed request task_id=task-7").size(), 1u);

  // A request that fits logs nothing in the budget category.
  lines_.clear();
  ASSERT_TRUE(call());
  EXPECT_TRUE(lines_with("local-ai-budget").empty());
}

// The stand-in answers by request: queued replies first, then rules matched on the body, then
// a schema-valid answer synthesised from the request's own schema.
TEST_F(LlmPolicyTest, StandInAnswersByRequest) {
  use(0);
  server_.answer_when([](const nlohmann::json& body) { return body.dump().find("verify") != std::string::npos; },
                      {.body = OpenAiStandIn::completion(R"({"verified": true})")});
  // Takes over from the fixture's default reply for requests that no queued reply and no rule
  // matches.
  server_.answer_from_schema();
  // Each constraint has a visible effect on the synthesised answer: minItems 1 gives one event,
  // minimum 2.5 becomes its start, the first enum value is its kind, and the unconstrained string
  // is empty.
  const ordered_json schema = {
      {"type", "object"},
      {"required", {"events", "label"}},
      {"properties",
       {{"events",
         {{"type", "array"},
          {"minItems", 1},
          {"items",
           {{"type", "object"},
            {"required", {"start_sec", "kind"}},
            {"properties",
             {{"start_sec", {{"type", "number"}, {"minimum", 2.5}}}, {"kind", {{"enum", {"kill", "win"}}}}}}}}}},
        {"label", {{"type", "string"}}}}}};
  auto synthesised =
      smart_clip::llm::call_json_with_policy(llm_, "event_localize", "p", {text_item("events")}, schema, 64, 0, {});
  ASSERT_TRUE(synthesised) << synthesised.error();
  // Converted to plain json because its objects compare without regard to key order, whereas
  // ordered_json objects are equal only if the keys are in the same order.
  EXPECT_EQ(nlohmann::json(*synthesised),
            nlohmann::json::parse(R"({"events": [{"start_sec": 2.5, "kind": "kill"}], "label": ""})"));
  auto matched =
      smart_clip::llm::call_json_with_policy(llm_, "key_moment", "p", {text_item("please verify")}, schema, 64, 0, {});
  ASSERT_TRUE(matched) << matched.error();
  EXPECT_EQ(*matched, ordered_json::parse(R"({"verified": true})"));
  server_.queue({.body = OpenAiStandIn::completion(R"({"queued": 1})")});
  // The text also matches the "verify" rule, so getting the queued object shows that the queue is
  // consulted first.
  EXPECT_EQ(*call({text_item("please verify")}), ordered_json::parse(R"({"queued": 1})"));
  EXPECT_EQ(server_.requests().size(), 3u);
}

// ---- the context and its budgets --------------------------------------------------------

TEST(LlmContextTest, BudgetsFollowTheContextWindow) {
  runtime::Runtime rt;
  struct Case {
    uint64_t context_tokens;
    std::optional<uint64_t> max_images;
    uint64_t budget;
    double window;
  };
  // The budgets fit 30 images per 65536 tokens, rounded down and kept between 15 and 30: 40000
  // gives 18.3, so 18, and 65535 gives just under 30, so 29. The window is two seconds per image.
  // In the last case the cap of 4 lowers the budget but leaves the window at 60.
  const Case cases[] = {{8192, {}, 15, 30},  {40000, {}, 18, 36},  {49152, {}, 22, 44},
                        {65535, {}, 29, 58}, {100000, {}, 30, 60}, {65536, 4, 4, 60}};
  for (const auto& c : cases) {
    auto config = config_for("http://127.0.0.1:9", 0, c.context_tokens);
    config.capabilities.max_images_per_request = c.max_images;
    const auto llm = LlmExecutionContext::make(
        std::make_shared<local_ai::llm::OpenAiCompatibleLlmProvider>(rt.pause, config), std::nullopt);
    EXPECT_EQ(smart_clip::llm::llm_image_budget(smart_clip::llm::provider_of(llm)), c.budget) << c.context_tokens;
    EXPECT_EQ(smart_clip::llm::llm_default_window_seconds(smart_clip::llm::provider_of(llm)), c.window)
        << c.context_tokens;
  }
  // An empty context throws here, unlike call_json_with_policy, which returns an error for it.
  // Code that asks for budgets must have a provider first.
  EXPECT_THROW(smart_clip::llm::llm_image_budget(smart_clip::llm::provider_of(LlmExecutionContext{})),
               common::InternalError);
}

// A context is a value: each keeps its own task, services of its own when it is given none,
// and a copy handed to another thread carries the same provider, task and services.
TEST(LlmContextTest, ContextsAreValuesThatKeepTheirTask) {
  runtime::Runtime rt;
  auto provider = std::make_shared<local_ai::llm::OpenAiCompatibleLlmProvider>(rt.pause, config_for("x", 0));
  EXPECT_FALSE(LlmExecutionContext{}.provider);
  // No task is given, so the id falls back to "unknown" and the context gets a new set of
  // services.
  const auto outer = LlmExecutionContext::make(provider, std::nullopt);
  EXPECT_EQ(outer.task_id, "unknown");
  ASSERT_TRUE(outer.services);
  {
    const auto inner = LlmExecutionContext::make(provider, "inner", outer.services);
    EXPECT_EQ(inner.task_id, "inner");
    EXPECT_EQ(inner.services, outer.services);
    std::optional<std::string> seen_elsewhere;
    bool same_services = false;
    // The lambda owns its copy of the context, while the results are written through references.
    // Joining at once keeps those references valid and orders the writes before the checks below.
    std::thread([&, copy = inner] {
      seen_elsewhere = copy.task_id;
      same_services = copy.services == outer.services && copy.provider == provider;
    }).join();
    EXPECT_EQ(seen_elsewhere, "inner");
    EXPECT_TRUE(same_services);
  }
  EXPECT_EQ(outer.task_id, "unknown");
  EXPECT_NE(LlmExecutionContext::make(provider, "other").services, outer.services);
}

// ---- token budget and reductions --------------------------------------------------------

TEST(LlmBudgetTest, MiddleTruncationKeepsHeadAndTail) {
  std::string text;
  for (int i = 0; i < 1000; ++i) text += static_cast<char>('a' + i % 26);
  const std::string cut = smart_clip::llm::truncate_middle(text, 400);
  EXPECT_EQ(cut.size(), 400u);
  // The marker takes 52 of the 400 characters. The other 348 are split two to one, 232 from the
  // head and 116 from the tail, so the limit includes the marker.
  EXPECT_EQ(cut, text.substr(0, 232) + std::string(smart_clip::llm::kElisionMarker) + text.substr(1000 - 116));
  // A text exactly at the limit is returned whole, without a marker.
  EXPECT_EQ(smart_clip::llm::truncate_middle(text.substr(0, 400), 400), text.substr(0, 400));
  // Characters, not bytes: a two-byte character is never split.
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "\xC3\xA9";
  const std::string wide_cut = smart_clip::llm::truncate_middle(wide, 60);
  // With a limit of 60 characters the marker leaves 8, at two bytes each: 52 + 16 = 68 bytes. The
  // result can therefore be longer in bytes than the limit.
  EXPECT_EQ(wide_cut.size(), 52u + 2 * 8);
  // Every text costs a fixed 8, even an empty one. Four ASCII characters add 2, and a hundred
  // two-byte characters add 100.
  EXPECT_EQ(smart_clip::llm::text_token_weight(wide), 8u + 100);
  EXPECT_EQ(smart_clip::llm::text_token_weight(""), 8u);
  EXPECT_EQ(smart_clip::llm::text_token_weight("abcd"), 10u);
}

TEST(LlmBudgetTest, EmbeddedJsonIsCompactedOnlyWhereThatShortensIt) {
  ordered_json numbers = ordered_json::array();
  for (int i = 0; i < 100; ++i) numbers.push_back(i);
  // A long array is thinned to 64 entries instead of being cut off, and its first and last
  // elements survive, so a time series still spans its full range.
  const auto compacted = ordered_json::parse(smart_clip::llm::compact_embedded_json(numbers.dump(), 1));
  ASSERT_EQ(compacted.size(), 64u);
  EXPECT_EQ(compacted.front(), 0);
  EXPECT_EQ(compacted.back(), 99);

  struct Case {
    std::string text;
    std::string expected;
  };
  // Compacting also sorts keys, as the first case shows, and a brace inside a string does not end
  // the block. Text that is not JSON, unclosed or too deeply nested stays byte for byte as it was,
  // and the scan still reaches a valid block after it.
  const std::vector<Case> cases = {
      {R"(see {"b": "x}y", "a": [1, 2]} done)", R"(see {"a":[1,2],"b":"x}y"} done)"},
      {"braces {around} a bare word", "braces {around} a bare word"},
      {R"(already {"a":1})", R"(already {"a":1})"},
      {R"(broken {"a": [1, 2} inner {"k": [1, 2, 3]} )", R"(broken {"a": [1, 2} inner {"k":[1,2,3]} )"},
      {"unclosed [1, 2, 3", "unclosed [1, 2, 3"},
      {"deep " + std::string(20000, '[') + std::string(20000, ']') + " {\"k\": 1}",
       "deep " + std::string(20000, '[') + std::string(20000, ']') + " {\"k\":1}"},
  };
  for (const auto& c : cases) EXPECT_EQ(smart_clip::llm::compact_embedded_json(c.text, 1), c.expected) << c.text;
}

TEST(LlmBudgetTest, LadderCutsLongTextsAndShrinksByAFifth) {
  struct Case {
    size_t chars;
    size_t after_text_pass;
  };
  // Budget 0: every step runs. A text pass cuts texts over 512 characters; the shrink then
  // cuts every text over 128 by a fifth, three times.
  for (const auto& c : std::vector<Case>{{500, 500}, {600, 512}}) {
    LlmContent content = {text_item(std::string(c.chars, 'w'))};
    // With a budget of 0 no reduction is ever enough, so the ladder runs to its end and the
    // counters show how often each step took effect.
    auto result = smart_clip::llm::fit_request_to_budget("", content, ordered_json(), 0, 0);
    EXPECT_EQ(result.text_passes, c.after_text_pass == c.chars ? 0 : 1);
    EXPECT_EQ(result.context_retries, 3);
    size_t expected = c.after_text_pass;
    // Integer division rounds down at each step: 500 becomes 400, 320, 256, and 512 becomes 409,
    // 327, 261. The floor of 128 is not reached in either case.
    for (int i = 0; i < 3; ++i) expected = std::max<size_t>(128, 4 * expected / 5);
    EXPECT_EQ(content[0]["text"].get<std::string>().size(), expected);
  }
  LlmContent one = {text_item(std::string(500, 'w'))};
  EXPECT_TRUE(smart_clip::llm::shrink_request_context_by_20_percent(one));
  EXPECT_EQ(one[0]["text"].get<std::string>().size(), 400u);
  LlmContent small = {text_item(std::string(128, 'w')), image_item()};
  // A text of exactly 128 characters is already at the floor and images are not reduced, so
  // nothing changes and the result is false.
  EXPECT_FALSE(smart_clip::llm::shrink_request_context_by_20_percent(small));

  auto budget = smart_clip::llm::request_budget(32768, 2048, 1024);
  EXPECT_EQ(budget.output_reserve, 2048u);
  // 32768 - 2048 - 1024 = 29696.
  EXPECT_EQ(budget.input_budget, 29696u);
  // Asking for only 100 output tokens still reserves 256.
  EXPECT_EQ(smart_clip::llm::request_budget(32768, 100, 1024).output_reserve, 256u);
  // The reserve and margin exceed the window here. The values are unsigned, so the result must be
  // held at 0, or it would wrap to a huge budget.
  EXPECT_EQ(smart_clip::llm::request_budget(1000, 5000, 1024).input_budget, 0u);
}

TEST(LlmBudgetTest, SummariesAndShapes) {
  EXPECT_EQ(smart_clip::llm::safe_error_summary("  two  words\n\tand\r\nmore  "), "two words and more");
  EXPECT_EQ(smart_clip::llm::safe_error_summary(" \n "), "<empty>");
  EXPECT_EQ(smart_clip::llm::safe_error_summary(std::string(500, 'x')), std::string(400, 'x') + "...");
  ordered_json wide = ordered_json::object();
  // Inserts the 15 keys from o down to a. The expected text shows that the keys are sorted before
  // the first 12 are taken, not listed in insertion order.
  for (char c = 'o'; c > 'o' - 15; --c) wide[std::string(1, c)] = 1;
  EXPECT_EQ(smart_clip::llm::json_shape(wide), "object(keys=a,b,c,d,e,f,g,h,i,j,k,l)");
  EXPECT_EQ(smart_clip::llm::json_shape(ordered_json::array({1, 2})), "array(len=2)");
  EXPECT_EQ(smart_clip::llm::json_shape(ordered_json(1.5)), "number");
  EXPECT_EQ(smart_clip::llm::json_shape(ordered_json()), "null");
  EXPECT_EQ(smart_clip::llm::extract_response_json("").error().message(),
            "Gemma response did not contain complete JSON");
  // The square bracket never closes, so it forms no block to skip, and the search goes on to the
  // object after it.
  EXPECT_EQ(*smart_clip::llm::extract_response_json("text [broken {\"a\": 1} tail"), ordered_json::parse(R"({"a":1})"));
}

}  // namespace
