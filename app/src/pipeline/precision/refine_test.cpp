// The precision refinement of clip production against a real run store, real media and the
// language-model stand-in: reuse, failure records and resume, adoption across passes, the
// parallel batches, facecam hints and the precision.visual node kinds.
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "media/kestrova_ffi.hpp"
#include "pipeline/graph/runner.hpp"
#include "pipeline/graphs/pipelines.hpp"
#include "pipeline/nodes/precision_visual.hpp"
#include "pipeline/nodes/registry.hpp"
#include "pipeline/precision/refine.hpp"
#include "runtime/runtime.hpp"
#include "smart_clip/llm/llm_context.hpp"
#include "testing/gameplay_video.hpp"
#include "testing/graph_fixture.hpp"
#include "testing/openai_stand_in.hpp"
#include "testing/precision_answers.hpp"

namespace {

using nlohmann::json;
using testing_support::OpenAiStandIn;
namespace fs = std::filesystem;

// Valid answers for the clip whose bounds the request's schema carries.
constexpr auto answer_for = &testing_support::precision_answer_for;
constexpr auto bounds_of = &testing_support::precision_request_bounds;

// Scripted detections: one stable face in the top-right corner of every sample.
class CornerFaceDetector final : public perception::face_detection::FaceDetector {
 public:
  std::expected<perception::face_detection::FaceDetectionOutput, common::Error> detect(
      const std::vector<perception::face_detection::TimedImage>& frames, const fs::path&) const override {
    perception::face_detection::FaceDetectionOutput out{{}, "CPU"};
    for (const auto& f : frames)
      out.frames.push_back({static_cast<uint64_t>(std::llround(f.time_sec * 1000)),
                            {{{0.85f, 0.05f, 0.05f, 0.08f}, 0.9f}, {{0.45f, 0.45f, 0.1f, 0.1f}, 0.6f}}});
    calls++;
    return out;
  }
  std::string model_sha256() const override { return std::string(64, 'a'); }
  mutable std::atomic<int> calls{0};
};

class PrecisionRefineTest : public ::testing::Test {
 protected:
  testing_support::graph_fixture::TempDir tmp_;
  runtime::Runtime rt_;
  OpenAiStandIn server_;
  std::shared_ptr<smart_clip::llm::LlmRequestServices> services_ =
      std::make_shared<smart_clip::llm::LlmRequestServices>();
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<std::pair<std::string, double>> progress_;
  std::set<uint64_t> failing_starts_;
  std::atomic<int> contract_breaches_{0};  // answers to give with a capitalised beat role
  fs::path workspace_;
  pipeline::precision::PrecisionRefinementInputs inputs_;

  void SetUp() override {
    workspace_ = tmp_.path / "task-42";
    fs::create_directories(workspace_ / "frames");
    inputs_.source = tmp_.path / "source.mp4";
    ASSERT_TRUE(testing_support::make_gameplay_video(inputs_.source, 20, {}));
    for (int t = 1; t < 20; t += 2) {
      fs::path frame = workspace_ / "frames" / ("frame-" + std::to_string(t) + ".jpg");
      ASSERT_TRUE(media::extract_thumbnail(inputs_.source, frame, t, 320).has_value());
      inputs_.frames.push_back({static_cast<double>(t), frame.string()});
    }
    inputs_.game = "Apex Legends";
    inputs_.request_services = services_;
    services_->gate = &rt_.pause;
    services_->wait = [](std::chrono::milliseconds) -> std::expected<void, common::Error> { return {}; };
    services_->log = [this](std::string_view, std::string_view category, std::string_view message,
                            std::optional<std::string_view>) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(std::string(category) + " " + std::string(message));
    };
    server_.answer_with([this](const json& body) -> std::optional<OpenAiStandIn::Reply> {
      auto [lo, hi] = bounds_of(body);
      if (failing_starts_.count(lo)) return OpenAiStandIn::Reply{.status = 500, .body = "broken"};
      json answer = answer_for(lo, hi);
      if (contract_breaches_.fetch_sub(1) > 0) answer["beats"][0]["role"] = "Setup";
      return OpenAiStandIn::Reply{.body = OpenAiStandIn::completion(answer.dump())};
    });
    start_run();
  }

