#include <signal.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <fstream>

#include <nlohmann/json.hpp>

#include "common/log/logger.hpp"
#include "common/crypto/uuid.hpp"
#include "perception/game_identity/game_identity_classifier.hpp"
#include "perception/game_identity/game_identity_profiles.hpp"
#include "perception/game_identity/game_identity_worker.hpp"
#include "runtime/runtime.hpp"
#include "testing/classifier_release.hpp"
#include "testing/runtime_env.hpp"
#include "testing/scene_frames.hpp"
#include "testing/text_files.hpp"

namespace fs = std::filesystem;
using namespace perception::game_identity;

namespace {

using testing_support::write_text;

std::string decided(const Probabilities& p, const nlohmann::json& policy) {
  auto d = decision(p, policy);
  return d ? d->dump() : d.error().message();
}

nlohmann::json policy(double threshold, double margin) {
  return {{"confidence_threshold", threshold}, {"minimum_margin", margin}};
}

TEST(GameIdentityDecision, BestLabelMarginAndPolicy) {
  struct Case {
    std::string name;
    Probabilities p;
    nlohmann::json policy;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"accepted", {{"a", 0.8}, {"b", 0.2}}, policy(0.7, 0.3),
       R"({"confidence":0.8,"label":"a","margin":0.6000000000000001,"recognized":true})"},
      {"tie: first in byte order, margin 0", {{"b", 0.5}, {"a", 0.5}}, policy(0.5, 0.0),
       R"({"confidence":0.5,"label":"a","margin":0.0,"recognized":true})"},
      {"tie needs margin 0", {{"b", 0.5}, {"a", 0.5}}, policy(0.5, 0.01),
       R"({"confidence":0.5,"label":"a","margin":0.0,"recognized":false})"},
      {"zero policy accepts all", {{"a", 0.1}, {"b", 0.1}, {"c", 0.8}}, policy(0, 0),
       R"({"confidence":0.8,"label":"c","margin":0.7000000000000001,"recognized":true})"},
      {"threshold 1 needs exactly 1", {{"a", 0.999}, {"b", 0.001}}, policy(1, 0),
       R"({"confidence":0.999,"label":"a","margin":0.998,"recognized":false})"},
      {"single label: second is 0", {{"only", 0.4}}, policy(0.4, 0.4),
       R"({"confidence":0.4,"label":"only","margin":0.4,"recognized":true})"},
      {"threshold above 1", {{"a", 1.0}}, policy(1.5, 0), "Invalid CNN rejection policy"},
      {"negative margin", {{"a", 1.0}}, policy(0.5, -0.1), "Invalid CNN rejection policy"},
      {"no policy", {{"a", 1.0}}, nullptr, "Missing CNN confidence threshold"},
      {"threshold as text", {{"a", 1.0}}, {{"confidence_threshold", "0.5"}, {"minimum_margin", 0}},
       "Missing CNN confidence threshold"},
      {"no margin", {{"a", 1.0}}, {{"confidence_threshold", 0.5}}, "Missing CNN margin threshold"},
      {"empty map", {}, policy(0.5, 0.1), "Empty CNN prediction"},
  };
  for (const Case& c : cases) EXPECT_EQ(decided(c.p, c.policy), c.expected) << c.name;
}

TEST(GameIdentityProfiles, CoarseGenresSumTheirFineGenres) {
  const nlohmann::json bridge = {{"fine_to_coarse", {{"a", "x"}, {"b", "x"}, {"c", "y"}}}};
  auto coarse = coarse_probabilities({{"a", 0.3}, {"b", 0.3}, {"c", 0.4}}, bridge);
  ASSERT_TRUE(coarse) << coarse.error();
  EXPECT_NEAR((*coarse)["x"], 0.6, 1e-12);
  EXPECT_NEAR((*coarse)["y"], 0.4, 1e-12);
  auto d = decision(*coarse, policy(0.5, 0.1));
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)["label"], "x");
  EXPECT_NEAR((*d)["margin"].get<double>(), 0.2, 1e-12);
  // Every fine label needs a text mapping, even one of probability 0.
  EXPECT_EQ(coarse_probabilities({{"a", 1.0}, {"z", 0.0}}, bridge).error().message(), "Missing coarse genre mapping");
  EXPECT_EQ(coarse_probabilities({{"a", 1.0}}, {{"fine_to_coarse", {{"a", 3}}}}).error().message(),
            "Missing coarse genre mapping");
}

