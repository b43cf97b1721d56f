#include "perception/face_detection/face_worker.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "common/log/logger.hpp"
#include "common/crypto/sha256.hpp"
#include "common/crypto/uuid.hpp"
#include "perception/file_io.hpp"
#include "perception/face_detection/local_face_detection.hpp"
#include "runtime/runtime.hpp"
#include "testing/app_process.hpp"
#include "testing/runtime_env.hpp"
#include "testing/scene_frames.hpp"

namespace fs = std::filesystem;
using namespace perception::face_detection;

namespace {

class FaceWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    common::log::init_session(common::files::AppPaths::from_environment().data);
    dir_ = home_.root() / "work";
    fs::create_directories(dir_);
    testing_support::make_face_model(dir_ / "face.onnx");
    std::vector<unsigned char> rgb(640 * 360 * 3, 0);
    for (int y = 96; y < 128; ++y)
      for (int x = 64; x < 96; ++x) {
        unsigned char* p = &rgb[(size_t(y) * 640 + x) * 3];
        p[0] = 255, p[1] = 0, p[2] = 128;
      }
    testing_support::write_rgb_png(dir_ / "frame.png", 640, 360, rgb);
  }
  std::string request(SessionKind backend, const std::string& model) {
    auto text = write_request({{{1.0625, dir_ / "frame.png"}, {2.0, dir_ / "frame.png"}}, backend, model});
    EXPECT_TRUE(text) << text.error();
    write(dir_ / "request.json", *text);
    return (dir_ / "request.json").string();
  }
  static void write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
  std::string response_text() { return perception::read_file(dir_ / "response.json").value_or("missing"); }
  std::vector<std::string> yunet_files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().filename().string().starts_with(".yunet-")) names.push_back(e.path().filename().string());
    return names;
  }

  testing_support::ScratchDataHome home_;
  fs::path dir_;
};

TEST_F(FaceWorker, TheWorkerModePublishesItsAnswerOrItsError) {
  const std::string response = (dir_ / "response.json").string();
  EXPECT_EQ(run_worker_entry(request(SessionKind::kCpu, (dir_ / "face.onnx").string()), response, {}), 0);
  auto output = read_response(response_text());
  ASSERT_TRUE(output) << output.error();
  EXPECT_EQ(output->backend, "CPU");
  ASSERT_EQ(output->frames.size(), 2u);
  EXPECT_EQ(output->frames[0].source_time_ms, 1063u);
  ASSERT_EQ(output->frames[0].faces.size(), 1u);
  EXPECT_NEAR(output->frames[0].faces[0].bbox.x, 0.1, 1e-3);
  EXPECT_NEAR(output->frames[0].faces[0].bbox.y, 96.0 / 360, 1e-3);
  EXPECT_TRUE(response_text().starts_with(R"({"output":{"frames":[{"source_time_ms":1063,"faces":[{"bbox":{"x":)"))
      << response_text();
  EXPECT_FALSE(fs::exists(response + ".tmp"));

  // No accelerated provider on this machine: the worker answers with the runtime's text.
  EXPECT_EQ(run_worker_entry(request(SessionKind::kAccelerated, (dir_ / "face.onnx").string()), response, {}), 0);
  EXPECT_EQ(response_text(), R"({"output":null,"error":"CoreML is not included in the ONNX Runtime build"})");
  EXPECT_EQ(run_worker_entry(request(SessionKind::kCpu, (dir_ / "none.onnx").string()), response, {}), 0);
  EXPECT_NE(response_text().find("Cannot read the face model"), std::string::npos);
  EXPECT_EQ(run_worker_entry(request(SessionKind::kCpu, "x"), (dir_ / "no" / "response.json").string(), {}), 3);
}