  void start_run() {
    auto registry = pipeline::nodes::registry();
    ASSERT_TRUE(registry.has_value());
    pipeline::graphs::ClientPipelineParameters p;
    p.preferences = common::json::Value(nlohmann::ordered_json{{"analysisMode", "full"}});
    auto runner = pipeline::graph::GraphRunner::start(
        workspace_ / "clip-production.sqlite3",
        pipeline::graphs::build_clip_production(pipeline::graphs::ClientPipelineKind::FullAnalysis, p), *registry,
        "task-42", {});
    ASSERT_TRUE(runner.has_value()) << runner.error();
    advance_to("precision.visual.priority");
  }

  // Records every binding before `target`, in graph order, as done.
  void advance_to(const std::string& target) {
    auto registry = pipeline::nodes::registry();
    auto runner = pipeline::graph::GraphRunner::attach(workspace_ / "clip-production.sqlite3", *registry);
    ASSERT_TRUE(runner.has_value()) << runner.error();
    for (const auto& binding : runner->graph().nodes) {
      if (binding.id == target) return;
      const fs::path output = workspace_ / (binding.id + ".json");
      if (!fs::exists(output)) testing_support::graph_fixture::write_file(output, "{}");
      const std::string key =
          binding.completion_shard.empty() ? binding.id : binding.id + "/" + binding.completion_shard;
      if (runner->store().is_completed_for_input(key, "upstream", {output})) continue;
      auto adopted = runner->store().adopt_completed(key, "upstream", {output});
      ASSERT_TRUE(adopted.has_value()) << key << ": " << adopted.error();
    }
  }

  // The client's time-out of every request.
  uint64_t request_timeout_seconds_ = 10;

  std::shared_ptr<local_ai::llm::LlmProvider> provider(uint64_t concurrency) {
    auto config = testing_support::stand_in_config(server_.base_url());
    config.capabilities.max_concurrency = concurrency;
    config.capabilities.request_timeout_seconds = request_timeout_seconds_;
    return std::make_shared<local_ai::llm::OpenAiCompatibleLlmProvider>(rt_.pause, config);
  }

  static json document(int clips) {
    json doc = {{"schema_version", "1.0"}, {"mode", "single_clip"}, {"clips", json::array()}};
    for (int i = 0; i < clips; ++i)
      doc["clips"].push_back({{"clip_id", "clip-" + std::to_string(i + 1)},
                              {"source_start_ms", 2000u + 6000u * i},
                              {"source_end_ms", 6000u + 6000u * i},
                              {"evidence_coverage", json::object()},
                              {"diagnostics", json::array()}});
    return doc;
  }

  std::expected<void, common::Error> refine(json& doc, uint64_t concurrency = 1,
                                            const std::string& node = "precision.visual.priority") {
    pipeline::graph::NodeServices node_services;
    node_services.work_dir = workspace_;
    node_services.progress_sink = [this](const std::string& message,
                                         double fraction) -> std::expected<void, common::Error> {
      std::lock_guard<std::mutex> lock(mutex_);
      progress_.push_back({message, fraction});
      return {};
    };
    return pipeline::precision::refine_single_clip_understanding(provider(concurrency), inputs_, workspace_, doc, node,
                                                                 node_services, [] { return false; });
  }

  // The clip starts of the requests received since `from`.
  std::vector<uint64_t> requested_starts(size_t from = 0) {
    std::vector<uint64_t> starts;
    auto requests = server_.requests();
    for (size_t i = from; i < requests.size(); ++i) starts.push_back(bounds_of(json::parse(requests[i].body)).first);
    return starts;
  }

  std::vector<std::string> lines_with(std::string_view phrase) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> found;
    for (const auto& line : lines_)
      if (line.find(phrase) != std::string::npos) found.push_back(line);
    return found;
  }

  fs::path clip_dir(const std::string& id) { return workspace_ / "single-clip-precision" / id; }
};

