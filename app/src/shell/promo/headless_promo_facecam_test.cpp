// The main job on a recording with a streamer's camera in its corner, as a user runs it: the
// real face detector of the shared models folder chosen in the settings (the record the
// settings write), a generated gameplay video with the photograph of an astronaut (Debian's
// python3-skimage) laid over its top right corner, and `app --headless-auto-promo`. The clip it
// renders takes a facecam layout whose facecam region holds the face: the region's pixels are
// the photograph's, and the rendered clip's facecam frame shows them.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "local_ai/user_files/user_files.hpp"
#include "perception/face_detection/face_model.hpp"
#include "testing/app_process.hpp"
#include "testing/gameplay_video.hpp"
#include "testing/real_things.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The source picture and where the photograph lies in it (pixels).
constexpr int kFacecamSourceWidth = 1280, kFacecamSourceHeight = 720;
constexpr int kPhotoSide = 320, kPhotoX = kFacecamSourceWidth - 24 - kPhotoSide, kPhotoY = 24;
// The face on the photograph as the detector measured it (fractions of the photograph).
constexpr double kFaceX = 0.354, kFaceY = 0.105, kFaceWidth = 0.180, kFaceHeight = 0.243;

std::string facecam_read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// An RGB picture: `width` × `height`, rows top to bottom.
struct RgbPicture {
  int width = 0, height = 0;
  std::vector<unsigned char> pixels;
  const unsigned char* at(int x, int y) const { return &pixels[(size_t(y) * width + x) * 3]; }
};

// The picture ffmpeg makes of `input` with the filter chain `filter` (one frame, at `at_sec`).
RgbPicture facecam_picture(const fs::path& input, const std::string& filter, int width, int height, double at_sec = 0) {
  const fs::path out = input.string() + ".picture.rgb";
  const std::string command = "ffmpeg -v error -y -ss " + std::to_string(at_sec) + " -i '" + input.string() +
                              "' -frames:v 1 -vf '" + filter + ",scale=" + std::to_string(width) + ":" +
                              std::to_string(height) + ",format=rgb24' -f rawvideo '" + out.string() + "'";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
  const std::string bytes = facecam_read_text(out);
  if (bytes.size() != size_t(width) * height * 3) throw std::runtime_error("short picture: " + command);
  return {width, height, std::vector<unsigned char>(bytes.begin(), bytes.end())};
}

// The mean absolute difference of two pictures' channels over the rectangle [x0, x1) × [y0, y1)
// of `a`, whose pixel (x, y) is `b`'s pixel (x - dx, y - dy).
double facecam_difference(const RgbPicture& a, const RgbPicture& b, int x0, int y0, int x1, int y1, int dx, int dy) {
  double sum = 0;
  size_t count = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      const unsigned char* p = a.at(x, y);
      const unsigned char* q = b.at(x - dx, y - dy);
      for (int c = 0; c < 3; ++c) sum += std::abs(int(p[c]) - int(q[c]));
      count += 3;
    }
  return count ? sum / double(count) : 1e9;
}

// The face model chosen as the settings choose it: checked, and recorded with its digest in
// the data folder's "local-ai-user-files.json".
void choose_face_model(const testing_support::AppProcess& app, const fs::path& model) {
  local_ai::user_files::UserFiles settings(
      app.data_dir(), {.onnx_check = [](local_ai::user_files::ChosenSlot, const fs::path& path) {
        return perception::face_detection::check_model_file({}, path);
      }});
  auto chosen = settings.choose_model(local_ai::user_files::ChosenSlot::kFaceModel, model);
  ASSERT_TRUE(chosen) << chosen.error().message();
  ASSERT_TRUE(fs::is_regular_file(app.data_dir() / "local-ai-user-files.json"));
}

// A gameplay video of the source size, with the photograph laid over its top right corner
// when one is given.
void make_facecam_video(const fs::path& video, const std::optional<fs::path>& photograph) {
  std::string picture = "scale=" + std::to_string(kFacecamSourceWidth) + ":" + std::to_string(kFacecamSourceHeight);
  if (photograph)
    picture += "[game];movie='" + photograph->string() + "',scale=" + std::to_string(kPhotoSide) + ":" +
               std::to_string(kPhotoSide) + "[camera];[game][camera]overlay=" + std::to_string(kPhotoX) + ":" +
               std::to_string(kPhotoY);
  ASSERT_TRUE(testing_support::make_gameplay_video(video, 60, {15, 40}, "", picture));
}