TEST(GameIdentityProfiles, TheThreeOutcomes) {
  const nlohmann::json identity = {
      {"label", "crimson-blade-saga"}, {"confidence", 0.9}, {"margin", 0.8}, {"recognized", true}};
  const nlohmann::json bridge = {{"fine_to_coarse", {{"hero-shooter", "shooter"}}}};
  struct Case {
    std::string name;
    nlohmann::json entry;
    std::string expected;  // genre, coarse genre and tags, or the message
  };
  const std::vector<Case> cases = {
      {"primary genre first", {{"primary_genre", "hero-shooter"}, {"genre", "other"}, {"tags", {"team"}}},
       R"(hero-shooter "shooter" ["team"])"},
      {"genre when primary is no text", {{"primary_genre", 7}, {"genre", "racing-sim"}}, R"(racing-sim null [])"},
      {"no genre", {{"tags", {"x"}}}, "Game genre mapping missing"},
      {"not in the map", nullptr, "Game genre mapping missing"},
  };
  for (const Case& c : cases) {
    nlohmann::json games = nlohmann::json::object();
    if (!c.entry.is_null()) games["crimson-blade-saga"] = c.entry;
    auto a = accepted_game_profile(generic_profile(identity), identity, {{"games", games}}, bridge);
    const std::string got =
        a ? (*a)["genre"].get<std::string>() + " " + (*a)["coarse_genre"].dump() + " " + (*a)["tags"].dump()
          : a.error().message();
    EXPECT_EQ(got, c.expected) << c.name;
    if (!a) continue;
    EXPECT_EQ((*a)["game_name"], "crimson blade saga");
    EXPECT_EQ((*a)["game_slug"], "crimson-blade-saga");
    EXPECT_EQ((*a)["reason"], "CNN game identity accepted");
    EXPECT_EQ((*a)["game_profile_reliable"], true);
    EXPECT_FALSE(a->contains("genre_prediction"));
  }

  const nlohmann::json rejected = {{"label", "x"}, {"confidence", 0.4}, {"margin", 0.1}, {"recognized", false}};
  const nlohmann::json fine = {{"label", "hero-shooter"}, {"confidence", 0.5}, {"margin", 0.0}, {"recognized", false}};
  const nlohmann::json coarse_yes = {{"label", "shooter"}, {"confidence", 0.95}, {"margin", 0.9}, {"recognized", true}};
  nlohmann::json b = genre_profile(generic_profile(rejected), fine, coarse_yes);
  EXPECT_EQ(b.dump(), nlohmann::json({{"is_game_video", true},
                                      {"game_slug", ""},
                                      {"game_name", "shooter gameplay"},
                                      {"genre", "shooter"},
                                      {"coarse_genre", "shooter"},
                                      {"tags", nlohmann::json::array()},
                                      {"confidence", 0.95},
                                      {"game_profile_reliable", false},
                                      {"game_profile_verified", false},
                                      {"recognition_source", "cnn"},
                                      {"identity_prediction", rejected},
                                      {"fine_genre_prediction", fine},
                                      {"genre_prediction", coarse_yes},
                                      {"reason", "Game identity rejected; CNN coarse genre accepted"}})
                          .dump());
  nlohmann::json coarse_no = coarse_yes;
  coarse_no["recognized"] = false;
  nlohmann::json c = genre_profile(generic_profile(rejected), fine, coarse_no);
  EXPECT_EQ(c["game_name"], "Unrecognized game");
  EXPECT_EQ(c["genre"], "generic");
  EXPECT_EQ(c["confidence"], 0.0);
  EXPECT_FALSE(c.contains("coarse_genre"));
  EXPECT_FALSE(c.contains("fine_genre"));
  EXPECT_EQ(c["reason"], "Game identity rejected; using generic highlight rules");
  EXPECT_EQ(c["genre_prediction"], coarse_no);
}