TEST_F(PrecisionRefineTest, ARerunSendsNoRequestAndADeletedResultReusesItsStoredResponse) {
  json doc = document(3);
  ASSERT_TRUE(refine(doc).has_value());
  EXPECT_EQ(server_.requests().size(), 3u);
  // The first clip (2..6 s) sends its window's frame (every other one of 3 s and 5 s), the
  // prompt, then the schema.
  const json content = json::parse(server_.requests()[0].body)["messages"][1]["content"];
  ASSERT_EQ(content.size(), 3u);
  EXPECT_EQ(content[0]["type"], "image_url");
  EXPECT_TRUE(content[0]["image_url"]["url"].get<std::string>().starts_with("data:image/jpeg;base64,"));
  const std::string prompt = content[1]["text"];
  EXPECT_TRUE(
      prompt.starts_with("Game: Apex Legends\nClip bounds: 2000-6000 ms\nAttached temporal frame source "
                         "timestamps: [3000]\nFill these requested fields: [\"share_copy\","))
      << prompt.substr(0, 200);
  EXPECT_TRUE(content[2]["text"].get<std::string>().starts_with("Return every required field in this JSON schema"));
  EXPECT_EQ(json::parse(server_.requests()[0].body)["max_tokens"], 4096);
  for (const json& clip : doc["clips"]) {
    EXPECT_EQ(clip["precision"]["status"], "completed") << clip.dump();
    EXPECT_EQ(clip["precision"]["model"], "gemma-4-e4b");
    EXPECT_EQ(clip["precision"]["frame_source"], "preprocess");
    EXPECT_EQ(clip["title"], "Clean kill");
    EXPECT_EQ(clip["precision"]["facecam_analysis"]["sample_count"], 5);
    EXPECT_EQ(clip["precision"]["face_detector"]["backend"], "unavailable");
  }
  EXPECT_TRUE(fs::exists(clip_dir("clip-2") / "analysis.json"));
  EXPECT_TRUE(fs::exists(clip_dir("clip-2") / "response.json"));
  EXPECT_EQ(fs::directory_iterator(clip_dir("clip-2") / "facecam-frames") != fs::directory_iterator(), true);
  EXPECT_EQ(lines_with("YuNet unavailable for clip clip-1; continuing without hints: ").size(), 1u);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ASSERT_FALSE(progress_.empty());
    EXPECT_EQ(progress_.front().first, "Refining clip evidence 1/3");
  }

  // The same document again: every clip is reused from the run store.
  json again = document(3);
  ASSERT_TRUE(refine(again).has_value());
  EXPECT_EQ(server_.requests().size(), 3u);
  EXPECT_EQ(again["clips"][1]["precision"]["status"], "completed");

  // A deleted result is refined again, with the stored response of its own request node.
  fs::remove(clip_dir("clip-1") / "analysis.json");
  json third = document(3);
  ASSERT_TRUE(refine(third).has_value());
  EXPECT_EQ(server_.requests().size(), 3u);
  EXPECT_EQ(lines_with("reused response clip_id=clip-1 from=precision.visual.priority/clip-1/request "
                       "to=precision.visual.priority/clip-1/request")
                .size(),
            1u);
  EXPECT_TRUE(fs::exists(clip_dir("clip-1") / "analysis.json"));

  // A clip already final is passed over, even with its files gone.
  fs::remove_all(workspace_ / "single-clip-precision");
  ASSERT_TRUE(refine(third).has_value());
  EXPECT_FALSE(fs::exists(clip_dir("clip-1") / "analysis.json"));
}