// The main job on `video` with one clip: its report, the clip's first segment's layout (null
// without one) and the program's log.
struct MainJob {
  json report;
  json clip;
  json reframe;
  std::string log;
};
MainJob run_main_job(testing_support::AppProcess& app, const fs::path& video, const std::string& report_name) {
  MainJob job;
  EXPECT_TRUE(
      app.start({"--headless-auto-promo", "--input", video.string(), "--report", report_name, "--clip-count", "1"}));
  // The whole job on a loaded machine: the wait only bounds a hang.
  EXPECT_EQ(app.wait(std::chrono::minutes(20)), 0) << app.err() << app.out();
  job.report = json::parse(facecam_read_text(app.home() / report_name));
  job.log = app.log();
  if (!job.report.contains("selectedClips") || job.report["selectedClips"].size() != 1) {
    ADD_FAILURE() << "one clip: " << job.report.dump();
    return job;
  }
  job.clip = job.report["selectedClips"][0];
  const fs::path work = app.data_dir() / "tasks" / job.report["localId"].get<std::string>();
  const json spec =
      json::parse(facecam_read_text(work / "clips" / job.clip["id"].get<std::string>() / "video-spec.json"));
  if (spec.contains("segments") && !spec["segments"].empty())
    job.reframe = spec["segments"][0].value("reframe", json());
  return job;
}

TEST(HeadlessPromoFacecam, AFacecamInTheCornerGetsAFacecamLayoutWithTheFace) {
  const auto model = testing_support::trained_model("yunet_n_640_640.onnx");
  if (!model) GTEST_SKIP() << testing_support::no_trained_model("yunet_n_640_640.onnx");
  const auto photograph = testing_support::debian_photograph("astronaut.png");
  ASSERT_TRUE(photograph) << photograph.error();

  testing_support::AppProcess app;
  choose_face_model(app, *model);
  const fs::path video = app.home() / "facecam-match.mp4";
  make_facecam_video(video, *photograph);
  const MainJob job = run_main_job(app, video, "report.json");
  const json& clip = job.clip;
  const json& reframe = job.reframe;
  ASSERT_TRUE(reframe.is_object()) << "no layout: " << job.report.dump();
  EXPECT_EQ(reframe["layoutPreset"], "small-facecam") << reframe.dump();
  ASSERT_TRUE(reframe.contains("secondaryRegion")) << reframe.dump();

  // The facecam region: around the face, on the photograph.
  const json& region = reframe["secondaryRegion"];
  const int rx = int(std::lround(region["x"].get<double>() * kFacecamSourceWidth));
  const int ry = int(std::lround(region["y"].get<double>() * kFacecamSourceHeight));
  const int rw = int(std::lround(region["width"].get<double>() * kFacecamSourceWidth));
  const int rh = int(std::lround(region["height"].get<double>() * kFacecamSourceHeight));
  const double face_cx = kPhotoX + (kFaceX + kFaceWidth / 2) * kPhotoSide;
  const double face_cy = kPhotoY + (kFaceY + kFaceHeight / 2) * kPhotoSide;
  EXPECT_TRUE(rx < face_cx && face_cx < rx + rw && ry < face_cy && face_cy < ry + rh)
      << region.dump() << " and the face's centre " << face_cx << "," << face_cy;
  const int x0 = std::max(rx, kPhotoX), y0 = std::max(ry, kPhotoY);
  const int x1 = std::min(rx + rw, kPhotoX + kPhotoSide), y1 = std::min(ry + rh, kPhotoY + kPhotoSide);
  ASSERT_TRUE(x0 < x1 && y0 < y1) << region.dump();
  EXPECT_GT(double(x1 - x0) * (y1 - y0), 0.75 * rw * rh) << "the photograph fills the region: " << region.dump();
  // Its pixels in the recording are the photograph's (beyond what the encoding changed).
  const RgbPicture frame = facecam_picture(video, "null", kFacecamSourceWidth, kFacecamSourceHeight, 30.0);
  const RgbPicture photo = facecam_picture(*photograph, "null", kPhotoSide, kPhotoSide);
  const double in_recording = facecam_difference(frame, photo, x0, y0, x1, y1, kPhotoX, kPhotoY);
  EXPECT_LT(in_recording, 12.0) << region.dump();

  // The rendered clip shows the region in its facecam frame: the region of the recording,
  // fitted as the frame says ("cover"), inside the frame's border and rounded corners.
  const json* facecam_frame = nullptr;
  for (const json& f : reframe["frames"])
    if (f["id"] == "facecam") facecam_frame = &f;
  ASSERT_NE(facecam_frame, nullptr) << reframe.dump();
  EXPECT_EQ((*facecam_frame)["sourceRegion"], region);
  EXPECT_EQ((*facecam_frame)["fit"], "cover");
  const std::string output = clip["outputPath"].get<std::string>();
  const int out_width = 720, out_height = 1280;
  const RgbPicture rendered = facecam_picture(output, "null", out_width, out_height, 1.0);
  const json& rect = (*facecam_frame)["outputRect"];
  const int fx = int(std::lround(rect["x"].get<double>() * out_width));
  const int fy = int(std::lround(rect["y"].get<double>() * out_height));
  const int fw = int(std::lround(rect["width"].get<double>() * out_width));
  const int fh = int(std::lround(rect["height"].get<double>() * out_height));
  const double cover = std::max(double(fw) / rw, double(fh) / rh);
  const int sw = int(std::lround(rw * cover)), sh = int(std::lround(rh * cover));
  const std::string fitted = "crop=" + std::to_string(rw) + ":" + std::to_string(rh) + ":" + std::to_string(rx) + ":" +
                             std::to_string(ry) + ",scale=" + std::to_string(sw) + ":" + std::to_string(sh) +
                             ",crop=" + std::to_string(fw) + ":" + std::to_string(fh);
  const RgbPicture expected = facecam_picture(video, fitted, fw, fh, 30.0);
  const int inset = 16;  // the border and the rounded corners
  const double in_clip =
      facecam_difference(rendered, expected, fx + inset, fy + inset, fx + fw - inset, fy + fh - inset, fx, fy);
  EXPECT_LT(in_clip, 20.0) << "the facecam frame " << rect.dump() << " of " << output;
  std::printf("facecam region %s: mean difference %.2f from the photograph, %.2f in the rendered clip\n",
              region.dump().c_str(), in_recording, in_clip);

  // The detection went straight to the CPU: this computer's ONNX Runtime has no accelerated
  // provider, which the log says once, and no worker was started for one.
  EXPECT_NE(job.log.find("[info] [onnx-runtime] ONNX Runtime 1.28.2 has no accelerated execution provider on this "
                         "computer (it offers CPUExecutionProvider); face detection, gameplay-scene and game "
                         "recognition run on the CPU"),
            std::string::npos)
      << job.log;
  EXPECT_EQ(job.log.find("accelerated worker failed"), std::string::npos) << job.log;
  EXPECT_EQ(job.log.find("CoreML"), std::string::npos) << job.log;
}

}  // namespace

