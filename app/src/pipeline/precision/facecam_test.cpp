// Facecam sampling: seeded sample times, extraction with reuse and partial results, the
// stable face and its crop, frame spacing and safe clip ids.
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pipeline/precision/facecam.hpp"
#include "testing/gameplay_video.hpp"
#include "testing/graph_fixture.hpp"

namespace {

using nlohmann::json;
using namespace pipeline::precision;
using perception::face_detection::FaceDetection;
using perception::face_detection::FrameFaceDetections;
using perception::face_detection::TimedImage;

// The expected bounds describe an inner range from 100.2 to 109.8 s: its 9.6 s split into fifths
// of 1.92 s, with one time in each. For k = 4 that is the stretch from 107.88 to 109.8 s.
TEST(FacecamSampling, TimesAreSeededOnePerFifthOfTheInnerRange) {
  auto times = facecam_sample_times("clip-3", 100, 110);
  ASSERT_TRUE(times.has_value());
  ASSERT_EQ(times->size(), 5u);
  for (size_t k = 0; k < 5; ++k) {
    EXPECT_GE((*times)[k], 100.2 + 1.92 * k);
    EXPECT_LE((*times)[k], 100.2 + 1.92 * (k + 1));
  }
  // The same id and range must give the very same doubles, because the times end up in the file
  // names by which a rerun finds its frames. The next check shows that the id alone moves them.
  EXPECT_EQ(*facecam_sample_times("clip-3", 100, 110), *times);
  EXPECT_NE(*facecam_sample_times("clip-4", 100, 110), *times);
  auto long_clip = facecam_sample_times("c", 0, 60);
  EXPECT_GE(long_clip->front(), 0.5);
  EXPECT_LE(long_clip->back(), 59.5);
  // Equal ends count as a range that does not increase, and the message carries the clip id. A NaN
  // start is refused as well.
  EXPECT_EQ(facecam_sample_times("clip-3", 5, 5).error().message(),
            "Unable to select 5 facecam frames for clip clip-3");
  EXPECT_FALSE(facecam_sample_times("c", std::nan(""), 5).has_value());
  // The time is rounded to milliseconds, 12.3456 to 12.346, and padded with zeros to twelve
  // characters.
  EXPECT_EQ(facecam_sample_file_name(1, 12.3456), "facecam-01-00000012.346.jpg");
}

TEST(FacecamSampling, ExtractionReusesDecodableFilesAndReportsPartialSets) {
  testing_support::graph_fixture::TempDir tmp;
  const auto video = tmp.path / "v.mp4";
  ASSERT_TRUE(testing_support::make_gameplay_video(video, 6, {}));
  std::vector<std::string> lines;
  auto log = [&](std::string_view level, std::string_view category, std::string_view message) {
    lines.push_back(std::string(level) + " " + std::string(category) + " " + std::string(message));
  };
  int calls = 0;
  const FrameExtractor real = native_frame_extractor();
  // Wraps the real extractor so that the number of calls tells reuse from extraction: five calls
  // for the first pass, and only one more after a single file was spoilt.
  auto counting = [&](const std::filesystem::path& s, const std::filesystem::path& o, double t) {
    ++calls;
    return real(s, o, t);
  };
  auto first = extract_facecam_sample_frames(video, tmp.path, "c1", 0, 5, counting, log);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->size(), 5u);
  EXPECT_EQ(calls, 5);
  EXPECT_TRUE(lines.empty());
  // A broken file is extracted again; the others are reused.
  testing_support::graph_fixture::write_file(first->at(2).path, "not a jpeg");
  auto second = extract_facecam_sample_frames(video, tmp.path, "c1", 0, 5, counting, log);
  EXPECT_EQ(calls, 6);
  EXPECT_EQ(second->size(), 5u);

