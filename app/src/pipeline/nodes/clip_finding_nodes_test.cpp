// The node kinds the clip-finding driver runs besides the candidate stages: game detection
// (both passes) and the clip understanding, called as the engine calls them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>

#include "perception/game_identity/game_identity_worker.hpp"
#include "pipeline/nodes/clip_understand.hpp"
#include "pipeline/nodes/game_detect.hpp"
#include "runtime/runtime.hpp"
#include "smart_clip/highlights/clip_finding_result.hpp"
#include "testing/graph_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace pipeline::nodes;

pipeline::graph::NodeExecutionContext context(const char* node_id, nlohmann::ordered_json parameters) {
  pipeline::graph::NodeExecutionContext ctx;
  ctx.node_id = node_id;
  ctx.node_type = node_id;
  ctx.parameters = common::json::Value(std::move(parameters));
  return ctx;
}

struct ClipFindingNodes : ::testing::Test {
  testing_support::graph_fixture::TempDir dir;
  bool cancelled = false;
  pipeline::graph::NodeServices node;
  std::vector<smart_clip::TimedFrame> frames = {{0.0, "f0.jpg"}, {70.0, "f1.jpg"}};
  std::vector<json> sessions = {json{{"start_sec", 0.0}, {"end_sec", 90.0}}};
  void SetUp() override {
    node.work_dir = dir.path;
    node.is_cancelled = [this] { return cancelled; };
  }
};

TEST_F(ClipFindingNodes, CancelledNodesWriteNothing) {
  cancelled = true;
  const json document{{"a", 1}};
  GameDetectServices detect{{node}, dir.path / "config", frames, sessions, dir.path / "session-game-detections.json"};
  GameDetectAggregateServices aggregate{{node}, document, dir.path / "game-detection.json"};
  ClipUnderstandServices understand{{node}, document, dir.path / "understanding.json"};
  auto a = GameDetectNode{}.execute(context("game.detect.sessions", {}), detect);
  auto b = GameDetectAggregateNode{}.execute(context("game.detect.aggregate", {}), aggregate);
  auto c = ClipUnderstandNode{}.execute(context("clip.understand.priority", {}), understand);
  for (const auto* r : {&a, &b, &c}) {
    ASSERT_FALSE(r->has_value());
    EXPECT_TRUE(r->error().is_cancelled());
    EXPECT_EQ(r->error().message(), "cancelled");
  }
  EXPECT_TRUE(fs::is_empty(dir.path));
}

TEST_F(ClipFindingNodes, GameDetectionPublishesOneProfilePerSession) {
  GameDetectServices detect{
      {node}, dir.path / "release" / "config", frames, sessions, dir.path / "session-game-detections.json"};
  auto r = GameDetectNode{}.execute(context("game.detect.sessions", {}), detect);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->outputs, std::vector<fs::path>{detect.output_path});
  auto stored = smart_clip::understanding::load_json(detect.output_path);
  ASSERT_TRUE(stored && stored->is_array());
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0]["game_slug"], "");
  EXPECT_EQ((*stored)[0]["classifier_version"], "release");

  const json document{{"game_name", "generic"}, {"sessions", json::array()}};
  GameDetectAggregateServices aggregate{{node}, document, dir.path / "game-detection.json"};
  ASSERT_TRUE(GameDetectAggregateNode{}.execute(context("game.detect.aggregate", {}), aggregate).has_value());
  EXPECT_EQ(smart_clip::understanding::load_json(aggregate.output_path), std::optional<json>(document));
}