// ---- on the real runtime, with generated models -----------------------------------------------

// The generated models average each colour plane and weigh the three means per label, so each
// label answers to a colour: red and blue frames are told apart, grey ones are in between.
class GameIdentityModels : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kestrova-identity-" + common::crypto::uuid_v4());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // A model folder: labels in output order, weights as for tools/make-test-scene-model.
  fs::path model_folder(const std::string& name, const std::vector<std::string>& labels, const std::string& weights,
                        nlohmann::json manifest = nullptr, int classes = 0) {
    const fs::path folder = dir_ / "release" / "models" / name;
    if (manifest.is_null()) manifest = testing_support::test_release::classifier_manifest(0.9, 0.5);
    const auto files = testing_support::test_release::classifier_model(labels, weights, manifest, classes);
    write_text(folder / "manifest.json", files.manifest);
    write_text(folder / "label_map.json", files.label_map);
    write_text(folder / "best.onnx", files.model);
    return folder;
  }
  Frame frame(const std::string& name, unsigned char r, unsigned char g, unsigned char b) {
    const fs::path path = dir_ / "frames" / name;
    fs::create_directories(path.parent_path());
    testing_support::write_colour_frame(path, 48, 40, r, g, b);
    return {0.0, path.string()};
  }
  std::string load_message(const fs::path& folder) {
    auto c = Classifier::load({}, folder, Backend::kCpu);
    return c ? "ok" : c.error().message();
  }

  fs::path dir_;
};

TEST_F(GameIdentityModels, LoadingChecksTheManifestAndTheLabelMap) {
  const fs::path folder = model_folder("game_identity", {"a", "b"}, "1,0,0,0,0,1");
  struct Case {
    std::string name;
    nlohmann::json manifest_change;  // merged into the manifest
    nlohmann::json label_map;        // null: the folder's own
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"as written", nlohmann::json::object(), nullptr, "ok"},
      {"side 32", {{"input_size", 32}}, nullptr, "ok"},
      {"side 1024", {{"input_size", 1024}}, nullptr, "ok"},
      {"side 31", {{"input_size", 31}}, nullptr, "Invalid CNN image size"},
      {"side 1025", {{"input_size", 1025}}, nullptr, "Invalid CNN image size"},
      {"side with a fraction", {{"input_size", 224.0}}, nullptr, "Missing CNN image size"},
      {"batch 0", {{"batch_size", 0}}, nullptr, "Missing CNN batch size"},
      {"batch negative", {{"batch_size", -1}}, nullptr, "Missing CNN batch size"},
      {"other preprocessing", {{"preprocessing", "crop"}}, nullptr, "Unsupported CNN preprocessing"},
      {"two labels at 0", nlohmann::json::object(), {{"a", 0}, {"b", 0}}, "Invalid CNN label indices"},
      {"labels at 0 and 2", nlohmann::json::object(), {{"a", 0}, {"b", 2}}, "Invalid CNN label indices"},
      {"one label", nlohmann::json::object(), {{"a", 0}}, "Incomplete CNN labels"},
      {"an empty label", nlohmann::json::object(), {{"", 0}, {"b", 1}}, "Incomplete CNN labels"},
  };
  const std::string manifest = (folder / "manifest.json").string();
  const nlohmann::json base = nlohmann::json::parse(std::ifstream(manifest));
  const std::string labels = (folder / "label_map.json").string();
  const nlohmann::json base_labels = nlohmann::json::parse(std::ifstream(labels));
  for (const Case& c : cases) {
    nlohmann::json m = base;
    m.update(c.manifest_change);
    write_text(manifest, m.dump());
    write_text(labels, (c.label_map.is_null() ? base_labels : c.label_map).dump());
    EXPECT_EQ(load_message(folder), c.expected) << c.name;
  }
  fs::remove(folder / "best.onnx");
  write_text(manifest, base.dump());
  write_text(labels, base_labels.dump());
  EXPECT_NE(load_message(folder).find("Cannot read game CNN model"), std::string::npos);
}

