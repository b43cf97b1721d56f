// Game recognition in a project's analysis, end to end: a game-classifier release served by a
// loopback release host and installed by the start-up synchronisation, the analysis choosing
// it (or a cached one, or the empty fallback), the scene and game identity workers (the built
// program in its worker modes, with the release's generated models) and the documents that
// name the game of the session.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/log/logger.hpp"
#include "common/crypto/sha256.hpp"
#include "common/crypto/uuid.hpp"
#include "local_ai/resources/resource_manager.hpp"
#include "perception/classifier_sync/game_classifier_release.hpp"
#include "perception/classifier_sync/game_classifier_sync.hpp"
#include "perception/game_identity/game_identity_worker.hpp"
#include "pipeline/analysis/analyze.hpp"
#include "pipeline/analysis/input_contract.hpp"
#include "pipeline/documents/artifacts.hpp"
#include "runtime/runtime.hpp"
#include "testing/app_process.hpp"
#include "testing/classifier_release.hpp"
#include "testing/gameplay_video.hpp"
#include "testing/runtime_env.hpp"
#include "testing/runtime_host.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::test_release::ReleaseFiles;

std::string release_record(const std::string& version, const std::string& zip) {
  return json{{"version", version},
              {"archive", version + ".zip"},
              {"sha256", common::crypto::sha256_hex(zip)},
              {"size", zip.size()}}
      .dump();
}

class GameRecognition : public ::testing::Test {
 protected:
  static inline fs::path root, video;
  static inline std::optional<ReleaseFiles> release;  // "2.0", with working models

