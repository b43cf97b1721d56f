// The gameplay-scene classifier inside one process: its records, the model package checks,
// the pre-processing arithmetic, session grouping, and classification with batch checkpoints
// over the generated test model on the real ONNX Runtime.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "common/crypto/sha256.hpp"
#include "perception/file_io.hpp"
#include "perception/game_scene/game_scene_classification.hpp"
#include "perception/game_scene/game_scene_grouping.hpp"
#include "perception/game_scene/game_scene_model.hpp"
#include "perception/game_scene/game_scene_records.hpp"
#include "perception/game_scene/local_game_scene.hpp"
#include "testing/graph_fixture.hpp"
#include "testing/scene_frames.hpp"

namespace fs = std::filesystem;
namespace perception::game_scene {

namespace {

// Gives each test a temporary folder with an empty "checkpoints" subfolder inside it. dir_ is a
// reference into tmp_, so tmp_ has to stay declared before it: members are initialised in
// declaration order.
class SceneDir : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_ / "checkpoints"); }
  // ASSERT_TRUE needs a function returning void, and a failure here leaves only this helper. The
  // calling test is marked failed but carries on with its next statement.
  void write(const fs::path& path, const std::string& bytes) { ASSERT_TRUE(perception::write_file(path, bytes)); }
  // An unreadable file yields a marker text instead of ending the test, so a comparison with the
  // expected contents fails and shows "<missing>".
  std::string read(const fs::path& path) { return perception::read_file(path).value_or("<missing>"); }
  testing_support::graph_fixture::TempDir tmp_;
  const fs::path& dir_ = tmp_.path;
};

// ---- records ------------------------------------------------------------------------------