TEST_F(GameIdentityModels, EveryFrameWeighsTheSameAcrossBatches) {
  const fs::path folder = model_folder("game_identity", {"red-game", "blue-game"}, "1,0,0,0,0,1");
  auto classifier = Classifier::load({}, folder, Backend::kCpu);
  ASSERT_TRUE(classifier) << classifier.error();
  const Frame red = frame("red.png", 250, 10, 10), blue = frame("blue.jpg", 10, 10, 250);
  auto one_red = classifier->predict({red});
  auto one_blue = classifier->predict({blue});
  ASSERT_TRUE(one_red && one_blue);
  EXPECT_GT((*one_red)["red-game"], 0.95);
  EXPECT_GT((*one_blue)["blue-game"], 0.95);
  // 25 frames in batches of 8 (the last holds one): the mean of the frames' own answers.
  std::vector<Frame> frames;
  for (int i = 0; i < 25; ++i) frames.push_back(i < 10 ? red : blue);
  auto mixed = classifier->predict(frames);
  ASSERT_TRUE(mixed) << mixed.error();
  for (const char* label : {"red-game", "blue-game"})
    EXPECT_NEAR((*mixed)[label], (10 * (*one_red)[label] + 15 * (*one_blue)[label]) / 25, 1e-9) << label;
  EXPECT_FALSE(classifier->pads_batches());

  EXPECT_EQ(classifier->predict({}).error().message(), "No game identity frames");
  write_text(dir_ / "frames" / "frame.gif", "GIF89a");
  EXPECT_NE(classifier->predict({red, {0, (dir_ / "frames" / "frame.gif").string()}})
                .error()
                .message()
                .find("file extension"),
            std::string::npos);
  write_text(dir_ / "frames" / "broken.png", "not a png");
  EXPECT_NE(
      classifier->predict({{0, (dir_ / "frames" / "broken.png").string()}}).error().message().find("Cannot decode"),
      std::string::npos);
}

TEST_F(GameIdentityModels, OutputRowsWiderThanTheLabelsAreCutAndNarrowerOnesRefused) {
  auto wide = Classifier::load({}, model_folder("wide", {"a", "b"}, "1,0,0,0,0,0,0,0,1", nullptr, 3), Backend::kCpu);
  ASSERT_TRUE(wide) << wide.error();
  EXPECT_TRUE(wide->predict({frame("r.png", 250, 10, 10)}));
  auto narrow = Classifier::load({}, model_folder("narrow", {"a", "b", "c"}, "1,0,0,0,0,1", nullptr, 2), Backend::kCpu);
  ASSERT_TRUE(narrow) << narrow.error();
  EXPECT_EQ(narrow->predict({frame("r.png", 250, 10, 10)}).error().message(), "Incomplete CNN output");
}