  // Two extractions fail: three samples, two skip warnings, one partial warning.
  int n = 0;
  auto flaky = [&](const std::filesystem::path& s, const std::filesystem::path& o,
                   double t) -> std::expected<void, common::Error> {
    // The counter lives outside the lambda and runs on through both passes, so the two failures
    // fall in the first one and leave three of five frames.
    if (++n <= 2) return std::unexpected(common::Error::failed("no frame"));
    return real(s, o, t);
  };
  auto partial = extract_facecam_sample_frames(video, tmp.path / "p", "c2", 0, 5, flaky, log);
  std::filesystem::create_directories(tmp.path / "p");
  // The counter is already past two here, so no extraction fails and the set comes back full. This
  // is why the partial warning is expected exactly once below.
  partial = extract_facecam_sample_frames(video, tmp.path / "p", "c2", 0, 5, flaky, log);
  ASSERT_TRUE(partial.has_value());
  EXPECT_EQ(partial->size(), 5u - 0u);  // the second call extracts every frame
  size_t skips = 0, partials = 0;
  for (const auto& l : lines) {
    if (l.starts_with("warn facecam-analysis skipping unavailable facecam sample clip_id=c2 time_sec=")) ++skips;
    if (l == "warn facecam-analysis continuing with partial facecam samples clip_id=c2 available=3 requested=5")
      ++partials;
  }
  EXPECT_GE(skips, 2u);
  EXPECT_EQ(partials, 1u);
}

// Samples at 1.0 to 5.0 s whose paths name no real files; the tagging tests need only times and
// hand-made detections.
std::vector<TimedImage> five_samples() {
  std::vector<TimedImage> s;
  for (int i = 0; i < 5; ++i) s.push_back({1.0 + i, "f" + std::to_string(i)});
  return s;
}

// The stamp matches five_samples by index: frame 2 gets 3000 ms, the sample at 3.0 s.
FrameFaceDetections frame_at(int i, std::vector<FaceDetection> faces) {
  return {static_cast<uint64_t>(1000 + 1000 * i), std::move(faces)};
}

TEST(FacecamSampling, TheStableCornerFaceBecomesOneSharedCrop) {
  const FaceDetection corner{{0.9f, 0.02f, 0.05f, 0.06f}, 0.8f};
  // The centre face has the higher confidence and is seen in as many frames as the corner one, so
  // a choice by confidence or count alone would not pick the corner.
  const FaceDetection centre{{0.45f, 0.45f, 0.1f, 0.1f}, 0.99f};
  std::vector<FrameFaceDetections> detections;
  for (int i = 0; i < 5; ++i) detections.push_back(frame_at(i, {centre, corner}));
  detections.pop_back();  // the last sample has no detection frame: equal counts, the corner wins
  json samples = yunet_facecam_samples(five_samples(), detections);
  ASSERT_EQ(samples.size(), 5u);
  ASSERT_FALSE(samples[0]["facecam"].is_null()) << samples.dump();
  EXPECT_TRUE(samples[4]["facecam"].is_null());
  const json& region = samples[0]["facecam"];
  EXPECT_EQ(region["evidence"], "stable YuNet face-centered crop across five clip frames");
  EXPECT_EQ(region["bbox"]["width"], 0.2);  // 4 × 0.05
  EXPECT_EQ(region["bbox"]["x"], 0.8);      // kept inside the frame: 1 − W
  // The face's centre lies at 0.02 + 0.03 = 0.05, and half the crop height of 0.18 is 0.09, so a
  // centred crop would begin at -0.04 and is moved to the frame's edge.
  EXPECT_EQ(region["bbox"]["y"], 0.0);
  EXPECT_EQ(region["bbox"]["height"], 0.18);  // lower bound
  // Equality with the double 0.8 holds only because the detector's float is turned into its
  // shortest decimal; a plain widening of 0.8f would give about 0.80000001.
  EXPECT_EQ(region["confidence"], 0.8);
  EXPECT_EQ(samples[1]["source_time_ms"], 2000);
  EXPECT_EQ(samples[1]["facecam"], region);

  // Seen in only two frames: no stable face.
  std::vector<FrameFaceDetections> rare = {frame_at(0, {corner}), frame_at(1, {corner}), frame_at(2, {}),
                                           frame_at(3, {}), frame_at(4, {})};
  for (const json& s : yunet_facecam_samples(five_samples(), rare)) EXPECT_TRUE(s["facecam"].is_null());

  // A wide face is capped at the upper bound.
  const FaceDetection wide{{0.1f, 0.1f, 0.2f, 0.2f}, 0.9f};
  std::vector<FrameFaceDetections> big;
  for (int i = 0; i < 5; ++i) big.push_back(frame_at(i, {wide}));
  // Four times the face width of 0.2 would be 0.8, far beyond the cap of 0.36.
  EXPECT_EQ(yunet_facecam_samples(five_samples(), big)[0]["facecam"]["bbox"]["width"], 0.36);
}