TEST_F(PrecisionRefineTest, APersistentFailureIsRecordedTheNextClipCompletesAndTheNextRunRetriesOnlyIt) {
  failing_starts_ = {8000};
  json doc = document(3);
  ASSERT_TRUE(refine(doc).has_value());
  const json failure = json::parse(testing_support::graph_fixture::read_file(clip_dir("clip-2") / "failure.json"));
  EXPECT_EQ(failure["status"], "failed");
  EXPECT_EQ(failure["stage"], "llm_response");
  EXPECT_EQ(failure["retryable_on_resume"], true);
  EXPECT_EQ(doc["clips"][1]["precision"], failure);
  EXPECT_NE(std::find(doc["clips"][1]["diagnostics"].begin(), doc["clips"][1]["diagnostics"].end(),
                      "precision_analysis_failed"),
            doc["clips"][1]["diagnostics"].end());
  EXPECT_EQ(doc["clips"][2]["precision"]["status"], "completed");
  EXPECT_EQ(lines_with("clip failed after request retries; continuing clip_id=clip-2 index=2/3 detail=").size(), 1u);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto skipped = std::find_if(progress_.begin(), progress_.end(), [](const auto& p) {
      return p.first == "Skipped clip evidence 2/3 after analysis failure";
    });
    ASSERT_NE(skipped, progress_.end());
    EXPECT_NEAR(skipped->second, 2.0 / 3.0, 1e-9);
  }

  // The provider recovers: a resumed run with the refined document asks for clip 2 only.
  failing_starts_.clear();
  const size_t before = server_.requests().size();
  ASSERT_TRUE(refine(doc).has_value());
  EXPECT_EQ(requested_starts(before), (std::vector<uint64_t>{8000}));
  EXPECT_EQ(doc["clips"][1]["precision"]["status"], "completed");
  EXPECT_TRUE(fs::exists(clip_dir("clip-2") / "failure.json"));  // never removed by a success
}

TEST_F(PrecisionRefineTest, AnAnswerBreakingTheContractIsKeptAsideAndAskedAgain) {
  contract_breaches_ = 1;
  json doc = document(1);
  ASSERT_TRUE(refine(doc).has_value());
  EXPECT_EQ(server_.requests().size(), 2u);
  EXPECT_EQ(doc["clips"][0]["precision"]["status"], "completed");
  EXPECT_TRUE(fs::exists(clip_dir("clip-1") / "response.invalid.json"));
  const json stored = json::parse(testing_support::graph_fixture::read_file(clip_dir("clip-1") / "response.json"));
  EXPECT_EQ(stored["beats"][0]["role"], "setup");
  // The model was told what was wrong.
  EXPECT_NE(server_.requests()[1].body.find("Precision beat.role must be context, setup, action, payoff, or reaction"),
            std::string::npos);
}

TEST_F(PrecisionRefineTest, APauseInsideARequestStopsTheRefinementWithoutAFailureRecord) {
  rt_.pause.phase.store(2);  // paused
  json doc = document(2);
  auto serial = refine(doc);
  ASSERT_FALSE(serial.has_value());
  EXPECT_EQ(serial.error().message(), "cancelled");
  EXPECT_TRUE(serial.error().is_cancelled());
  json parallel_doc = document(2);
  auto parallel = refine(parallel_doc, 4);
  ASSERT_FALSE(parallel.has_value());
  EXPECT_EQ(parallel.error().message(), "cancelled");
  EXPECT_TRUE(parallel.error().is_cancelled());
  rt_.pause.phase.store(0);
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(fs::exists(clip_dir("clip-1") / "failure.json"));
  EXPECT_FALSE(doc["clips"][0].contains("precision"));
  // Resumed, the same document is refined in full.
  ASSERT_TRUE(refine(doc).has_value());
  EXPECT_EQ(doc["clips"][1]["precision"]["status"], "completed");
}

TEST_F(PrecisionRefineTest, ParallelClipsRunInBatchesOfTheProvidersConcurrency) {
  // Every answer is held until all three requests are in flight at once, which only parallel
  // clips reach; the client waits far longer than any hold, so none times out and is retried
  // however slowly a loaded machine prepares the clips.
  request_timeout_seconds_ = 600;
  server_.hold_until_in_flight(3, 300000);
  json doc = document(3);
  ASSERT_TRUE(refine(doc, 4).has_value());
  EXPECT_EQ(server_.max_in_flight(), 3u);
  EXPECT_EQ(server_.requests().size(), 3u);
  for (const json& clip : doc["clips"]) EXPECT_EQ(clip["precision"]["status"], "completed") << clip["precision"].dump();
  std::lock_guard<std::mutex> lock(mutex_);
  ASSERT_EQ(progress_.size(), 1u);
  EXPECT_EQ(progress_[0].first, "Refining clip evidence 3/3");
  EXPECT_EQ(progress_[0].second, 1.0);
}