TEST_F(GameIdentityModels, SessionsGetTheirProfilesAndTheGenreModelOnlyWhenNeeded) {
  model_folder("game_identity", {"crimson-blade-saga", "azure-game"}, "1,0,0,0,0,1");
  const fs::path config = dir_ / "release" / "config";
  write_text(
      config / "genre-map.json",
      nlohmann::json{{"games", {{"crimson-blade-saga", {{"primary_genre", "hero-shooter"}, {"tags", {"team"}}}}}}}
          .dump());
  write_text(
      config / "coarse-genre-bridge.json",
      nlohmann::json{{"fine_to_coarse", {{"arena", "shooter"}, {"tactical", "shooter"}, {"racing", "racing"}}}}.dump());
  auto games = GameClassifier::create({}, config, Backend::kCpu);
  ASSERT_TRUE(games) << games.error();
  auto red = games->predict({frame("red.png", 250, 10, 10), frame("red2.png", 240, 20, 20)});
  ASSERT_TRUE(red) << red.error();
  EXPECT_EQ((*red)["game_slug"], "crimson-blade-saga");
  EXPECT_EQ((*red)["coarse_genre"], nullptr);  // the bridge has no entry for its genre
  EXPECT_EQ((*red)["genre"], "hero-shooter");
  EXPECT_FALSE(games->genre_loaded());
  // A rejected game needs the genre model, which is not there yet.
  const Frame grey = frame("grey.png", 128, 128, 128);
  EXPECT_EQ(games->predict({grey}).error().message(), "No such file or directory");
  // Grey frames: arena and tactical share the best fine probability, their coarse genre wins.
  model_folder("game_genre", {"arena", "racing", "tactical"}, "0,0,0,0,0,0,10,0,10",
               {{"preprocessing", "resize-square-imagenet-normalize"},
                {"input_size", 32},
                {"batch_size", 4},
                {"unknown_policy", policy(0.7, 0.3)}});
  auto genre = games->predict({grey});
  ASSERT_TRUE(genre) << genre.error();
  EXPECT_EQ((*genre)["game_name"], "shooter gameplay");
  EXPECT_EQ((*genre)["fine_genre_prediction"]["label"], "arena");
  EXPECT_EQ((*genre)["fine_genre_prediction"]["recognized"], false);
  EXPECT_EQ((*genre)["genre_prediction"]["recognized"], true);
  EXPECT_TRUE(games->genre_loaded());
  // An accepted game missing from the genre map fails the request.
  EXPECT_EQ(games->predict({frame("blue.png", 10, 10, 250)}).error().message(), "Game genre mapping missing");
  EXPECT_EQ(GameClassifier::create({}, "config", Backend::kCpu).error().message(), "Missing classifier release");
}

}  // namespace