TEST_F(FaceWorker, ResponsesAreReadStrictly) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {R"({"output":{"frames":[],"backend":"CPU"},"error":"boom"})", "boom"},
      {R"({"output":null,"error":null})", "YuNet worker returned an invalid response"},
      {R"({"output":{"frames":[{"faces":[]}],"backend":"CPU"},"error":null})",
       "Cannot parse YuNet worker response: expected struct FaceDetectionOutput"},
      {R"([1])", "Cannot parse YuNet worker response: expected struct WorkerResponse"},
  };
  // Values no detector writes: a negative time (which would wrap to a huge one), a box past
  // the frame or below zero, a confidence over 1, more faces than the detector keeps.
  const auto one_face = [](const std::string& time, const std::string& box, const std::string& confidence) {
    return R"({"output":{"frames":[{"source_time_ms":)" + time + R"(,"faces":[{"bbox":)" + box + R"(,"confidence":)" +
           confidence + R"(}]}],"backend":"CPU"},"error":null})";
  };
  const std::string box = R"({"x":0.1,"y":0.2,"width":0.3,"height":0.4})";
  const std::string malformed = "Cannot parse YuNet worker response: expected struct FaceDetectionOutput: ";
  std::string crowd = R"({"output":{"frames":[{"source_time_ms":0,"faces":[)";
  for (int i = 0; i < 21; ++i) crowd += std::string(i ? "," : "") + R"({"bbox":)" + box + R"(,"confidence":0.9})";
  crowd += R"(]}],"backend":"CPU"},"error":null})";
  const std::vector<Case> out_of_range = {
      {one_face("-5", box, "0.9"), malformed + "invalid value for `source_time_ms`: -5"},
      {one_face("1.5", box, "0.9"), malformed + "invalid value for `source_time_ms`: 1.5"},
      {one_face("0", R"({"x":0.1,"y":0.2,"width":1e300,"height":0.4})", "0.9"),
       malformed + "invalid value for `width`: 1e+300"},
      {one_face("0", R"({"x":0.1,"y":0.2,"width":0.3,"height":-1})", "0.9"),
       malformed + "invalid value for `height`: -1"},
      {one_face("0", box, "7"), malformed + "invalid value for `confidence`: 7"},
      {one_face("0", R"({"x":0.9,"y":0.2,"width":0.2,"height":0.4})", "0.9"),
       malformed + "invalid value for `width`: 0.2, expected a box inside the frame"},
      {crowd, malformed + "a frame holds 21 faces, at most 20"},
  };
  for (const Case& c : out_of_range) {
    auto read = read_response(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_TRUE(read.error().message().starts_with(c.expected)) << read.error();
  }
  // The edge itself, and exactly 20 faces, are what the detector writes.
  auto edge = read_response(one_face("18446744073709551615", R"({"x":0.9,"y":0.0,"width":0.1,"height":1.0})", "1.0"));
  ASSERT_TRUE(edge) << edge.error();
  EXPECT_EQ(edge->frames.at(0).source_time_ms, UINT64_MAX);
  for (const Case& c : cases) {
    auto read = read_response(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_TRUE(read.error().message().starts_with(c.expected)) << read.error();
  }
}

// A crowd of 40 faces in one frame: the program's worker mode keeps the 20 strongest (equal
// scores in the order the model lists them, row by row) and the run goes on with them.
TEST_F(FaceWorker, ACrowdGivesTheTwentyStrongestFaces) {
  std::vector<unsigned char> rgb(640 * 640 * 3, 0);
  std::vector<std::pair<int, int>> cells;  // (column, row) of each face, in the model's order
  for (int row = 0; row < 20; row += 2)
    for (int column = 0; column < 16; column += 4) cells.emplace_back(column, row);
  ASSERT_EQ(cells.size(), 40u);
  for (size_t i = 0; i < cells.size(); ++i) {
    // Two faces in three a little weaker, so that the strongest are spread over the picture.
    const unsigned char red = i % 3 == 2 ? 255 : 230;
    for (int y = cells[i].second * 32; y < cells[i].second * 32 + 32; ++y)
      for (int x = cells[i].first * 32; x < cells[i].first * 32 + 32; ++x) {
        unsigned char* p = &rgb[(size_t(y) * 640 + x) * 3];
        p[0] = red, p[1] = 0, p[2] = 128;
      }
  }
  testing_support::write_rgb_png(dir_ / "crowd.png", 640, 640, rgb);
  runtime::Runtime rt;
  perception::game_scene::WorkerLauncher launcher{
      rt.workers, [] { return std::expected<fs::path, common::Error>(testing_support::app_binary()); }};
  auto output = detect(launcher, dir_ / "face.onnx", {{0.0, dir_ / "crowd.png"}}, dir_);
  ASSERT_TRUE(output) << output.error();
  ASSERT_EQ(output->frames.size(), 1u);
  const auto& faces = output->frames[0].faces;
  ASSERT_EQ(faces.size(), kMaxFaces);
  // The 13 of full red first, then the first 7 of the others, each group in the model's order.
  std::vector<std::pair<int, int>> expected;
  for (size_t i = 0; i < cells.size(); ++i)
    if (i % 3 == 2) expected.push_back(cells[i]);
  for (size_t i = 0; i < cells.size() && expected.size() < kMaxFaces; ++i)
    if (i % 3 != 2) expected.push_back(cells[i]);
  for (size_t i = 0; i < faces.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(faces[i].bbox.x, expected[i].first * 32 / 640.0, 1e-3);
    EXPECT_NEAR(faces[i].bbox.y, expected[i].second * 32 / 640.0, 1e-3);
    EXPECT_NEAR(faces[i].confidence, i < 13 ? 1.0 : 230.0 / 255, 1e-4);
  }
}

// A stand-in worker: the accelerated run fails as `accelerated` says; the CPU run publishes
// one frame with one face.
std::string stand_in_worker(const std::string& accelerated) {
  return "#!/bin/sh\n"
         "if grep -q '\"backend\":\"accelerated\"' \"$2\"; then " +
         accelerated +
         "; fi\n"
         "printf '{\"output\":{\"frames\":[{\"source_time_ms\":0,\"faces\":[{\"bbox\":{\"x\":0.1,\"y\":0.2,"
         "\"width\":0.3,\"height\":0.4},\"confidence\":0.9}]}],\"backend\":\"CPU\"},\"error\":null}' > \"$3.tmp\"\n"
         "mv \"$3.tmp\" \"$3\"\n";
}

TEST_F(FaceWorker, TheCpuRunFollowsAnyAcceleratedFailureAndNoFilesStay) {
  runtime::Runtime rt;
  struct Case {
    std::string name;
    std::string accelerated;
  };
  const std::vector<Case> cases = {
      {"killed", "echo 'provider crashed' >&2; kill -9 $$"},
      {"error answer", "printf '{\"output\":null,\"error\":\"CoreML is not included\"}' > \"$3\"; exit 0"},
  };
  for (const Case& c : cases) {
    write(dir_ / "worker.sh", stand_in_worker(c.accelerated));
    fs::permissions(dir_ / "worker.sh", fs::perms::owner_all);
    // On a machine whose ONNX Runtime has the accelerated provider.
    perception::game_scene::WorkerLauncher launcher{
        rt.workers, [&] { return std::expected<fs::path, common::Error>(dir_ / "worker.sh"); },
        std::chrono::milliseconds(100), [] { return true; }};
    auto output = detect(launcher, dir_ / "face.onnx", {{0.0, dir_ / "frame.png"}}, dir_);
    ASSERT_TRUE(output) << c.name << ": " << output.error();
    EXPECT_EQ(output->backend, "CPU");
    EXPECT_FLOAT_EQ(output->frames.at(0).faces.at(0).bbox.width, 0.3f);
    EXPECT_TRUE(yunet_files().empty()) << c.name;
  }
  const std::string log = perception::read_file(*common::log::current_log_path()).value_or("");
  EXPECT_NE(log.find("YuNet accelerated worker failed; retrying on CPU: YuNet worker exited with signal: 9 (SIGKILL): "
                     "provider crashed"),
            std::string::npos)
      << log;
  perception::game_scene::WorkerLauncher launcher{
      rt.workers, [&] { return std::expected<fs::path, common::Error>(dir_ / "worker.sh"); }};
  EXPECT_EQ(detect(launcher, dir_ / "face.onnx", {}, dir_).error().message(),
            "No frames are available for YuNet face detection");
  EXPECT_EQ(worker_detector(launcher, std::nullopt)->detect({{0.0, dir_ / "frame.png"}}, dir_).error().message(),
            "YuNet face detection model is not available");
}

// The worker mode of the built program with the generated model: this machine's ONNX Runtime has
// no accelerated provider, so the one worker started is the CPU's, and it finds the bright square
// in both frames.
TEST_F(FaceWorker, TheProgramsWorkerModeFindsTheSquareOnTheCpu) {
  runtime::Runtime rt;
  // The built program, behind a script that notes each worker's backend.
  const fs::path started = dir_ / "backends";
  write(dir_ / "noting-worker.sh", "#!/bin/sh\ngrep -o '\"backend\":\"[a-z]*\"' \"$2\" >> '" + started.string() +
                                       "'\nexec '" + testing_support::app_binary().string() + "' \"$@\"\n");
  fs::permissions(dir_ / "noting-worker.sh", fs::perms::owner_all);
  perception::game_scene::WorkerLauncher launcher{
      rt.workers, [&] { return std::expected<fs::path, common::Error>(dir_ / "noting-worker.sh"); }};
  EXPECT_FALSE(launcher.accelerated());
  auto output = detect(launcher, dir_ / "face.onnx", {{1.0625, dir_ / "frame.png"}, {2.0, dir_ / "frame.png"}}, dir_);
  ASSERT_TRUE(output) << output.error();
  EXPECT_EQ(output->backend, "CPU");
  ASSERT_EQ(output->frames.size(), 2u);
  EXPECT_EQ(output->frames[0].source_time_ms, 1063u);
  EXPECT_EQ(output->frames[1].source_time_ms, 2000u);
  for (const auto& frame : output->frames) {
    ASSERT_EQ(frame.faces.size(), 1u);
    const auto& face = frame.faces[0];
    EXPECT_NEAR(face.bbox.x, 64.0 / 640, 1e-3);
    EXPECT_NEAR(face.bbox.y, 96.0 / 360, 1e-3);
    EXPECT_NEAR(face.bbox.width, 32.0 / 640, 1e-3);
    EXPECT_NEAR(face.bbox.height, 32.0 / 360, 1e-3);
    EXPECT_NEAR(face.confidence, 1.0, 1e-5);
  }
  EXPECT_TRUE(yunet_files().empty()) << yunet_files().front();
  EXPECT_EQ(perception::read_file(started).value_or(""), "\"backend\":\"cpu\"\n") << "one worker, on the CPU";
  const std::string log = perception::read_file(*common::log::current_log_path()).value_or("");
  EXPECT_EQ(log.find("accelerated worker failed"), std::string::npos) << log;
}

// The program's detector looks the model up at every call: none chosen, a chosen one that can
// no longer be used, and a usable one, in turn on one detector.
TEST_F(FaceWorker, TheChosenModelIsLookedUpAtEveryCall) {
  runtime::Runtime rt;
  write(dir_ / "worker.sh", stand_in_worker("exit 1"));
  fs::permissions(dir_ / "worker.sh", fs::perms::owner_all);
  auto launcher = std::make_shared<const perception::game_scene::WorkerLauncher>(perception::game_scene::WorkerLauncher{
      rt.workers, [&] { return std::expected<fs::path, common::Error>(dir_ / "worker.sh"); }});
  std::expected<std::optional<fs::path>, common::Error> chosen = std::nullopt;
  auto detector = chosen_model_detector(launcher, [&] { return chosen; });
  const std::vector<TimedImage> frames{{0.0, dir_ / "frame.png"}};

  EXPECT_EQ(detector->detect(frames, dir_).error().message(), "YuNet face detection model is not available");
  EXPECT_EQ(detector->model_sha256(), unavailable_detector()->model_sha256());
  chosen = std::unexpected(common::Error::failed("The face detection model /m/face.onnx changed after it was chosen"));
  EXPECT_EQ(detector->detect(frames, dir_).error(), chosen.error());
  chosen = std::optional<fs::path>(dir_ / "face.onnx");
  auto output = detector->detect(frames, dir_);
  ASSERT_TRUE(output) << output.error();
  EXPECT_EQ(output->backend, "CPU");
  EXPECT_EQ(detector->model_sha256(), *common::crypto::file_sha256_hex(dir_ / "face.onnx"));
  EXPECT_TRUE(yunet_files().empty());
}

}  // namespace
