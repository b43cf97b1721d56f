// The event.localize and highlight.select nodes: cancellation, parameters, the stage under
// the task's language-model context and the published document.
#include "pipeline/nodes/understanding_nodes.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/json/json_value.hpp"
#include "smart_clip/understanding/understanding_prompts.hpp"
#include "testing/llm_stage_fixture.hpp"

namespace {

using nlohmann::json;
using testing_support::LlmStageFixture;
using testing_support::OpenAiStandIn;

pipeline::graph::NodeExecutionContext node_context(const char* node_id, const char* type,
                                                   nlohmann::ordered_json params) {
  pipeline::graph::NodeExecutionContext ctx;
  ctx.node_id = node_id;
  ctx.node_type = type;
  ctx.job_id = "task-7";
  ctx.parameters = common::json::Value(std::move(params));
  return ctx;
}

class UnderstandingNodesTest : public ::testing::Test {
 protected:
  LlmStageFixture f_;
  std::vector<std::pair<std::string, double>> progress_;
  bool cancel_ = false;
  pipeline::graph::NodeServices node_{
      f_.dir.path / "analysis",
      [this](const std::string& message, double fraction) -> std::expected<void, common::Error> {
        progress_.emplace_back(message, fraction);
        return {};
      },
      [this] { return cancel_; },
      nullptr,
      0.5,
      0.25};
  std::vector<json> candidates_{json{{"start_sec", 10}, {"end_sec", 40}, {"session_index", 0}}};
  json sessions_ = json::array({json{{"game_name", "Apex Legends"}}});
  std::vector<smart_clip::TimedFrame> frames_;
  json transcript_ = json::object();
  std::vector<std::string> strategies_{"sliding_window"};

  pipeline::nodes::EventLocalizeServices localize_services() {
    return pipeline::nodes::EventLocalizeServices{{node_},
                                                  f_.provider(),
                                                  std::nullopt,
                                                  f_.services,
                                                  f_.dir.path / "analysis",
                                                  candidates_,
                                                  sessions_,
                                                  frames_,
                                                  transcript_,
                                                  f_.dir.path / "source.mp4",
                                                  f_.dir.path / "repair",
                                                  f_.dir.path / "analysis" / "event-timeline.json"};
  }
};

TEST_F(UnderstandingNodesTest, EventLocalizeRunsTheStageAndPublishesItsDocument) {
  f_.server.reply_with(
      {.body = OpenAiStandIn::completion(
           R"({"events": [{"start_sec": 12, "end_sec": 20, "event_type": "idle", "confidence": 0.5}]})")});
  auto services = localize_services();
  auto result = pipeline::nodes::EventLocalizeNode{}.execute(
      node_context("event.localize.aggregate", "event.localize", {{"maxConcurrency", 2}}), services);
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_EQ(result->outputs, (std::vector<std::filesystem::path>{services.output_path}));
  const json doc = json::parse(testing_support::graph_fixture::read_file(services.output_path));
  EXPECT_EQ(doc["schema_version"], "local-smart-clip-v3");
  EXPECT_EQ(doc["candidates"][0]["events"][0]["event_type"], "idle");
  ASSERT_EQ(progress_.size(), 1u);
  EXPECT_EQ(progress_[0], (std::pair<std::string, double>{"Localizing event timelines 1-1/1", 0.5}));
  EXPECT_EQ(services.provider.use_count(), 1) << "the stage keeps nothing of its context";
}

TEST_F(UnderstandingNodesTest, RefusalsComeBeforeAnyWork) {
  auto services = localize_services();
  auto bad = pipeline::nodes::EventLocalizeNode{}.execute(
      node_context("event.localize.priority", "event.localize", {{"maxConcurrency", "two"}}), services);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(
      bad.error().message().starts_with("Invalid parameters for pipeline node event.localize.priority "
                                        "(event.localize): "))
      << bad.error().message();
  cancel_ = true;
  auto cancelled = pipeline::nodes::EventLocalizeNode{}.execute(
      node_context("event.localize.priority", "event.localize", {{"maxConcurrency", 2}}), services);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is_cancelled());
  EXPECT_FALSE(std::filesystem::exists(services.output_path));
  EXPECT_TRUE(f_.server.requests().empty());

  // A candidate whose requests keep failing is recorded with its reason and dropped: the
  // node's document says so, and the run decides what to do with what is left.
  cancel_ = false;
  f_.server.reply_with({.status = 500, .body = "model crashed"});
  auto failed = pipeline::nodes::EventLocalizeNode{}.execute(
      node_context("event.localize.priority", "event.localize", {{"maxConcurrency", 1}}), services);
  ASSERT_TRUE(failed) << failed.error().message();
  ASSERT_TRUE(std::filesystem::exists(services.output_path));
  const auto document = json::parse(testing_support::graph_fixture::read_file(services.output_path));
  ASSERT_EQ(document["failed_candidates"].size(), 1u) << document.dump();
  EXPECT_NE(document["failed_candidates"][0]["reason"].get<std::string>().find("model crashed"), std::string::npos);
  EXPECT_TRUE(document["candidates"].empty());
}

TEST_F(UnderstandingNodesTest, HighlightSelectPublishesTheScript) {
  f_.server.answer_from_schema();
  const json timeline = {{"candidates", json::array()}, {"schema_version", "local-smart-clip-v3"}};
  pipeline::nodes::HighlightSelectServices services{{node_},
                                                    f_.provider(),
                                                    std::nullopt,
                                                    f_.services,
                                                    frames_,
                                                    transcript_,
                                                    sessions_,
                                                    candidates_,
                                                    timeline,
                                                    strategies_,
                                                    f_.dir.path / "analysis" / "highlight-script.stage.json",
                                                    600};
  auto missing = pipeline::nodes::HighlightSelectNode{}.execute(
      node_context("highlight.select.aggregate", "highlight.select", {{"maxConcurrency", 1}}), services);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("requestedStrategy"), std::string::npos);

  auto result = pipeline::nodes::HighlightSelectNode{}.execute(
      node_context("highlight.select.aggregate", "highlight.select",
                   {{"requestedStrategy", "emotion_anchor"}, {"maxConcurrency", 0}}),
      services);
  ASSERT_TRUE(result) << result.error().message();
  const json doc = json::parse(testing_support::graph_fixture::read_file(services.output_path));
  // The schema's smallest answer has no highlight; the candidate's fallback fills the coverage.
  ASSERT_EQ(doc["highlights"].size(), 1u);
  EXPECT_EQ(doc["highlights"][0]["reason"], "Retained to satisfy the minimum clip coverage for the source duration.");
  ASSERT_EQ(progress_.size(), 1u);
  EXPECT_EQ(progress_[0], (std::pair<std::string, double>{"Scoring highlight candidates 1/1", 0.75}));
}

}  // namespace