namespace {

// Without a face to find, and with a chosen model that changed after it was chosen, the clip
// gets no layout of its own and keeps the whole picture over a blurred fill, as without a face
// model; the changed model is named in the log and the job goes on.
TEST(HeadlessPromoFacecam, WithoutAFaceOrWithAChangedModelTheClipKeepsTheWholePicture) {
  const auto model = testing_support::trained_model("yunet_n_640_640.onnx");
  if (!model) GTEST_SKIP() << testing_support::no_trained_model("yunet_n_640_640.onnx");
  const auto photograph = testing_support::debian_photograph("astronaut.png");
  ASSERT_TRUE(photograph) << photograph.error();
  struct Case {
    const char* name;
    bool with_photograph;
    bool change_model;
    std::string logged;
  } cases[] = {
      {"no face in the picture", false, false, ""},
      {"the model changed after it was chosen", true, true, "changed after it was chosen"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::AppProcess app;
    const fs::path copy = app.home() / "yunet.onnx";
    fs::copy_file(*model, copy);
    choose_face_model(app, copy);
    if (c.change_model) fs::last_write_time(copy, fs::last_write_time(copy) + std::chrono::hours(1));
    const fs::path video = app.home() / "match.mp4";
    make_facecam_video(video, c.with_photograph ? std::optional<fs::path>(*photograph) : std::nullopt);
    const MainJob job = run_main_job(app, video, "report.json");
    // No layout of its own: the renderer shows the whole picture over a blurred copy of it.
    EXPECT_TRUE(job.reframe.is_null()) << job.reframe.dump();
    EXPECT_FALSE(job.clip.is_null()) << job.report.dump();
    if (!c.logged.empty()) {
      EXPECT_NE(
          job.log.find("YuNet unavailable for clip clip-001; continuing without hints: The face detection model " +
                       copy.string() + " " + c.logged),
          std::string::npos)
          << job.log;
    }
  }
}

}  // namespace

namespace {

// A streamer's camera that moves during the clip: the photograph in the top right corner until
// 36 s, then in the top left one, over a minute of gameplay with one burst at 28 s (the clip
// holds it and the move). The clip follows the face stretch by stretch: the facecam layout where
// the samples show the stable face, and the whole picture where they show it elsewhere, so that
// no stretch of the clip shows gameplay in the facecam frame.
TEST(HeadlessPromoFacecam, AFacecamThatMovesIsFollowedStretchByStretch) {
  const auto model = testing_support::trained_model("yunet_n_640_640.onnx");
  if (!model) GTEST_SKIP() << testing_support::no_trained_model("yunet_n_640_640.onnx");
  const auto photograph = testing_support::debian_photograph("astronaut.png");
  ASSERT_TRUE(photograph) << photograph.error();
  constexpr int kMoveSec = 36, kLeftX = 24;
  testing_support::AppProcess app;
  choose_face_model(app, *model);
  const fs::path video = app.home() / "moving-facecam.mp4";
  const std::string picture =
      "scale=" + std::to_string(kFacecamSourceWidth) + ":" + std::to_string(kFacecamSourceHeight) + "[game];movie='" +
      photograph->string() + "',scale=" + std::to_string(kPhotoSide) + ":" + std::to_string(kPhotoSide) +
      "[camera];[game][camera]overlay=x='if(lt(t," + std::to_string(kMoveSec) + ")," + std::to_string(kPhotoX) + "," +
      std::to_string(kLeftX) + ")':y=" + std::to_string(kPhotoY);
  ASSERT_TRUE(testing_support::make_gameplay_video(video, 60, {28}, "", picture));
  const MainJob job = run_main_job(app, video, "report.json");
  ASSERT_TRUE(job.reframe.is_object()) << "no layout: " << job.report.dump();
  ASSERT_TRUE(job.reframe.contains("layoutPlan")) << job.reframe.dump();
  const json& plan = job.reframe["layoutPlan"];
  const fs::path work = app.data_dir() / "tasks" / job.report["localId"].get<std::string>();
  const json spec =
      json::parse(facecam_read_text(work / "clips" / job.clip["id"].get<std::string>() / "video-spec.json"));
  const double segment_start = spec["segments"][0]["sourceStartMs"].get<double>() / 1000;
  const double segment_end = spec["segments"][0]["sourceEndMs"].get<double>() / 1000;
  ASSERT_TRUE(segment_start < kMoveSec && kMoveSec < segment_end) << "the clip holds the move: " << spec.dump();

  // Two stretches, one each side of the move: the face's corner, and the whole picture. The
  // frames the face step took between the samples around the move place the change within
  // about a second of it (the samples alone, up to 12 s apart, would leave up to 6 s).
  ASSERT_EQ(plan.size(), 2u) << plan.dump();
  const double boundary = segment_start + plan[0]["endMs"].get<double>() / 1000;
  EXPECT_NEAR(boundary, kMoveSec, 1.5) << plan.dump();
  const bool stays_right = plan[0]["reframe"].is_object();  // the face stable before the move
  const json& facecam_stretch = plan[stays_right ? 0 : 1];
  const json& whole_stretch = plan[stays_right ? 1 : 0];
  ASSERT_TRUE(facecam_stretch["reframe"].is_object()) << plan.dump();
  EXPECT_TRUE(whole_stretch["reframe"].is_null()) << plan.dump();
  const json& region = facecam_stretch["reframe"]["secondaryRegion"];
  const int photo_x = stays_right ? kPhotoX : kLeftX;
  const double face_cx = photo_x + (kFaceX + kFaceWidth / 2) * kPhotoSide;
  const double face_cy = kPhotoY + (kFaceY + kFaceHeight / 2) * kPhotoSide;
  const double rx = region["x"].get<double>() * kFacecamSourceWidth,
               ry = region["y"].get<double>() * kFacecamSourceHeight;
  const double rw = region["width"].get<double>() * kFacecamSourceWidth;
  const double rh = region["height"].get<double>() * kFacecamSourceHeight;
  EXPECT_TRUE(rx < face_cx && face_cx < rx + rw && ry < face_cy && face_cy < ry + rh)
      << region.dump() << " and the face's centre " << face_cx << "," << face_cy;

  // The rendered clip: in the whole-picture stretch, the middle of the frame is the recording's
  // whole picture fitted to the width; in the facecam stretch it is not (the gameplay covers
  // the frame, with the face in its corner).
  const std::string output = job.clip["outputPath"].get<std::string>();
  const int out_width = 720, out_height = 1280, band_height = 405, band_y = (out_height - band_height) / 2;
  auto middle_band_difference = [&](const json& stretch) {
    const double mid = (stretch["startMs"].get<double>() + stretch["endMs"].get<double>()) / 2000;
    const RgbPicture rendered = facecam_picture(output, "null", out_width, out_height, mid);
    const RgbPicture whole = facecam_picture(video, "null", out_width, band_height, segment_start + mid);
    return facecam_difference(rendered, whole, 0, band_y + 8, out_width, band_y + band_height - 8, 0, band_y);
  };
  const double in_whole = middle_band_difference(whole_stretch);
  const double in_facecam = middle_band_difference(facecam_stretch);
  EXPECT_LT(in_whole, 20.0) << "the whole picture in its stretch of " << output;
  EXPECT_GT(in_facecam, in_whole + 10) << "the facecam layout in its stretch of " << output;
  std::printf(
      "facecam moves at %d s: the clip %.3f-%.3f s changes layout at %.3f s; the whole picture differs %.2f "
      "from the recording, the facecam layout %.2f\n",
      kMoveSec, segment_start, segment_end, boundary, in_whole, in_facecam);
}

}  // namespace