namespace {

// ---- the worker mode and its parent ----------------------------------------------------------

class GameIdentityWorker : public GameIdentityModels {
 protected:
  void SetUp() override {
    GameIdentityModels::SetUp();
    model_folder("game_identity", {"crimson-blade-saga", "azure-game"}, "1,0,0,0,0,1");
    write_text(config() / "genre-map.json",
               nlohmann::json{{"games", {{"crimson-blade-saga", {{"primary_genre", "hero-shooter"}}}}}}.dump());
    write_text(config() / "coarse-genre-bridge.json",
               nlohmann::json{{"fine_to_coarse", nlohmann::json::object()}}.dump());
  }
  fs::path config() const { return dir_ / "release" / "config"; }
  std::string request(const std::vector<std::vector<Frame>>& groups, const std::string& config_dir) {
    auto text = write_request({config_dir, groups, Backend::kCpu});
    EXPECT_TRUE(text);
    const fs::path path = dir_ / "request.json";
    write_text(path, *text);
    return path.string();
  }
  std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(GameIdentityWorker, TheWorkerModeWritesProgressAndASortedResponse) {
  const Frame red = frame("red.png", 250, 10, 10);
  const std::string req = request({{red}, {red, red}}, config().string());
  const std::string response = (dir_ / "response.json").string(), progress = (dir_ / "progress.txt").string();
  EXPECT_EQ(run_worker_from_args({std::string(kWorkerFlag), req, response, progress}, {}), 0);
  const std::string text = read(response);
  EXPECT_TRUE(text.starts_with(R"({"backend":"CPU","profiles":[{"coarse_genre":null,"confidence":)")) << text;
  EXPECT_EQ(nlohmann::json::parse(text)["profiles"].size(), 2u);
  EXPECT_EQ(read(progress), "2");

  // A failing request still gets a response: the error alone.
  const std::string broken = request({{red}}, (dir_ / "nowhere" / "config").string());
  EXPECT_EQ(run_worker_from_args({std::string(kWorkerFlag), broken, response, progress}, {}), 0);
  EXPECT_EQ(read(response), R"({"error":"No such file or directory"})");
  EXPECT_EQ(run_worker_from_args({std::string(kWorkerFlag), req, (dir_ / "no" / "r.json").string(), progress}, {}), 3);
  EXPECT_EQ(run_worker_from_args({std::string(kWorkerFlag), req, response}, {}), 2);
  EXPECT_EQ(run_worker_from_args({"--kestrova-game-scene-worker", req, response, progress}, {}), std::nullopt);
  EXPECT_FALSE(read_request(R"({"config":"c","groups":[],"backend":"gpu"})"));
  EXPECT_FALSE(read_request(R"({"config":"c","groups":[[[1,"a",2]]],"backend":"cpu"})"));
}

TEST(GameIdentityResponse, TheParentReadsOneProfilePerGroup) {
  struct Case {
    std::string text;
    std::string expected;  // "<backend> <profiles>" or the message
  };
  const std::vector<Case> cases = {
      {R"({"backend":"CPU","profiles":[{"game_slug":"a"},{"game_slug":"b"}]})", "CPU 2"},
      {R"({"profiles":[{},{}]})", "CoreML GPU/ANE 2"},  // the run's own label
      {R"({"backend":7,"profiles":[{},{}]})", "CoreML GPU/ANE 2"},
      {R"({"error":"Game genre mapping missing","profiles":[{},{}]})", "Game genre mapping missing"},
      {R"({"backend":"CPU","profiles":[{}]})", "Incomplete CNN worker response"},
      {R"({"backend":"CPU","profiles":{}})", "Invalid CNN worker response"},
      {R"({"error":3})", "Invalid CNN worker response"},
      {R"([1,2])", "Invalid CNN worker response"},
      {R"({"profiles":[)", "invalid JSON in the game identity worker response"},
  };
  for (const Case& c : cases) {
    auto answer = read_response(c.text, 2, "CoreML GPU/ANE");
    EXPECT_EQ(answer ? answer->backend + " " + std::to_string(answer->profiles.size()) : answer.error().message(),
              c.expected)
        << c.text;
  }
}

// A stand-in worker: the accelerated run fails as `accelerated` says, the CPU run answers with
// `cpu_profiles` profiles after reporting its progress.
std::string stand_in_worker(const std::string& accelerated, int cpu_profiles) {
  std::string profiles;
  for (int i = 0; i < cpu_profiles; ++i) profiles += std::string(i ? "," : "") + R"({"game_slug":""})";
  return "#!/bin/sh\n"
         "if grep -q '\"backend\":\"accelerated\"' \"$2\"; then " + accelerated + "; fi\n"
         "printf 1 > \"$4\"\n"
         "printf '{\"backend\":\"CPU\",\"profiles\":[" + profiles + "]}' > \"$3\"\n";
}

// Where ONNX Runtime has the accelerated provider (none of this machine's builds has).
bool with_accelerator() { return true; }

TEST_F(GameIdentityWorker, AFailedAcceleratedRunIsRetriedOnTheCpuAndTheRunFolderRemoved) {
  runtime::Runtime rt;
  struct Case {
    std::string name;
    std::string accelerated;
    int profiles;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"crash", "echo 'accelerator lost' >&2; kill -9 $$", 2, "2 profiles"},
      {"error response", "printf '{\"error\":\"Cannot load game CNN with CoreML: none\"}' > \"$3\"; exit 0", 2,
       "2 profiles"},
      {"incomplete answer on the CPU too", "exit 1", 1, "Incomplete CNN worker response"},
  };
  for (const Case& c : cases) {
    const fs::path script = dir_ / "worker.sh";
    write_text(script, stand_in_worker(c.accelerated, c.profiles));
    fs::permissions(script, fs::perms::owner_all);
    IdentityLauncher launcher{{rt.workers, [script] { return std::expected<fs::path, common::Error>(script); },
                               std::chrono::milliseconds(10), with_accelerator}};
    std::vector<double> fractions;
    auto progress = [&](std::string_view, double f) -> std::expected<void, common::Error> {
      fractions.push_back(f);
      return {};
    };
    const fs::path work = dir_ / ("work-" + common::crypto::uuid_v4());
    auto profiles = classify_sessions(launcher, config(), {{frame("a.png", 1, 2, 3)}, {frame("b.png", 1, 2, 3)}},
                                      work, progress);
    EXPECT_EQ(profiles ? std::to_string(profiles->size()) + " profiles" : profiles.error().message(), c.expected)
        << c.name;
    EXPECT_TRUE(fs::is_empty(work)) << c.name;
    if (profiles) {
      EXPECT_EQ(fractions.back(), 1.0) << c.name;
    }
  }
  // A cancellation ends the run without a CPU run.
  write_text(dir_ / "slow.sh", "#!/bin/sh\nsleep 600\n");
  fs::permissions(dir_ / "slow.sh", fs::perms::owner_all);
  IdentityLauncher slow{{rt.workers, [&] { return std::expected<fs::path, common::Error>(dir_ / "slow.sh"); },
                         std::chrono::milliseconds(10)}};
  int calls = 0;
  auto cancel = [&](std::string_view, double) -> std::expected<void, common::Error> {
    if (++calls > 3) return std::unexpected(common::Error::cancelled());
    return {};
  };
  auto cancelled = classify_sessions(slow, config(), {{frame("a.png", 1, 2, 3)}}, dir_ / "work-c", cancel);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is_cancelled());
  EXPECT_EQ(calls, 4);
  // No groups: nothing runs, no folder.
  auto none = classify_sessions(slow, config(), {}, dir_ / "work-none", cancel);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(fs::exists(dir_ / "work-none"));
}