TEST_F(PrecisionRefineTest, TheAggregatePassAdoptsThePriorityResults) {
  json priority = document(2);
  ASSERT_TRUE(refine(priority, 1, "precision.visual.priority").has_value());
  ASSERT_EQ(server_.requests().size(), 2u);
  advance_to("precision.visual.aggregate");
  json aggregate = document(3);
  ASSERT_TRUE(refine(aggregate, 1, "precision.visual.aggregate").has_value());
  EXPECT_EQ(requested_starts(2), (std::vector<uint64_t>{14000}));
  EXPECT_EQ(lines_with("reused completed clip evidence clip_id=clip-1 from=precision.visual.priority/clip-1 "
                       "to=precision.visual.aggregate/clip-1 input_fingerprint=")
                .size(),
            1u);
  // A second aggregate run reuses its own results silently.
  const size_t adopted = lines_with("reused completed clip evidence").size();
  json again = document(3);
  ASSERT_TRUE(refine(again, 1, "precision.visual.aggregate").has_value());
  EXPECT_EQ(server_.requests().size(), 3u);
  EXPECT_EQ(lines_with("reused completed clip evidence").size(), adopted);
}

TEST_F(PrecisionRefineTest, AStableFaceBecomesTheFacecamRegionAndEntersTheFingerprint) {
  auto detector = std::make_shared<CornerFaceDetector>();
  inputs_.face_detector = detector;
  json doc = document(1);
  ASSERT_TRUE(refine(doc).has_value());
  const json& precision = doc["clips"][0]["precision"];
  EXPECT_EQ(precision["facecam_analysis"]["stable_face"], true);
  EXPECT_EQ(precision["face_detector"]["backend"], "CPU");
  EXPECT_EQ(precision["face_detector"]["sha256"], std::string(64, 'a'));
  EXPECT_EQ(precision["face_detector"]["frames"][0]["faces"][0]["bbox"]["x"], 0.85);  // the float's own digits
  ASSERT_EQ(precision["visual_regions"]["facecam"].size(), 1u) << precision.dump();
  EXPECT_EQ(precision["visual_regions"]["facecam"][0]["sample_support"], 5);
  EXPECT_EQ(doc["clips"][0]["evidence_coverage"]["facecam"], true);
  // The request never asks the model for the facecam.
  const std::string body = server_.requests().back().body;
  EXPECT_EQ(json::parse(body).dump().find("Fill these requested fields: [\\\"facecam"), std::string::npos);

  // Another detector (another model digest) refines the clip again, reusing the response.
  inputs_.face_detector = nullptr;
  json again = document(1);
  ASSERT_TRUE(refine(again).has_value());
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(again["clips"][0]["precision"]["face_detector"]["backend"], "unavailable");
}

