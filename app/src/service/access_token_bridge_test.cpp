#include "service/access_token_bridge.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using service::Bridge;

// A page stand-in: records the request ids of the events it receives.
struct Page {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> ids;

  service::Emitter emitter() {
    return [this](const std::string& event, const std::string& payload) -> std::expected<void, common::Error> {
      EXPECT_EQ(event, "access-token-request");
      auto value = nlohmann::json::parse(payload);
      EXPECT_EQ(value.size(), 1u);
      std::lock_guard<std::mutex> lock(mutex);
      ids.push_back(value.at("requestId").get<std::string>());
      cv.notify_all();
      return {};
    };
  }
  std::string wait_for_request(size_t index) {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return ids.size() > index; });
    return ids[index];
  }
};

TEST(AccessTokenBridge, WithNoAnswerFailsAfterTenSecondsAndForgetsTheRequest) {
  Bridge bridge;
  Page page;
  const auto start = std::chrono::steady_clock::now();
  auto token = bridge.fetch_access_token(page.emitter());
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message(), "Timed out waiting for access token from UI; please sign in again");
  EXPECT_GE(waited, std::chrono::seconds(10));
  EXPECT_EQ(bridge.pending_count(), 0u);
  ASSERT_EQ(page.ids.size(), 1u);
  EXPECT_EQ(page.ids[0].size(), 36u) << "a hyphenated UUID";
  // The late answer succeeds for the page and reaches no one.
  EXPECT_TRUE(bridge.provide_access_token(page.ids[0], std::string("late")));
}

TEST(AccessTokenBridge, EachWaitingFetchGetsTheTokenOfItsOwnRequest) {
  Bridge bridge;
  Page page;
  std::expected<std::string, common::Error> first, second;
  std::thread a([&] { first = bridge.fetch_access_token(page.emitter()); });
  const std::string id_a = page.wait_for_request(0);
  std::thread b([&] { second = bridge.fetch_access_token(page.emitter()); });
  const std::string id_b = page.wait_for_request(1);
  EXPECT_NE(id_a, id_b);
  EXPECT_EQ(bridge.pending_count(), 2u);
  ASSERT_TRUE(bridge.provide_access_token("  " + id_b + " ", std::string("  token-b \n")));
  ASSERT_TRUE(bridge.provide_access_token(id_a, std::string("token-a")));
  a.join();
  b.join();
  EXPECT_EQ(first ? *first : "error: " + first.error().message(), "token-a");
  EXPECT_EQ(second ? *second : "error: " + second.error().message(), "token-b") << "trimmed by the waiting side";
  EXPECT_EQ(bridge.pending_count(), 0u);
  EXPECT_TRUE(bridge.provide_access_token(id_a, std::string("again"))) << "a second answer has no effect";
}

TEST(AccessTokenBridge, BlankAnswersAndBadIdsGetTheirTexts) {
  struct Case {
    std::optional<std::string> answer;
  };
  for (const Case& c : {Case{std::nullopt}, Case{std::string("   ")}, Case{std::string("")}}) {
    Bridge bridge;
    Page page;
    std::expected<std::string, common::Error> token;
    std::thread t([&] { token = bridge.fetch_access_token(page.emitter()); });
    ASSERT_TRUE(bridge.provide_access_token(page.wait_for_request(0), c.answer));
    t.join();
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().message(), "Please sign in before using clip features");
  }
  Bridge bridge;
  EXPECT_EQ(bridge.provide_access_token("", std::string("t")).error().message(), "request_id is required");
  EXPECT_EQ(bridge.provide_access_token(" \t", std::string("t")).error().message(), "request_id is required");
  EXPECT_TRUE(bridge.provide_access_token("never-issued", std::string("t")));
}

TEST(AccessTokenBridge, AFailedEmitLeavesNoEntry) {
  Bridge bridge;
  auto token =
      bridge.fetch_access_token([](const std::string&, const std::string&) -> std::expected<void, common::Error> {
        return std::unexpected(common::Error::failed("no event loop"));
      });
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message(), "Failed to request access token from UI: no event loop");
  EXPECT_EQ(bridge.pending_count(), 0u);
}

}  // namespace