// The answer of a stand-in worker with `count` empty profiles from `backend`.
std::string answer(int count, const std::string& backend) {
  std::string profiles;
  for (int i = 0; i < count; ++i) profiles += i ? ",{}" : "{}";
  return "printf '{\"backend\":\"" + backend + "\",\"profiles\":[" + profiles + "]}' > \"$3\"";
}

// The idle limit counts from the last increase of the progress count: a worker that stays
// silent is stopped once it has passed, and its run fails with the time-out text (the
// accelerated one then gives way to the CPU); one that counts on stays as long as it needs.
TEST_F(GameIdentityWorker, AWorkerWithoutProgressIsStoppedAfterTheIdleLimit) {
  EXPECT_EQ(kIdleLimit, std::chrono::seconds(300));
  testing_support::ScratchDataHome home;
  common::log::init_session(home.data_dir());
  runtime::Runtime rt{home.paths()};
  EXPECT_EQ((IdentityLauncher{{rt.workers}}.idle_limit), kIdleLimit);
  constexpr int kGroups = 7;
  const auto limit = std::chrono::milliseconds(2000);
  const std::string silent = "exec sleep 600";
  // Seven counts 0.4 s apart: 2.8 s in all, longer than the limit, never 2 s without progress.
  const std::string counting =
      R"(for n in 1 2 3 4 5 6 7; do sleep 0.4; printf $n > "$4.tmp"; mv "$4.tmp" "$4"; done; )" +
      answer(kGroups, "CoreML GPU/ANE");
  struct Case {
    std::string name;
    std::string accelerated, cpu;  // what the worker does on each backend
    std::string expected;          // "<profiles> from <last progress message>", or the message
    std::string logged;            // the warning of the fallback, empty: none
    int workers;                   // how many were started
  };
  const std::vector<Case> cases = {
      {"silent accelerated worker", silent, answer(kGroups, "CPU"), "7 profiles from CPU",
       "[warn] [game-identity] Game recognition GPU worker failed; retrying in an isolated CPU worker: "
       "Game identity CNN CoreML GPU/ANE worker timed out without progress\n",
       2},
      {"silent on both backends", silent, silent, "Game identity CNN CPU worker timed out without progress",
       "Game identity CNN CoreML GPU/ANE worker timed out without progress\n", 2},
      {"progress within the limit", counting, silent, "7 profiles from CoreML GPU/ANE", "", 1},
  };
  std::vector<Frame> group{frame("a.png", 1, 2, 3)};
  const std::vector<std::vector<Frame>> groups(kGroups, group);
  for (const Case& c : cases) {
    const fs::path pids = dir_ / ("pids-" + common::crypto::uuid_v4());
    const fs::path script = dir_ / "worker.sh";
    const std::string head = "#!/bin/sh\necho $$ >> '" + pids.string() + "'\n";
    write_text(script, head + "if grep -q '\"backend\":\"accelerated\"' \"$2\"; then " + c.accelerated + "; else " +
                           c.cpu + "; fi\n");
    fs::permissions(script, fs::perms::owner_all);
    IdentityLauncher launcher{{rt.workers, [script] { return std::expected<fs::path, common::Error>(script); },
                               std::chrono::milliseconds(10), with_accelerator},
                              limit};
    std::string last_message;
    auto progress = [&](std::string_view message, double) -> std::expected<void, common::Error> {
      last_message = std::string(message);
      return {};
    };
    const size_t log_from = read(*common::log::current_log_path()).size();
    const fs::path work = dir_ / ("work-" + common::crypto::uuid_v4());
    const auto start = std::chrono::steady_clock::now();
    auto profiles = classify_sessions(launcher, config(), groups, work, progress);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(
        profiles ? std::to_string(profiles->size()) + " profiles from " + last_message : profiles.error().message(),
        c.expected)
        << c.name;
    const std::string log = read(*common::log::current_log_path()).substr(log_from);
    if (c.logged.empty()) {
      EXPECT_EQ(log.find("timed out"), std::string::npos) << c.name << "\n" << log;
    } else {
      EXPECT_NE(log.find(c.logged), std::string::npos) << c.name << "\n" << log;
      EXPECT_GT(took, limit) << c.name << ": the limit was not waited for";
    }
    // Every worker of the case was stopped and waited for; the run folder is gone.
    std::ifstream started(pids);
    int count = 0;
    for (pid_t pid; started >> pid; ++count)
      EXPECT_TRUE(::kill(pid, 0) == -1 && errno == ESRCH) << c.name << ": worker " << pid << " still there";
    EXPECT_EQ(count, c.workers) << c.name;
    EXPECT_TRUE(fs::is_empty(work)) << c.name;
  }
}