// A release with the identity model: the node hands the session's frames to the identity
// workers (here a stand-in program that appends a line to "runs" and then does `body`).
struct IdentityWorkers : ClipFindingNodes {
  runtime::Runtime rt;
  fs::path config;
  std::unique_ptr<perception::game_identity::IdentityLauncher> launcher;
  std::vector<std::string> messages;
  void SetUp() override {
    ClipFindingNodes::SetUp();
    config = dir.path / "3.1" / "config";
    fs::create_directories(config);
    testing_support::graph_fixture::write_file(dir.path / "3.1" / "models" / "game_identity" / "best.onnx", "onnx");
    node.progress_sink = [this](const std::string& message, double) -> std::expected<void, common::Error> {
      messages.push_back(message);
      return {};
    };
  }
  void worker(const std::string& body) {
    const fs::path script = dir.path / "worker.sh";
    testing_support::graph_fixture::write_file(script, "#!/bin/sh\necho run >> '" + (dir.path / "runs").string() + "'\n" + body + "\n");
    fs::permissions(script, fs::perms::owner_all);
    launcher =
        std::make_unique<perception::game_identity::IdentityLauncher>(perception::game_identity::IdentityLauncher{
            {rt.workers, [script] { return std::expected<fs::path, common::Error>(script); },
             std::chrono::milliseconds(10)}});
  }
  size_t runs() const {
    std::ifstream in(dir.path / "runs");
    size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  bool run_folder_left() const {
    for (const auto& e : fs::directory_iterator(dir.path))
      if (e.path().filename().string().starts_with("identity-worker-")) return true;
    return false;
  }
};

TEST_F(IdentityWorkers, TheSessionsGameComesFromTheIdentityWorkers) {
  worker(R"(printf 1 > "$4"; printf '{"backend":"CPU","profiles":[{"game_slug":"crimson-blade-saga"}]}' > "$3")");
  GameDetectServices detect{{node},        config, frames, sessions, dir.path / "session-game-detections.json",
                            launcher.get()};
  auto r = GameDetectNode{}.execute(context("game.detect.sessions", {}), detect);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  auto stored = smart_clip::understanding::load_json(detect.output_path);
  ASSERT_TRUE(stored && stored->size() == 1u);
  EXPECT_EQ((*stored)[0]["game_slug"], "crimson-blade-saga");
  EXPECT_EQ((*stored)[0]["classifier_version"], "3.1");
  EXPECT_EQ(runs(), 1u) << "the accelerated run answered";
  EXPECT_FALSE(run_folder_left());
  EXPECT_NE(std::find(messages.begin(), messages.end(), "CPU"), messages.end()) << "the worker's final report";

  // Without a way to start the workers the node says so and publishes nothing.
  fs::remove(detect.output_path);
  GameDetectServices none{{node}, config, frames, sessions, dir.path / "session-game-detections.json"};
  auto refused = GameDetectNode{}.execute(context("game.detect.sessions", {}), none);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is_unavailable()) << refused.error().message();
  EXPECT_FALSE(fs::exists(detect.output_path));
}

TEST_F(IdentityWorkers, ACancelledTaskStopsTheWorkerAndLeavesTheNodeInterrupted) {
  worker("sleep 600");
  // Cancelled once the worker runs (it has written "runs").
  node.progress_sink = [this](const std::string& message, double) -> std::expected<void, common::Error> {
    if (message.starts_with("Identifying gameplay with CNN (") && runs() > 0) cancelled = true;
    return {};
  };
  GameDetectServices detect{{node},        config, frames, sessions, dir.path / "session-game-detections.json",
                            launcher.get()};
  auto r = GameDetectNode{}.execute(context("game.detect.sessions", {}), detect);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_cancelled()) << r.error().message();
  EXPECT_EQ(runs(), 1u) << "no CPU run after a cancellation";
  EXPECT_FALSE(run_folder_left());
  EXPECT_FALSE(fs::exists(detect.output_path));
}

TEST_F(ClipFindingNodes, ClipUnderstandingNamesItsModeInTheMetadata) {
  struct Case {
    nlohmann::ordered_json parameters;
    const char* mode;  // null: refused
  } cases[] = {{nlohmann::ordered_json::object(), ""},
               {{{"mode", "candidate_review"}}, "candidate_review"},
               {{{"mode", "candidate_render"}, {"other", 1}}, "candidate_render"},
               {{{"mode", 3}}, nullptr}};
  const json document{{"clips", json::array()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parameters.dump());
    fs::remove(dir.path / "understanding.json");
    ClipUnderstandServices understand{{node}, document, dir.path / "understanding.json"};
    auto r = ClipUnderstandNode{}.execute(context("clip.understand.aggregate", c.parameters), understand);
    if (!c.mode) {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().message().starts_with(
          "Invalid parameters for pipeline node clip.understand.aggregate (clip.understand.aggregate): "))
          << r.error().message();
      EXPECT_FALSE(fs::exists(understand.output_path));
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->metadata.get(), (nlohmann::ordered_json{{"mode", c.mode}}));
    EXPECT_EQ(smart_clip::understanding::load_json(understand.output_path), std::optional<json>(document));
  }
}

}  // namespace