  static void SetUpTestSuite() {
    root = fs::temp_directory_path() / ("kestrova-game-recognition-" + common::crypto::uuid_v4());
    fs::create_directories(root);
    video = root / "gameplay.mp4";
    // Longer than the shortest gameplay session (60 s) the scene classifier keeps.
    ASSERT_TRUE(testing_support::make_gameplay_video(video, 75, {15, 45}));
    release = testing_support::test_release::working_release("2.0");
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  void SetUp() override {
    common::log::init_session(common::files::AppPaths::from_environment().data);
    fs::create_directories(data_);
    work_ = data_ / "tasks" / "task-1";
  }

  // Serves `zip` as the release `version` and runs the start-up synchronisation's install.
  std::string publish_and_sync(const std::string& version, const std::string& zip) {
    host_.put("/game_classifier/" + version + ".zip", zip);
    host_.put("/game_classifier/version.json", release_record(version, zip));
    auto outcome = perception::classifier_sync::sync_if_needed(sync_);
    if (!outcome) return outcome.error().message();
    return *outcome ? "installed " + **outcome : "current";
  }
  std::string active_release() {
    auto active = perception::classifier_sync::active(store_, data_);
    return active ? active->filename().string() : active.error().message();
  }

  std::expected<pipeline::graphs::ClipProductionResult, common::Error> analyze() {
    pipeline::analysis::AnalysisInputs in;
    in.runtime.data_dir = data_;
    in.source_video = video;
    in.work_dir = work_;
    in.task_id = "task-1";
    in.preferences.analysisMode = "candidate_render";
    in.preferences.profanityFilter = false;
    pipeline::analysis::AnalysisServices services;
    services.classifier_store = &store_;
    services.scene_launcher = &scene_;
    services.identity_launcher = &identity_;
    services.workers = &rt_.workers;
    pipeline::analysis::AnalysisCallbacks callbacks;
    callbacks.progress = [this](const std::string& label, double) { labels_.push_back(label); };
    return pipeline::analysis::analyze_project(in, services, callbacks);
  }

  // Read as a mutable value: a missing key reads as null instead of asserting.
  json document(const std::string& name) const {
    auto value = pipeline::documents::read_json(work_ / name);
    EXPECT_TRUE(value) << name;
    return value.value_or(json());
  }
  std::string log_text() const {
    auto path = common::log::current_log_path();
    return path ? testing_support::read_file(*path) : std::string();
  }
  bool logged(const std::string& text) const { return log_text().find(text) != std::string::npos; }
  bool heard(const std::string& label) const {
    return std::find(labels_.begin(), labels_.end(), label) != labels_.end();
  }
  // What the project's documents say about the game of its one session.
  void expect_recognised(const std::string& version) const {
    json detections = document("session-game-detections.json");
    ASSERT_EQ(detections.size(), 1u) << detections.dump();
    json& profile = detections[0];
    EXPECT_EQ(profile["game_slug"], testing_support::test_release::kRecognisedGame);
    EXPECT_EQ(profile["game_name"], "crimson blade saga");
    EXPECT_EQ(profile["recognition_source"], "cnn");
    EXPECT_EQ(profile["game_profile_reliable"], true);
    EXPECT_EQ(profile["identity_prediction"]["recognized"], true);
    EXPECT_EQ(profile["classifier_version"], version);
    EXPECT_EQ(profile["game_detection_policy_version"], 5);

    json detection = document("game-detection.json");
    EXPECT_EQ(detection["game_name"], "crimson blade saga");
    EXPECT_EQ(detection["genre"], "hero-shooter");
    EXPECT_EQ(detection["tags"], json::array({"building"}));
    EXPECT_EQ(detection["is_game_video"], true);
    EXPECT_FALSE(detection.contains("fallback_session")) << "the scene model found the gameplay session";
    EXPECT_EQ(detection["session_classifier_backend"], "CPU");
    EXPECT_EQ(detection["session_classifier_version"], version);
    ASSERT_EQ(detection["sessions"].size(), 1u);
    EXPECT_EQ(detection["sessions"][0]["game_slug"], testing_support::test_release::kRecognisedGame);
    EXPECT_EQ(detection["sessions"][0]["classifier_version"], version);
    EXPECT_EQ(detection["session_detections"][0]["game_slug"], testing_support::test_release::kRecognisedGame);
    EXPECT_FALSE(detection["session_detections"][0].contains("highlight_guidance"))
        << "documents carry the public form";

    json manifest = document("manifest.json");
    EXPECT_EQ(manifest["game_name"], "crimson blade saga");
    ASSERT_EQ(manifest["sessions"].size(), 1u);
    EXPECT_EQ(manifest["sessions"][0]["genre"], "hero-shooter");

    for (const auto& entry : fs::directory_iterator(work_))
      EXPECT_FALSE(entry.path().filename().string().starts_with("identity-worker-")) << entry.path();
  }

  testing_support::ScratchDataHome home_;
  fs::path data_ = home_.data_dir();
  fs::path work_;
  runtime::Runtime rt_{home_.paths()};
  local_ai::resources::ResourceStore store_{rt_};
  testing_support::RuntimeHost host_;
  perception::classifier_sync::SyncServices sync_{&store_, data_, host_.base_url() + "/game_classifier"};
  // The workers are the built program in its worker modes.
  perception::game_scene::WorkerLauncher scene_{
      rt_.workers, [] { return std::expected<fs::path, common::Error>(testing_support::app_binary()); }};
  perception::game_identity::IdentityLauncher identity_{scene_};
  std::vector<std::string> labels_;
};

TEST_F(GameRecognition, AReleaseInstalledAtStartUpNamesTheGameOfTheSession) {
  host_.put("/game_classifier/2.0.zip", release->zip());
  host_.put("/game_classifier/version.json", release_record("2.0", release->zip()));
  perception::classifier_sync::sync_game_classifier(sync_);
  ASSERT_TRUE(logged("game classifier updated version=2.0")) << log_text();

  auto project = analyze();
  ASSERT_TRUE(project) << project.error().message();
  EXPECT_EQ(project->analysis_status, "completed");
  expect_recognised("2.0");

  // The release's scene model and configuration are part of the project's input contract.
  json input = document(pipeline::analysis::kInputContractName)["input"];
  EXPECT_EQ(input["session_model"]["version"], "2.0");
  EXPECT_EQ(input["session_model"]["sha256"],
            common::crypto::sha256_hex(release->files.at("models/game_scene/best.onnx")));
  EXPECT_NE(input["game_config"].dump().find("genre-map.json"), std::string::npos) << input["game_config"].dump();
  EXPECT_EQ(document("game-scene-output.json")["model_version"], "2.0");
  // No accelerated backend here: each worker ran on the CPU at once.
  EXPECT_FALSE(logged("worker failed; retrying")) << log_text();
  EXPECT_TRUE(logged("Game recognition complete backend=CPU sessions=1")) << log_text();
  EXPECT_FALSE(logged("using bundled generic classifier fallback"));
  EXPECT_TRUE(heard("Identifying gameplay with CNN (CPU)"));
}

TEST_F(GameRecognition, WithoutAReleaseTheAnalysisRunsOnTheFallbackConfigurationAndSaysSo) {
  auto project = analyze();
  ASSERT_TRUE(project) << project.error().message();
  EXPECT_EQ(project->analysis_status, "completed");
  EXPECT_TRUE(logged("using bundled generic classifier fallback error=Game classifier model is not installed"))
      << log_text();
  EXPECT_TRUE(logged("game identity model unavailable; using generic gameplay profile"));
  EXPECT_FALSE(logged("active classifier unavailable"));
  const fs::path fallback = data_ / "bundled-game-classifier" / "config";
  for (const char* folder : {"games", "genres", "tags"}) {
    EXPECT_TRUE(fs::is_directory(fallback / folder)) << folder;
    EXPECT_TRUE(fs::is_empty(fallback / folder)) << folder;
  }
  // No scene model of the program's own: one session over the recording.
  EXPECT_EQ(document(pipeline::analysis::kInputContractName)["input"]["session_model"], nullptr);
  EXPECT_EQ(document("game-scene-output.json")["backend"], "none");
  json detections = document("session-game-detections.json");
  ASSERT_EQ(detections.size(), 1u);
  EXPECT_EQ(detections[0]["recognition_source"], "bundled_scene_fallback");
  EXPECT_EQ(detections[0]["classifier_version"], "bundled-game-classifier");
  EXPECT_EQ(document("manifest.json")["game_name"], "Unrecognized game");
}

TEST_F(GameRecognition, RefusedReleasesLeaveTheActiveOneNamingTheGame) {
  ASSERT_EQ(publish_and_sync("2.0", release->zip()), "installed 2.0");
  const auto broken = [](const std::string& version, const std::function<void(ReleaseFiles&)>& change) {
    ReleaseFiles r = *release;
    r.version = version;
    r.bundle["version"] = version;
    change(r);
    return r;
  };
  const std::string outside = "/tmp/kestrova-outside-" + common::crypto::uuid_v4() + ".txt";
  struct Case {
    std::string name;
    std::string version;
    std::string zip;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"unsafe listed path", "2.1",
       broken("2.1",
              [](ReleaseFiles& r) { r.bundle["files"]["config/../../escape.md"] = common::crypto::sha256_hex("x"); })
           .zip(),
       "Unsafe classifier bundle path"},
      {"listed file missing", "2.2",
       broken("2.2",
              [](ReleaseFiles& r) { r.bundle["files"]["config/games/absent.md"] = common::crypto::sha256_hex("x"); })
           .zip(),
       "No such file or directory"},
      {"wrong digest", "2.3", broken("2.3", [](ReleaseFiles& r) { r.files["config/genre-map.json"] = "{}"; }).zip(),
       "game config archive SHA-256 mismatch expected=" +
           common::crypto::sha256_hex(release->files.at("config/genre-map.json")) +
           " actual=" + common::crypto::sha256_hex("{}")},
      {"climbing entry", "2.4", broken("2.4", [](ReleaseFiles&) {}).zip({{"../outside.txt", "x"}}),
       "unsafe ZIP entry: ../outside.txt"},
      {"absolute entry", "2.5", broken("2.5", [](ReleaseFiles&) {}).zip({{outside, "x"}}),
       "unsafe ZIP entry: " + outside},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(publish_and_sync(c.version, c.zip), c.expected) << c.name;
    EXPECT_EQ(active_release(), "2.0") << c.name;
    EXPECT_FALSE(fs::exists(data_ / "game-classifier" / c.version)) << c.name;
  }
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_FALSE(fs::exists(data_ / "game-classifier" / "outside.txt"));

