// Listing frame files, the vision sample and reading frame index documents back.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "pipeline/nodes/frame_index.hpp"

using nlohmann::json;
namespace fs = std::filesystem;
using namespace pipeline::nodes;

namespace {
struct Dir {
  fs::path path = fs::temp_directory_path() / ("kestrova-frames-" + std::to_string(::getpid()));
  Dir() {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~Dir() { fs::remove_all(path); }
};
std::vector<TimedFrame> numbered(size_t n) {
  std::vector<TimedFrame> out;
  for (size_t i = 0; i < n; ++i) out.push_back({double(i), "f" + std::to_string(i)});
  return out;
}
}  // namespace

TEST(FrameIndex, ListsFrameFilesByTime) {
  Dir d;
  for (const char* name :
       {"frame-1500ms.jpg", "frame-500ms.jpg", "frame-x.jpg", "frame-+2000ms.jpg", ".kestrova-frame-checkpoint.json"})
    std::ofstream(d.path / name) << "x";
  auto frames = load_extracted_frames(d.path);
  ASSERT_TRUE(frames);
  ASSERT_EQ(frames->size(), 3u);
  EXPECT_EQ((*frames)[0].time_sec, 0.5);
  EXPECT_EQ((*frames)[1].time_sec, 1.5);
  EXPECT_EQ((*frames)[2].time_sec, 2.0);
  fs::remove_all(d.path);
  fs::create_directories(d.path);
  EXPECT_EQ(load_extracted_frames(d.path).error().message(), "No analysis frames were extracted");
}

TEST(FrameIndex, VisionSampleSizesAndStability) {
  struct Case {
    size_t frames, sample;
  } cases[] = {{0, 0}, {1, 1}, {11, 1}, {12, 2}, {600, 100}};
  for (const auto& c : cases) {
    auto sample = sample_vision_frames(numbered(c.frames));
    EXPECT_EQ(sample.size(), c.sample);
    auto again = sample_vision_frames(numbered(c.frames));
    for (size_t i = 0; i < sample.size(); ++i) {
      EXPECT_EQ(sample[i].path, again[i].path);
      if (i) EXPECT_LT(sample[i - 1].time_sec, sample[i].time_sec);
    }
  }
}

TEST(FrameIndex, ReadingTheDocumentBack) {
  Dir d;
  std::vector<TimedFrame> frames;
  for (int i = 0; i < 3; ++i) {
    fs::path p = d.path / ("frame-" + std::to_string(i * 1000) + "ms.jpg");
    std::ofstream(p) << "not really a jpeg";
    frames.push_back({double(i), p.string()});
  }
  json doc = frame_index_document(frames, sample_vision_frames(frames), "a.wav", "asr.json", 0, 1.0, 360);
  EXPECT_EQ(doc["duration_sec"], 1.0);
  EXPECT_EQ(doc["frame_sampling"]["height"], 360);
  fs::path index = d.path / "preprocess.json";
  std::ofstream(index) << doc.dump();
  EXPECT_EQ(load_preprocessed_frames(index)->size(), 3u);
  fs::remove(frames[1].path);
  EXPECT_EQ(load_preprocessed_frames(index)->size(), 2u);
  // The cached reader checks every image: one that does not decode is deleted.
  EXPECT_FALSE(load_cached_preprocessed_frames(index));
  EXPECT_FALSE(fs::exists(frames[0].path));
  doc["schema_version"] = "1.0";
  std::ofstream(index) << doc.dump();
  EXPECT_FALSE(load_preprocessed_frames(index));
  std::ofstream(index) << "{";
  EXPECT_FALSE(load_preprocessed_frames(index));
}