TEST(GameSceneRecords, RequestReadingRules) {
  const std::string model =
      R"({"version":"v","sha256":"ab","input_size":224,"resize_size":256,"positive_index":1,"threshold":0.5,"batch_size":16})";
  // Each sampled frame is a pair of time and path, not an object, and the unknown key "extra" must
  // not make the request unreadable.
  auto full = read_request(R"({"sampled_frames":[[1.5,"/f/a.jpg"]],"duration":10,"checkpoint_dir":"/c","model":)" +
                           model + R"(,"backend":"cpu","extra":1})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->sampled_frames[0].path, "/f/a.jpg");
  EXPECT_EQ(full->backend, WorkerBackend::Cpu);
  EXPECT_FALSE(full->model.model_path) << "a missing model_path selects the built-in model";

  // Each text breaks one rule, and `starts` may stand anywhere in the message, since the loop uses
  // find. The case with "duration":"1" also lacks three fields, yet the type error is the one
  // expected: a wrong value is reported before missing fields are.
  struct Case {
    std::string text;
    std::string starts;
  } cases[] = {
      {R"({"sampled_frames":[],"checkpoint_dir":"/c","model":)" + model + R"(,"backend":"cpu"})",
       "missing field `duration`"},
      {R"({"sampled_frames":[],"duration":1,"duration":2,"checkpoint_dir":"/c","model":)" + model +
           R"(,"backend":"cpu"})",
       "duplicate field `duration`"},
      {R"({"sampled_frames":[[1]],"duration":1,"checkpoint_dir":"/c","model":)" + model + R"(,"backend":"cpu"})",
       "invalid length 1"},
      {R"({"sampled_frames":[],"duration":1,"checkpoint_dir":"/c","model":)" + model + R"(,"backend":"gpu"})",
       "unknown variant `gpu`"},
      {R"({"sampled_frames":[],"duration":1,"checkpoint_dir":"/c","model":{"version":"v"},"backend":"cpu"})",
       "missing field `sha256`"},
      {R"({"sampled_frames":[],"duration":"1"})", "invalid type: string"},
      {"{\"sampled_frames\":[", "EOF"},
  };
  for (const auto& c : cases) {
    auto read = read_request(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_NE(read.error().message().find(c.starts), std::string::npos) << read.error();
  }
}

TEST(GameSceneRecords, ResponseAndOutput) {
  // An empty object is a readable response with neither output nor error, so a reader has to
  // handle the case where both are absent. A null output next to an error is accepted too, while
  // text cut off in the middle is refused.
  EXPECT_FALSE(read_response("{}")->output);
  EXPECT_FALSE(read_response("{}")->error);
  EXPECT_EQ(*read_response(R"({"output":null,"error":"boom","x":1})")->error, "boom");
  EXPECT_FALSE(read_response(R"({"output":)"));
  auto missing = read_response(R"({"output":{"classifications":[],"sessions":[],"backend":"CPU"}})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("missing field `model_version`"), std::string::npos);

  // Braces fill the fields in order: classifications, sessions, backend, model version, model
  // hash. The inner pair of braces makes a JSON object with the single key "index".
  GameSceneOutput output{{perception::game_scene::Json{{"index", 0}}}, {}, "CPU", "v1", "ab"};
  WorkerResponse response{output, std::nullopt};
  EXPECT_EQ(
      write_response(response),
      R"({"output":{"classifications":[{"index":0}],"sessions":[],"backend":"CPU","model_version":"v1","model_sha256":"ab"},"error":null})");
  // The same output has two forms. The response keeps the record's field order with
  // "classifications" first, while serialize() sorts the keys, so "backend" leads. Both are
  // compared as exact text, so a change of key order fails here.
  auto stored = output.serialize();
  ASSERT_TRUE(stored);
  EXPECT_EQ(
      stored->dump(),
      R"({"backend":"CPU","classifications":[{"index":0}],"model_sha256":"ab","model_version":"v1","sessions":[]})");
  auto back = read_output(*stored);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->backend, "CPU");
}

TEST(GameSceneRecords, IdentityAndThreshold) {
  GameSceneModel model;
  model.version = "bundled-v1";
  model.sha256 = "ab";
  model.model_path = "/somewhere/model.onnx";
  // model_path is set above but must not appear: the identity depends on the model and its
  // settings, not on the folder it lies in. The settings that the test never assigns, such as
  // batch_size 16, are the defaults of GameSceneModel.
  EXPECT_EQ(
      model.identity().dump(),
      R"({"batch_size":16,"classifier":"efficientnet_b0","input_size":224,"positive_index":1,"resize_size":256,"sha256":"ab","threshold":0.5,"version":"bundled-v1"})");
  model.threshold = 0.6f;
  // The threshold is a float. Widened to double for the identity, 0.6f becomes 0.6000000238418579,
  // whereas the request prints the short form 0.6. Both forms are pinned, because an identity that
  // held 0.6 would no longer equal one made from the widened value.
  EXPECT_EQ(model.identity()["threshold"].get<double>(), 0.6000000238418579);
  WorkerRequest request;
  request.model = model;
  EXPECT_NE(write_request(request).find(R"("threshold":0.6,)"), std::string::npos) << write_request(request);
}

// ---- model packages -----------------------------------------------------------------------

class GameSceneModelPackage : public SceneDir {
 protected:
  void SetUp() override {
    SceneDir::SetUp();
    model_bytes_ = "model bytes";
    write(dir_ / "scene.onnx", model_bytes_);
  }
  // Builds a manifest that matches scene.onnx, with at most one field changed. Values are raw
  // JSON, so a string has to bring its own quotes, and the value "<drop>" leaves the field out.
  // With no arguments nothing is changed, since no field has an empty name.
  std::string manifest(const std::string& change_key = "", const std::string& value = "") {
    std::vector<std::pair<std::string, std::string>> fields = {
        {"schema_version", "1"},
        {"version", "\"2.1\""},
        {"model", "\"scene.onnx\""},
        {"sha256", "\"" + common::crypto::sha256_hex(model_bytes_) + "\""},
        {"size", std::to_string(model_bytes_.size())},
        {"input_size", "224"},
        {"resize_size", "256"},
        {"positive_index", "1"},
        {"threshold", "0.5"},
        {"batch_size", "16"}};
    std::string out = "{";
    for (auto& [k, v] : fields) {
      if (k == change_key && value == "<drop>") continue;
      // The comma depends on whether something already follows the opening brace, not on the
      // field's position, so dropping the first field would still give valid JSON.
      out += (out.size() > 1 ? "," : "") + ("\"" + k + "\":") + (k == change_key ? value : v);
    }
    return out + "}";
  }
  std::string model_bytes_;
};

TEST_F(GameSceneModelPackage, ChecksInOrder) {
  // Each row changes one input of a package that otherwise loads, and names the check that must
  // stop it. Limits are probed from both sides: size 524288001 is out of range, while 524288000
  // passes that check and fails only against the real 11 bytes. Threshold 1.0 loads and 1.5 does
  // not. White space around the text of version.txt is ignored, but the manifest's " 2.1" is
  // compared as it stands and does not match.
  struct Case {
    std::string version_txt;
    std::string key, value;
    std::string error;  // empty: loads
  } cases[] = {
      {"2.1\n", "", "", ""},
      {" 2.1 ", "", "", ""},
      {"2 1", "", "", "local game scene model version.txt is missing or invalid"},
      {"", "", "", "local game scene model version.txt is missing or invalid"},
      {std::string(129, 'a'), "", "", "local game scene model version.txt is missing or invalid"},
      {"2.1", "schema_version", "2", "unsupported game scene model manifest schema 2"},
      {"2.1", "version", "\" 2.1\"", "game scene model manifest version does not match version.txt"},
      {"2.1", "model", "\"../scene.onnx\"", "game scene model manifest contains an unsafe model name"},
      {"2.1", "model", "\"/scene.onnx\"", "game scene model manifest contains an unsafe model name"},
      {"2.1", "model", "\".\"", "game scene model manifest contains an unsafe model name"},
      {"2.1", "model", "\"scene.onnx.bak\"", "game scene model manifest contains an unsafe model name"},
      {"2.1", "model", "\"   \"", "game scene model manifest contains an unsafe model name"},
      {"2.1", "sha256", "\"" + std::string(63, 'a') + "\"",
       "game scene model sha256 must contain 64 hexadecimal characters"},
      {"2.1", "sha256", "\"" + std::string(63, 'a') + "g\"",
       "game scene model sha256 must contain 64 hexadecimal characters"},
      {"2.1", "size", "0", "game scene model size 0 is outside the allowed range"},
      {"2.1", "size", "524288001", "game scene model size 524288001 is outside the allowed range"},
      {"2.1", "size", "524288000", "local game scene model size mismatch expected=524288000 actual=11"},
      {"2.1", "resize_size", "223", "game scene model manifest contains unsupported inference settings"},
      {"2.1", "positive_index", "2", "game scene model manifest contains unsupported inference settings"},
      {"2.1", "threshold", "1.5", "game scene model manifest contains unsupported inference settings"},
      {"2.1", "batch_size", "0", "game scene model manifest contains unsupported inference settings"},
      {"2.1", "batch_size", "65", "game scene model manifest contains unsupported inference settings"},
      {"2.1", "threshold", "1.0", ""},
      {"2.1", "sha256", "\"" + std::string(64, 'a') + "\"",
       "game scene model SHA-256 mismatch expected=" + std::string(64, 'a') +
           " actual=" + common::crypto::sha256_hex("model bytes")},
      {"2.1", "batch_size", "<drop>", "invalid local game scene model manifest: missing field `batch_size`"},
  };
  for (const auto& c : cases) {
    // Both text files are rewritten for every row, so no row inherits the change of the one
    // before. scene.onnx stays the same throughout.
    write(dir_ / "version.txt", c.version_txt);
    write(dir_ / "manifest.json", manifest(c.key, c.value));
    auto package = perception::game_scene::load_package(dir_);
    if (c.error.empty()) {
      EXPECT_TRUE(package) << c.key << "=" << c.value << ": " << package.error();
    } else {
      ASSERT_FALSE(package) << c.key << "=" << c.value;
      EXPECT_TRUE(package.error().message().starts_with(c.error)) << package.error();
    }
  }
}

TEST_F(GameSceneModelPackage, DescriptorOfALoadedPackage) {
  std::string upper = common::crypto::sha256_hex(model_bytes_);
  // The manifest may give the hash in capitals. The descriptor must still carry the form that
  // sha256_hex returns, so that one model does not appear under two different hashes.
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  write(dir_ / "version.txt", "2.1");
  write(dir_ / "manifest.json", manifest("sha256", "\"" + upper + "\""));
  auto model = choose_model(dir_, {});
  ASSERT_TRUE(model);
  EXPECT_EQ(model->sha256, common::crypto::sha256_hex(model_bytes_));
  EXPECT_EQ(model->version, "2.1");
  EXPECT_EQ(*model->model_path, (dir_ / "scene.onnx").string());
  EXPECT_FALSE(choose_model(std::nullopt, {})) << "no package: no model";
  EXPECT_FALSE(choose_model(dir_ / "missing", {}));
}

// ---- pre-processing -----------------------------------------------------------------------

TEST(GameScenePreprocess, ResizeAndCropArithmetic) {
  // The shorter side becomes 256 and the crop of 224 is centred, with fractions cut off. For
  // 1280x720 the width is 1280 * 256 / 720 = 455.1, so 455; left is (455 - 224) / 2 = 115.5, so
  // 115; top is (256 - 224) / 2 = 16. The portrait row is the same plan with its axes swapped.
  struct Case {
    uint32_t w, h;
    ResizePlan plan;
  } cases[] = {{1280, 720, {455, 256, 115, 16}}, {720, 1280, {256, 455, 16, 115}}, {256, 256, {256, 256, 16, 16}}};
  for (const auto& c : cases) {
    const ResizePlan p = plan_resize(c.w, c.h, 256, 224);
    EXPECT_EQ(std::tie(p.width, p.height, p.left, p.top),
              std::tie(c.plan.width, c.plan.height, c.plan.left, c.plan.top))
        << c.w << "x" << c.h;
  }
  // The score is the softmax share of the logit that the third argument selects. Equal logits give
  // exactly 0.5; for 0 and 10 the share of the second is 1 / (1 + e^-10), about 0.99995, which is
  // why a tolerance of 1e-4 is enough.
  EXPECT_EQ(gameplay_score(0, 0, 1), 0.5f);
  EXPECT_NEAR(gameplay_score(0, 10, 1), 1.0f, 1e-4);
  EXPECT_NEAR(gameplay_score(0, 10, 0), 0.0f, 1e-4);
  // The batch number is padded to four digits and simply grows wider beyond 9999. Names therefore
  // sort in batch order only up to that number.
  EXPECT_EQ(checkpoint_name(1), "batch-0001.json");
  EXPECT_EQ(checkpoint_name(10000), "batch-10000.json");
}

TEST_F(SceneDir, PreprocessNormalisesAndRefusesWhatIsNotAnImage) {
  testing_support::write_frame(dir_ / "white.png", 300, 200, 255);
  auto block = preprocess_frame((dir_ / "white.png").string(), 256, 224);
  ASSERT_TRUE(block) << block.error();
  // The block is planar: all 224 * 224 = 50176 values of one channel, then the next channel. A
  // white pixel is scaled to 1.0 and then normalised with its channel's own mean and deviation, so
  // the first value of each plane tells the channels apart; the first plane gives 0.515 / 0.229,
  // about 2.249.
  ASSERT_EQ(block->size(), 3u * 224 * 224);
  EXPECT_FLOAT_EQ((*block)[0], (1.0f - 0.485f) / 0.229f);
  EXPECT_FLOAT_EQ((*block)[224 * 224], (1.0f - 0.456f) / 0.224f);
  EXPECT_FLOAT_EQ((*block)[2 * 224 * 224 + 5], (1.0f - 0.406f) / 0.225f);

  write(dir_ / "text.jpg", "not a jpeg at all");
  // Written under a .png name and then renamed, this file has a JPEG name with other contents. It
  // must be refused for what it contains, although the name alone would pass.
  testing_support::write_frame(dir_ / "actually-png.jpg.png", 10, 10, 1);
  fs::rename(dir_ / "actually-png.jpg.png", dir_ / "actually-png.jpg");
  write(dir_ / "cut.jpg", read(dir_ / "white.png").substr(0, 0) + std::string("\xFF\xD8\xFF\xE0", 4));
  write(dir_ / "frame.bmp", "BM");
  // An empty error text is found in any message, so for cut.jpg the test checks only that decoding
  // fails with the common prefix and the path. The decoder's own wording is left open there.
  struct Case {
    const char* name;
    const char* error;
  } cases[] = {{"text.jpg", "the file is not a JPEG image"},
               {"actually-png.jpg", "the file is not a JPEG image"},
               {"cut.jpg", ""},
               {"frame.bmp", "the file name names no image format this program reads"},
               {"missing.jpg", "No such file or directory"}};
  for (const auto& c : cases) {
    const std::string path = (dir_ / c.name).string();
    auto refused = preprocess_frame(path, 256, 224);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_TRUE(refused.error().message().starts_with("Cannot decode frame " + path + ": ")) << refused.error();
    EXPECT_NE(refused.error().message().find(c.error), std::string::npos) << refused.error();
  }
}

// ---- grouping -----------------------------------------------------------------------------

std::vector<perception::game_scene::Json> records(std::vector<std::pair<double, bool>> frames) {
  // The records carry just the label, a score that follows from it and the time, without the paths
  // or model fields that real classification records have. Grouping must manage with these three.
  std::vector<perception::game_scene::Json> out;
  for (auto [t, game] : frames) {
    perception::game_scene::Json r;
    r["is_game_scene"] = game;
    r["score"] = game ? 0.9 : 0.1;
    r["timestamp_sec"] = t;
    out.push_back(r);
  }
  return out;
}

std::vector<perception::game_scene::Json> every(double step, double until, const std::function<bool(double)>& game) {
  std::vector<std::pair<double, bool>> frames;
  // The end is included: every(1, 299, ...) makes 300 records, at 0 to 299. The steps used are
  // whole numbers, so adding them up in a double stays exact.
  for (double t = 0; t <= until; t += step) frames.emplace_back(t, game(t));
  return records(frames);
}

std::vector<std::pair<double, double>> spans(const Grouping& g) {
  std::vector<std::pair<double, double>> out;
  for (const auto& s : g.sessions) out.emplace_back(s["start_sec"].get<double>(), s["end_sec"].get<double>());
  return out;
}

TEST(GameSceneGrouping, Sessions) {
  using Spans = std::vector<std::pair<double, double>>;
  // A session ends at its last frame plus the frame interval: 299 + 1 = 300, or 290 + 1 = 291 even
  // though the video lasts 400 s. Sixty seconds is the boundary twice over: a gap of 60 s is still
  // bridged, and a session of exactly 60 s is kept while one of 45 s is dropped. A single record
  // gives no session.
  struct Case {
    const char* name;
    std::vector<perception::game_scene::Json> records;
    double duration;
    Spans sessions;
  } cases[] = {
      {"all gameplay", every(1, 299, [](double) { return true; }), 300, {{0, 300}}},
      {"a 60 s gap is merged", every(1, 299, [](double t) { return t < 60 || t >= 120; }), 300, {{0, 300}}},
      {"45 s of gameplay is too short", every(1, 299, [](double t) { return t < 45; }), 300, {}},
      {"exactly 60 s remains", every(1, 299, [](double t) { return t < 60; }), 300, {{0, 60}}},
      {"frames every 5 s need all three", every(5, 295, [](double) { return true; }), 300, {{0, 300}}},
      {"frames every 10 s never vote", every(10, 290, [](double) { return true; }), 300, {}},
      {"the end is the last frame plus the interval", every(1, 290, [](double) { return true; }), 400, {{0, 291}}},
      {"a single record", records({{5, true}}), 100, {}},
      {"nothing", {}, 100, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(spans(group_sessions(c.records, c.duration)), c.sessions) << c.name;

  // A window without any record splits the sessions; the gap of 15 s is then merged.
  std::vector<std::pair<double, bool>> gap;
  // Leaves out the records at 90 to 104 altogether, instead of labelling them as not gameplay, so
  // that stretch has no votes at all. The expected single session again ends at the last frame
  // plus the interval, 194 + 1 = 195.
  for (int t = 0; t < 195; ++t)
    if (t < 90 || t >= 105) gap.emplace_back(t, true);
  auto g = group_sessions(records(gap), 195);
  EXPECT_EQ(spans(g), (Spans{{0, 195}}));
  EXPECT_EQ(g.sessions[0]["reason"], "EfficientNet-B0 window voted gameplay");
  // Reads the first key of the stored object. "end_sec" comes before "start_sec" only when the
  // keys are sorted, not when they are kept in order of insertion.
  EXPECT_EQ(g.sessions[0].begin().key(), "end_sec") << "keys in alphabetical order";
}

TEST(GameSceneGrouping, SmoothingUsesTheLabelsBeforeIt) {
  std::vector<std::pair<double, bool>> frames;
  double t = 0;
  // Runs of 10, 2, 3, 1 and 20 records with alternating labels, one second apart, 36 in all. The
  // three short runs in the middle are the ones that smoothing has to relabel.
  for (auto [count, game] :
       std::vector<std::pair<int, bool>>{{10, true}, {2, false}, {3, true}, {1, false}, {20, true}})
    for (int i = 0; i < count; ++i) frames.emplace_back(t++, game);
  auto g = group_sessions(records(frames), 36);
  std::vector<bool> got;
  for (const auto& r : g.classifications) got.push_back(r["is_game_scene"].get<bool>());
  std::vector<bool> want;
  // Every short run flips, the three true records included, because their neighbours were false in
  // the input. If the runs were relabelled one after another on updated labels, the two false
  // records would have become true first, and the three after them would have stayed true.
  for (auto [count, game] : std::vector<std::pair<int, bool>>{{10, true}, {2, true}, {3, false}, {1, true}, {20, true}})
    want.insert(want.end(), count, game);
  EXPECT_EQ(got, want);
  // Record 10 is the first of the two false ones turned true. Its score stays 0.1, so after
  // grouping a label can disagree with the score next to it.
  EXPECT_EQ(g.classifications[10]["score"], 0.1) << "a relabelled record keeps its score";
}

// ---- classification on the real runtime ----------------------------------------------------

class SceneClassification : public SceneDir {
 protected:
  void SetUp() override {
    SceneDir::SetUp();
    model_path_ = dir_ / "scene.onnx";
    testing_support::make_scene_model(model_path_);
  }
  // Classifies on a CPU session of `model` (the generated model unless another path is given).
  std::expected<std::vector<perception::game_scene::Json>, common::Error> classify(
      const std::vector<SampledFrame>& frames, const GameSceneModel& model) {
    // model_path has to be set and readable here, as both results are dereferenced directly.
    auto bytes = perception::read_file(*model.model_path);
    auto session = perception::create_cpu_session({}, *bytes, kSceneSessionTexts);
    if (!session) return std::unexpected(session.error());
    // The runner works on the session behind the raw pointer, so the session must live until the
    // run returns. All calls within one test share the same checkpoint folder, which is how a
    // later call can pick up the batches of an earlier one.
    return run_classification(session_runner(session->get()), frames, dir_ / "checkpoints", model);
  }
  fs::path model_path_;
};

TEST_F(SceneClassification, ThirtyThreeFramesInBatchesOfSixteen) {
  // 33 frames are two full batches of 16 and a last one with a single frame, so both the batch
  // borders and a short final batch are covered. Labels alternate, so a record that shifted by one
  // place would show.
  auto frames = testing_support::scene_frames(dir_, 33, [](size_t i) { return i % 2 == 0; });
  const GameSceneModel model = testing_support::scene_model_at(model_path_);
  auto result = classify(frames, model);
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->size(), 33u);
  for (size_t i = 0; i < 33; ++i) {
    EXPECT_EQ((*result)[i]["is_game_scene"], i % 2 == 0) << i;
    EXPECT_EQ((*result)[i]["index"], i);
  }
  const perception::game_scene::Json& last = result->back();
  EXPECT_EQ(last["frame_path"], frames[32].path);
  EXPECT_EQ(last["model_version"], "test-v1");
  EXPECT_EQ(last["classifier"], "efficientnet_b0");
  EXPECT_EQ(last["reason"], "EfficientNet-B0 local classifier");
  EXPECT_EQ(last["threshold"], 0.5);
  EXPECT_GT(last["score"].get<double>(), 0.95);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_ / "checkpoints")) names.push_back(entry.path().filename());
  // Directory iteration has no defined order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"batch-0001.json", "batch-0002.json", "batch-0003.json"}));
  EXPECT_EQ(read(dir_ / "checkpoints" / "batch-0003.json").back(), '}') << "no trailing line break";
}

TEST_F(SceneClassification, CheckpointsAreReusedOnlyWhenTheyMatch) {
  // Only the 16 frames of batch 1 are gameplay. Batch 2 (16 to 31) and batch 3 (32) are false
  // throughout, so the replacement below reaches every record of batch 2.
  auto frames = testing_support::scene_frames(dir_, 33, [](size_t i) { return i < 16; });
  GameSceneModel model = testing_support::scene_model_at(model_path_);
  ASSERT_TRUE(classify(frames, model));
  const fs::path first = dir_ / "checkpoints" / "batch-0001.json", second = dir_ / "checkpoints" / "batch-0002.json",
                 third = dir_ / "checkpoints" / "batch-0003.json";
  const std::string first_text = read(first);

  // A matching checkpoint is taken as it stands, even when it says something else: the
  // frames of batch 2 are not looked at again.
  std::string altered = read(second);
  // The search text and its replacement are both 22 characters long, and the space after the colon
  // is that of the indented checkpoint file. 12345 is no label the classifier could compute, so
  // wherever it turns up in a result, the record was read from the file.
  for (size_t at = 0; (at = altered.find("\"is_game_scene\": false", at)) != std::string::npos;)
    altered.replace(at, 22, "\"is_game_scene\": 12345");
  write(second, altered);
  // A corrupt one is recomputed and replaced.
  write(third, "{ not json");
  auto again = classify(frames, model);
  ASSERT_TRUE(again) << again.error();
  // Record 20 lies in batch 2 and shows the planted value, so that file was reused. Record 32 is
  // the only one of batch 3 and has to be computed again, as its file was not JSON.
  EXPECT_EQ((*again)[20]["is_game_scene"], 12345);
  EXPECT_EQ((*again)[32]["is_game_scene"], false);
  EXPECT_NE(read(third), "{ not json");
  EXPECT_EQ(read(first), first_text);

  // Another model version, threshold or frame list: every batch is computed afresh.
  for (auto change : std::vector<std::function<void(GameSceneModel&, std::vector<SampledFrame>&)>>{
           [](GameSceneModel&m, auto&) { m.version = "test-v2"; }, [](GameSceneModel&m, auto&) { m.threshold = 0.75f; },
           [](GameSceneModel&, std::vector<SampledFrame>&f) { f[17].time += 0.5; }}) {
    // The planted file is put back for every change, because the previous round replaced it with
    // fresh results. Had the file been reused in spite of the change, record 20 would read 12345
    // instead of false.
    write(second, altered);
    GameSceneModel other = model;
    auto other_frames = frames;
    change(other, other_frames);
    auto fresh = classify(other_frames, other);
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_EQ((*fresh)[20]["is_game_scene"], false);
  }

  // A file with 15 records for a 16-frame batch is recomputed.
  write(second, altered);
  perception::game_scene::Json stored = perception::game_scene::Json::parse(read(second));
  // The file still belongs to this model and these frames; only the number of records is wrong, 15
  // for 16 frames. The count alone must therefore cause the batch to be computed again.
  stored["classifications"].erase(stored["classifications"].begin());
  write(second, stored.dump());
  auto short_file = classify(frames, model);
  ASSERT_TRUE(short_file);
  EXPECT_EQ((*short_file)[20]["is_game_scene"], false);
}

TEST_F(SceneClassification, ModelsOfOtherShapesAndBadFrames) {
  auto frames = testing_support::scene_frames(dir_, 3, [](size_t) { return true; });
  // The two one-class rows differ only in the batch size, 3 and 2, and expect different messages,
  // so the size is part of the case and not a free choice. The 112 row gives the model another
  // input side than the frames are prepared for, which surfaces only when inference runs.
  struct Case {
    const char* options;
    uint64_t batch;
    const char* error;  // empty: classifies
  } cases[] = {
      {"--input-name pixels --output-name scores", 16, ""},  // tensors are taken by position
      {"--classes 1", 3, "EfficientNet returned fewer than two logits"},
      {"--classes 1", 2, "EfficientNet returned no logits"},
      {"--side 112", 16, "EfficientNet inference failed: "},
  };
  for (const auto& c : cases) {
    // Starting each row with an empty folder keeps checkpoints of an earlier model out of the
    // result.
    fs::remove_all(dir_ / "checkpoints");
    fs::create_directories(dir_ / "checkpoints");
    const fs::path path = dir_ / "other.onnx";
    testing_support::make_scene_model(path, c.options);
    auto result = classify(frames, testing_support::scene_model_at(path, c.batch));
    if (!*c.error) {
      ASSERT_TRUE(result) << c.options << ": " << result.error();
      EXPECT_EQ((*result)[0]["is_game_scene"], true);
    } else {
      ASSERT_FALSE(result) << c.options;
      EXPECT_TRUE(result.error().message().starts_with(c.error)) << result.error();
    }
  }

  // Not a model at all, or a model cut short.
  const std::string model = read(model_path_);
  for (const std::string& bytes : {std::string("this is not an ONNX model"), model.substr(0, model.size() / 2)}) {
    auto session = perception::create_cpu_session({}, bytes, kSceneSessionTexts);
    ASSERT_FALSE(session);
    EXPECT_TRUE(session.error().message().starts_with("Cannot initialize EfficientNet on CPU: "))
        << session.error().message();
  }

  // A frame that is not a JPEG in batch 2 ends the run; batch 1's checkpoint stays.
  fs::remove_all(dir_ / "checkpoints");
  fs::create_directories(dir_ / "checkpoints");
  auto many = testing_support::scene_frames(dir_, 20, [](size_t) { return true; });
  // Frame 18 is the third of the four frames in batch 2. Its file keeps its name and only the
  // contents change.
  write(many[18].path, "plain text");
  auto failed = classify(many, testing_support::scene_model_at(model_path_));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Cannot decode frame " + many[18].path + ": the file is not a JPEG image");
  EXPECT_TRUE(fs::exists(dir_ / "checkpoints" / "batch-0001.json"));
  // Frames 16 and 17 were readable, yet batch 2 leaves no file: a checkpoint stands for a whole
  // batch, never for part of one.
  EXPECT_FALSE(fs::exists(dir_ / "checkpoints" / "batch-0002.json"));

  // An empty frame list is a success with no records, even though batch-0001.json of the failed
  // run still lies in the folder.
  auto none = classify({}, testing_support::scene_model_at(model_path_));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace

}  // namespace perception::game_scene