  auto project = analyze();
  ASSERT_TRUE(project) << project.error().message();
  expect_recognised("2.0");
}

TEST_F(GameRecognition, AnActiveReleaseThatNoLongerVerifiesGivesWayToTheNewestValidCachedOne) {
  ReleaseFiles older = testing_support::test_release::working_release("1.9");
  older.write(data_ / "game-classifier" / "1.9");
  ASSERT_EQ(publish_and_sync("2.0", release->zip()), "installed 2.0");
  // Changed on disk after its installation.
  testing_support::test_release::write(data_ / "game-classifier" / "2.0" / "config" / "genre-map.json", "{\"games\":{}}");
  ASSERT_NE(active_release(), "2.0");

  auto project = analyze();
  ASSERT_TRUE(project) << project.error().message();
  EXPECT_TRUE(logged("active classifier unavailable; using cached release path=" +
                     (data_ / "game-classifier" / "1.9").string()))
      << log_text();
  expect_recognised("1.9");
}

TEST_F(GameRecognition, AnIdentityModelOfTheWrongShapeEndsTheAnalysisWithTheClassifiersMessage) {
  ReleaseFiles narrow = *release;
  // Two labels, one output per frame.
  const auto model = testing_support::test_release::classifier_model({testing_support::test_release::kRecognisedGame, testing_support::test_release::kOtherGame}, "0,0,0",
                                                    testing_support::test_release::classifier_manifest(0.4, 0.0), 1);
  narrow.list("models/game_identity/best.onnx", model.model);
  ASSERT_EQ(publish_and_sync("2.0", narrow.zip()), "installed 2.0");

  auto project = analyze();
  ASSERT_FALSE(project);
  EXPECT_EQ(project.error().message(), "Incomplete CNN output");
  // One worker, on the CPU: this machine's ONNX Runtime has no accelerated provider.
  EXPECT_FALSE(logged("Game recognition GPU worker failed")) << log_text();
  EXPECT_FALSE(fs::exists(work_ / "session-game-detections.json"));
  for (const auto& entry : fs::directory_iterator(work_))
    EXPECT_FALSE(entry.path().filename().string().starts_with("identity-worker-")) << entry.path();
}

}  // namespace