// During a run of three groups the parent reports the share of groups done, 0, 1/3 and 2/3,
// never more than 0.99 while the worker runs (it has counted 3 but not yet exited), and 1 with
// the backend's label once the answer is read. The stand-in counts on only once the parent has
// reported its last count, so that every count is seen.
TEST_F(GameIdentityWorker, ProgressIsTheShareOfGroupsDoneUntilTheAnswer) {
  runtime::Runtime rt;
  const fs::path seen = dir_ / "seen";
  fs::create_directories(seen);
  const fs::path script = dir_ / "counting.sh";
  // Counts 1, 2 and 3, each once the parent has reported the count before it.
  std::string text = R"(#!/bin/sh
progress="$4"
seen() { while [ ! -e SEEN/$1 ]; do sleep 0.01; done; }
for n in 1 2 3; do
  seen $((n - 1))
  printf $n > "$progress.tmp"; mv "$progress.tmp" "$progress"
done
seen 3
)";
  text.replace(text.find("SEEN"), 4, "'" + seen.string() + "'");
  write_text(script, text + answer(3, "CoreML GPU/ANE") + "\n");
  fs::permissions(script, fs::perms::owner_all);
  IdentityLauncher launcher{{rt.workers, [script] { return std::expected<fs::path, common::Error>(script); },
                             std::chrono::milliseconds(10), with_accelerator}};
  std::vector<std::pair<std::string, double>> reports;
  auto progress = [&](std::string_view message, double fraction) -> std::expected<void, common::Error> {
    if (reports.empty() || reports.back() != std::pair<std::string, double>(message, fraction))
      reports.emplace_back(message, fraction);
    const int done = fraction >= 0.99 ? 3 : int(std::lround(fraction * 3));
    std::ofstream(seen / std::to_string(done)) << "";
    return {};
  };
  std::vector<Frame> group{frame("a.png", 1, 2, 3)};
  auto profiles = classify_sessions(launcher, config(), {group, group, group}, dir_ / "work", progress);
  ASSERT_TRUE(profiles) << profiles.error().message();
  EXPECT_EQ(profiles->size(), 3u);
  const std::string running = "Identifying gameplay with CNN (CoreML GPU/ANE)";
  const std::vector<std::pair<std::string, double>> expected = {
      {running, 0.0}, {running, 1.0 / 3}, {running, 2.0 / 3}, {running, 0.99}, {"CoreML GPU/ANE", 1.0}};
  EXPECT_EQ(reports, expected);
}

}  // namespace
