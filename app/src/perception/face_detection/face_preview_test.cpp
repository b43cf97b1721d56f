/*
 * Checks the preview from a real video file down to its JSON, and the choice of the largest box on
 * hand-made detections. The fixture has ffmpeg draw a black clip with one coloured square and
 * writes a generated model beside it. One detector runs that model in this process and another
 * fails at once, so both outcomes are covered without a worker process. The tests also look into
 * the temporary folder afterwards to see that nothing is left.
 */
#include "perception/face_detection/face_preview.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "common/crypto/uuid.hpp"
#include "perception/face_detection/face_model.hpp"
#include "perception/file_io.hpp"
#include "testing/scene_frames.hpp"

namespace fs = std::filesystem;
using namespace perception::face_detection;

namespace {

// Runs the generated model in this process, as the worker would.
class InProcessDetector final : public FaceDetector {
 public:
  // A constructor cannot return the error, so a session that fails to open is thrown and fails the
  // test.
  explicit InProcessDetector(const fs::path& model) {
    auto session = create_session({}, *perception::read_file(model), SessionKind::kCpu);
    if (!session) throw std::runtime_error(session.error().message());
    session_ = std::move(*session);
  }
  std::expected<FaceDetectionOutput, common::Error> detect(const std::vector<TimedImage>& frames,
                                                           const fs::path&) const override {
    FaceDetectionOutput out{{}, "CPU"};
    for (const auto& f : frames) {
      // The first frame that fails ends the call, and the results gathered before it are dropped.
      auto faces = detect_frame(session_.get(), f.path.string());
      if (!faces) return std::unexpected(faces.error());
      out.frames.push_back({source_time_ms(f.time_sec), *faces});
    }
    return out;
  }
  std::string model_sha256() const override { return ""; }

 private:
  perception::Session session_;
};

class FailingDetector final : public FaceDetector {
 public:
  std::expected<FaceDetectionOutput, common::Error> detect(const std::vector<TimedImage>&,
                                                           const fs::path&) const override {
    return std::unexpected(common::Error::failed("Cannot start YuNet worker: ONNX Runtime is missing"));
  }
  std::string model_sha256() const override { return ""; }
};

class PreviewFace : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kestrova-preview-" + common::crypto::uuid_v4());
    // Kept apart from the model and the video, so that temp_empty sees only what the call under
    // test left behind.
    temp_ = dir_ / "tmp";
    fs::create_directories(temp_);
    testing_support::make_face_model(dir_ / "face.onnx");
    video_ = dir_ / "square.mp4";
    const std::string command =
        "ffmpeg -v error -f lavfi -i color=black:s=640x360:d=1 -vf "
        "drawbox=x=64:y=96:w=64:h=64:color=0xFF0080@1:t=fill -pix_fmt yuv420p -y '" +
        video_.string() + "'";
    // A fatal failure in SetUp keeps the test body from running without its video.
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bool temp_empty() const { return fs::is_empty(temp_); }

  fs::path dir_;
  fs::path temp_;
  fs::path video_;
};

TEST_F(PreviewFace, TheFirstFrameAndTheBoxOfTheSquare) {
  InProcessDetector detector(dir_ / "face.onnx");
  auto preview = detect_preview_face_blocking(video_, detector, temp_, {});
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_TRUE(preview->frame_data_url.starts_with("data:image/jpeg;base64,/9j/"));
  ASSERT_TRUE(preview->face);
  // The square starts at x 64 of 640, which is 0.1, so 0.04 to 0.16 passes; y is 96 of 360, about
  // 0.267, with 0.1 either way.
  EXPECT_NEAR(preview->face->x, 64.0 / 640, 0.06);
  EXPECT_NEAR(preview->face->y, 96.0 / 360, 0.1);
  EXPECT_GT(preview->face->width, 0.03);
  EXPECT_TRUE(temp_empty());
  const auto json = to_json(*preview);
  // The ordered JSON type keeps insertion order, so the first key is the one written first.
  EXPECT_EQ(json.begin().key(), "face");
  EXPECT_EQ(json["face"].begin().key(), "x");
}

TEST_F(PreviewFace, WithoutAWorkingDetectorTheFrameComesWithoutAFace) {
  FailingDetector detector;
  auto preview = detect_preview_face_blocking(video_, detector, temp_, {});
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_FALSE(preview->face);
  EXPECT_EQ(to_json(*preview)["face"], nullptr);
  EXPECT_TRUE(temp_empty());

  // The folder exists but is not a regular file, so it gets the same answer as a missing path.
  EXPECT_EQ(detect_preview_face_blocking(dir_, detector, temp_, {}).error().message(),
            "The preview video file does not exist");
  // This file exists and passes the first check, so the failure comes from the extraction step.
  std::ofstream(dir_ / "notes.mp4") << "not a video";
  auto broken = detect_preview_face_blocking(dir_ / "notes.mp4", detector, temp_, {});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("Cannot extract the preview frame: ")) << broken.error();
  EXPECT_TRUE(temp_empty());
}

TEST(PreviewFaceChoice, TheLargestBoxWinsWhateverItsConfidence) {
  // The areas are 0.01, 0.06 and 0.06. The last two multiply the same floats in swapped order, so
  // they are exactly equal, and the first box loses despite its score of 0.99.
  FaceDetectionOutput output{{{0, {{{0.1f, 0.1f, 0.1f, 0.1f}, 0.99f}, {{0.5f, 0.5f, 0.3f, 0.2f}, 0.71f}}},
                              {1000, {{{0.0f, 0.0f, 0.2f, 0.3f}, 0.8f}}}},
                             "CPU"};
  auto face = largest_face(output);
  ASSERT_TRUE(face);
  EXPECT_FLOAT_EQ(face->x, 0.0f);  // equal areas: the later face
  EXPECT_FALSE(largest_face({{{0, {}}}, "CPU"}));
}

}  // namespace