// A face seen in the corner on the first three samples and elsewhere on the last two: the face
// step looks again between the third and the fourth sample, and those frames are tagged with the
// samples' region where they show the same face.
TEST(FacecamSampling, WhereTheFaceMovesTheFramesBetweenTheSamplesAreLookedAt) {
  const FaceDetection corner{{0.9f, 0.02f, 0.05f, 0.06f}, 0.8f};
  const FaceDetection other_corner{{0.05f, 0.02f, 0.05f, 0.06f}, 0.8f};
  std::vector<FrameFaceDetections> detections;
  // The corner face is seen in samples 0 to 2, just enough for the minimum of three, so it is the
  // stable face and the last two samples get null.
  for (int i = 0; i < 5; ++i) detections.push_back(frame_at(i, {i < 3 ? corner : other_corner}));
  const json samples = yunet_facecam_samples(five_samples(), detections);
  ASSERT_FALSE(samples[2]["facecam"].is_null()) << samples.dump();
  ASSERT_TRUE(samples[3]["facecam"].is_null()) << samples.dump();
  // Between 3 s and 4 s, at fifths.
  EXPECT_EQ(facecam_edge_times(samples), (std::vector<double>{3.2, 3.4, 3.6, 3.8}));
  EXPECT_TRUE(facecam_edge_times(
                  yunet_facecam_samples(five_samples(), std::vector<FrameFaceDetections>(5, frame_at(0, {corner}))))
                  .empty())
      << "no edges where no face is stable";
  std::vector<TimedImage> edges;
  std::vector<FrameFaceDetections> seen;
  for (int k = 1; k <= 4; ++k) {
    const double t = 3.0 + 0.2 * k;
    edges.push_back({t, "edge" + std::to_string(k)});
    // Rounding matters because 3.0 + 0.2 * k may fall just below the decimal value, and a plain
    // cast would then lose a millisecond.
    seen.push_back({static_cast<uint64_t>(std::llround(t * 1000)), {k <= 2 ? corner : other_corner}});
  }
  const json tagged = yunet_facecam_edge_samples(samples, detections, edges, seen);
  ASSERT_EQ(tagged.size(), 4u);
  EXPECT_EQ(tagged[0]["source_time_ms"], 3200);
  EXPECT_EQ(tagged[1]["facecam"], samples[0]["facecam"]) << "the face still in its corner at 3.4 s";
  EXPECT_TRUE(tagged[2]["facecam"].is_null()) << "moved at 3.6 s";
  EXPECT_EQ(facecam_edge_file_name(1, 12.3456), "facecam-edge-01-00000012.346.jpg");
}

TEST(FacecamSampling, FrameIntervalsAndSafeIds) {
  // The gaps are 500, 500 and 1000 ms, with the median 500. In the next case only 500 and 1000
  // remain, so their mean of 750 is taken.
  EXPECT_EQ(frame_interval_ms({{0, ""}, {0.5, ""}, {1.0, ""}, {2.0, ""}}), 500);
  EXPECT_EQ(frame_interval_ms({{0, ""}, {0.5, ""}, {1.5, ""}}), 750);
  EXPECT_FALSE(frame_interval_ms({{0, ""}}).has_value());
  // Two frames at the same time give a gap of zero, which is reported as no interval rather than
  // as 0.
  EXPECT_FALSE(frame_interval_ms({{1, ""}, {1, ""}}).has_value());
  EXPECT_EQ(safe_clip_id("Clip #12 / kill!"), "Clip-12-kill");
  EXPECT_EQ(safe_clip_id("..."), "clip");
  EXPECT_EQ(safe_clip_id("-a_b."), "a_b");
  // The dots survive the replacement, giving "-..-x", and only the trimming of leading dots and
  // dashes removes them.
  EXPECT_EQ(safe_clip_id("é/../x"), "x");
  EXPECT_EQ(safe_clip_id("a é b"), "a-b");
  EXPECT_EQ(safe_clip_id(""), "clip");
}

}  // namespace