// Without a language model (the candidate-render analysis) only the face step runs: the stable
// face becomes the clip's facecam, nothing is requested, and a rerun with the same detector
// reuses each clip's result while another detector takes the samples again.
TEST_F(PrecisionRefineTest, WithoutALanguageModelTheFaceStepAloneGivesTheFacecam) {
  auto detector = std::make_shared<CornerFaceDetector>();
  inputs_.face_detector = detector;
  const auto faces_only = [&](json& doc) {
    pipeline::graph::NodeServices node_services;
    node_services.work_dir = workspace_;
    node_services.progress_sink = [](const std::string&, double) -> std::expected<void, common::Error> { return {}; };
    return pipeline::precision::refine_single_clip_understanding(
        nullptr, inputs_, workspace_, doc, "precision.visual.aggregate", node_services, [] { return false; });
  };
  advance_to("precision.visual.aggregate");
  json doc = document(2);
  ASSERT_TRUE(faces_only(doc).has_value());
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(detector->calls, 2);
  for (const json& clip : doc["clips"]) {
    SCOPED_TRACE(clip["clip_id"].get<std::string>());
    const json& precision = clip["precision"];
    EXPECT_EQ(precision["status"], pipeline::precision::kFacecamOnlyStatus);
    EXPECT_EQ(precision["requested_fields"], json::array({"facecam"}));
    EXPECT_EQ(precision["face_detector"]["sha256"], std::string(64, 'a'));
    EXPECT_FALSE(precision.contains("model")) << "no language model answered";
    ASSERT_EQ(clip["visual_regions"]["facecam"].size(), 1u) << clip.dump();
    const json& region = clip["visual_regions"]["facecam"][0];
    EXPECT_GE(region["confidence"].get<double>(), 0.7);
    // The crop around the corner face: 4 times its width, 3 times its height, inside the frame.
    EXPECT_NEAR(region["bbox"]["width"].get<double>(), 0.2, 1e-6);
    EXPECT_NEAR(region["bbox"]["height"].get<double>(), 0.24, 1e-6);
    EXPECT_NEAR(region["bbox"]["x"].get<double>(), 0.775, 1e-6);
    EXPECT_EQ(clip["evidence_coverage"]["facecam"], true);
    EXPECT_FALSE(clip.contains("title")) << "nothing else of the clip changes";
  }

  json again = document(2);
  ASSERT_TRUE(faces_only(again).has_value());
  EXPECT_EQ(detector->calls, 2) << "the recorded results are reused";
  EXPECT_EQ(again, doc);

  // No face model: no face, the layouts of a picture without a facecam.
  inputs_.face_detector = nullptr;
  json plain = document(1);
  ASSERT_TRUE(faces_only(plain).has_value());
  EXPECT_EQ(plain["clips"][0]["precision"]["face_detector"]["backend"], "unavailable");
  EXPECT_FALSE(plain["clips"][0].contains("visual_regions") && !plain["clips"][0]["visual_regions"]["facecam"].empty())
      << plain.dump();
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(PrecisionRefineTest, EmptyDocumentsStillNeedTheSourceAndAClipWithoutIdUsesClip) {
  json empty = {{"clips", json::array()}};
  ASSERT_TRUE(refine(empty).has_value());
  EXPECT_TRUE(fs::is_directory(workspace_ / "single-clip-precision"));
  inputs_.source = tmp_.path / "missing.mp4";
  EXPECT_FALSE(refine(empty).has_value());
  inputs_.source = tmp_.path / "source.mp4";

  json doc = {{"clips", {{{"clip_id", 7}, {"source_start_ms", 30000u}, {"source_end_ms", 31000u}}}}};
  ASSERT_TRUE(refine(doc).has_value());
  EXPECT_TRUE(fs::exists(clip_dir("clip") / "analysis.json"));
  EXPECT_EQ(doc["clips"][0]["precision"]["frame_source"], "unavailable");
  EXPECT_EQ(doc["clips"][0]["precision"]["frame_count"], 0);
  EXPECT_TRUE(doc["clips"][0]["precision"]["frame_interval_ms"].is_null());
  const json& diagnostics = doc["clips"][0]["diagnostics"];
  EXPECT_NE(std::find(diagnostics.begin(), diagnostics.end(), "precision_frames_unavailable"), diagnostics.end());
}

TEST_F(PrecisionRefineTest, TheCompletionNodeRefinesAndPublishesTheDocument) {
  auto registry = pipeline::nodes::registry();
  auto runner = pipeline::graph::GraphRunner::attach(workspace_ / "clip-production.sqlite3", *registry);
  ASSERT_TRUE(runner.has_value()) << runner.error();
  json doc = document(1);
  pipeline::graph::NodeServices node;
  node.work_dir = workspace_;
  node.progress_sink = [](const std::string&, double) -> std::expected<void, common::Error> { return {}; };
  node.is_cancelled = [] { return false; };
  pipeline::nodes::PrecisionVisualServices services{
      {node}, provider(1), inputs_, doc, workspace_ / "single-clip-precision.priority.json"};
  auto done = runner->execute_node("precision.visual.priority/complete", "input-1",
                                   pipeline::nodes::PrecisionVisualNode{}, services);
  ASSERT_TRUE(done.has_value()) << done.error().message();
  const json written =
      json::parse(testing_support::graph_fixture::read_file(workspace_ / "single-clip-precision.priority.json"));
  EXPECT_EQ(written["clips"][0]["precision"]["status"], "completed");

  node.is_cancelled = [] { return true; };
  auto cancelled = runner->execute_node("precision.visual.priority/complete", "input-2",
                                        pipeline::nodes::PrecisionVisualNode{}, services);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().message(), "cancelled");
  EXPECT_TRUE(cancelled.error().is_cancelled());
}

}  // namespace
