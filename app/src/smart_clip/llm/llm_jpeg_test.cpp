// The JPEG cache of candidate frames and the image items of requests, on frames written by
// the test support's image writer.
#include "smart_clip/llm/llm_jpeg.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/crypto/ed25519.hpp"
#include "smart_clip/evidence/frame_image.hpp"
#include "smart_clip/llm/llm_context.hpp"
#include "testing/graph_fixture.hpp"
#include "testing/scene_frames.hpp"

namespace {

namespace fs = std::filesystem;
using smart_clip::TimedFrame;
using smart_clip::llm::LlmRequestServices;

class LlmJpegTest : public ::testing::Test {
 protected:
  testing_support::graph_fixture::TempDir dir_;
  fs::path analysis_ = dir_.path / "task-1";
  fs::path frames_dir_ = analysis_ / "analysis-frames";
  LlmRequestServices services_;
  std::vector<std::string> lines_;
  std::vector<std::string> progress_;

  void SetUp() override {
    fs::create_directories(frames_dir_);
    services_.log = [this](std::string_view, std::string_view category, std::string_view message,
                           std::optional<std::string_view>) {
      lines_.push_back(std::string(category) + " " + std::string(message));
    };
  }
  std::vector<TimedFrame> png_frames(size_t count, const std::string& extension = ".png") {
    std::vector<TimedFrame> frames;
    for (size_t i = 0; i < count; ++i) {
      const fs::path path = frames_dir_ / ("frame-" + std::to_string(i) + extension);
      testing_support::write_frame(path, 32, 24, static_cast<unsigned char>(10 + i));
      frames.push_back({static_cast<double>(i), path.string()});
    }
    return frames;
  }
  smart_clip::llm::JpegProgress record_progress() {
    return [this](std::string_view message, double fraction) -> std::expected<void, common::Error> {
      EXPECT_EQ(fraction, 0);
      progress_.emplace_back(message);
      return {};
    };
  }
  std::string decoded_url(const nlohmann::ordered_json& item) {
    const std::string url = item["image_url"]["url"];
    const std::string prefix = "data:image/jpeg;base64,";
    EXPECT_TRUE(url.starts_with(prefix));
    return common::crypto::base64_decode(url.substr(prefix.size())).value_or("");
  }
};

TEST_F(LlmJpegTest, PreparationConvertsFramesInsideWindowsOnceAndReportsProgress) {
  auto frames = png_frames(70);
  const std::vector<nlohmann::json> candidates = {
      {{"start_sec", 0}, {"end_sec", 40}},
      {{"start_sec", 30}, {"end_sec", 59}},  // overlaps the first: frames 30..40 counted once
      {{"start_sec", 65}, {"end_sec", 60}},  // ends before it starts: no window
      {{"start_sec", 66}},                   // no end: no window
  };
  ASSERT_TRUE(smart_clip::llm::prepare_candidate_llm_jpegs(services_, analysis_, frames, candidates, record_progress(),
                                                           [] { return false; }));
  EXPECT_EQ(progress_,
            (std::vector<std::string>{"Preparing 60 candidate images", "Preparing candidate images 25/60",
                                      "Preparing candidate images 50/60", "Preparing candidate images 60/60"}));
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_TRUE(lines_[0].starts_with("llm-image-cache prepared candidate JPEGs selected=60 generated=60 reused=0 "))
      << lines_[0];
  const fs::path cache = smart_clip::llm::candidate_llm_jpeg_dir(analysis_);
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(cache)) {
    ++files;
    EXPECT_EQ(entry.path().extension(), ".jpg");  // no temporary left behind
    EXPECT_TRUE(smart_clip::evidence::image_header_readable(entry.path().string()));
  }
  EXPECT_EQ(files, 60u);

  lines_.clear();
  ASSERT_TRUE(
      smart_clip::llm::prepare_candidate_llm_jpegs(services_, analysis_, frames, candidates, record_progress(), {}));
  EXPECT_TRUE(lines_[0].starts_with("llm-image-cache prepared candidate JPEGs selected=60 generated=0 reused=60 "));

  // Cancelled before the first frame.
  auto cancelled = smart_clip::llm::prepare_candidate_llm_jpegs(services_, analysis_, frames, candidates,
                                                                record_progress(), [] { return true; });
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "cancelled");
  // A failing progress report ends the preparation with its error.
  auto refused =
      smart_clip::llm::prepare_candidate_llm_jpegs(services_, analysis_, frames, candidates,
                                                   [](std::string_view, double) -> std::expected<void, common::Error> {
                                                     return std::unexpected(common::Error::cancelled());
                                                   },
                                                   {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "cancelled");
}

TEST_F(LlmJpegTest, NoPngInsideAWindowCreatesNothing) {
  auto jpegs = png_frames(3, ".jpg");
  const std::vector<nlohmann::json> candidates = {{{"start_sec", 0}, {"end_sec", 10}}};
  ASSERT_TRUE(
      smart_clip::llm::prepare_candidate_llm_jpegs(services_, analysis_, jpegs, candidates, record_progress(), {}));
  EXPECT_FALSE(fs::exists(analysis_ / "candidate-llm-jpegs"));
  EXPECT_TRUE(progress_.empty());
  EXPECT_TRUE(lines_.empty());

  // Attachments of PNG frames then convert in memory, every time, and cache nothing.
  auto pngs = png_frames(1);
  smart_clip::llm::LlmContent content = {nlohmann::ordered_json{{"type", "text"}, {"text", "look"}}};
  ASSERT_TRUE(smart_clip::llm::append_frames(services_, content, {pngs[0], jpegs[1]}));
  ASSERT_EQ(content.size(), 3u);
  EXPECT_EQ(content[1].dump().find("\"image_url\""), 1u);  // image_url before type
  EXPECT_EQ(content[1]["type"], "image_url");
  EXPECT_EQ(decoded_url(content[1]), smart_clip::llm::encode_llm_jpeg(pngs[0].path).value());
  EXPECT_EQ(decoded_url(content[2]), testing_support::graph_fixture::read_file(jpegs[1].path));  // JPEG as stored
  EXPECT_FALSE(fs::exists(analysis_ / "candidate-llm-jpegs"));
  EXPECT_TRUE(smart_clip::llm::append_frames(services_, content, {}));
  EXPECT_EQ(content.size(), 3u);
}

TEST_F(LlmJpegTest, AttachmentsReadTheCacheAndNeverSendAResampledFrameStale) {
  auto frames = png_frames(2);
  const std::vector<nlohmann::json> candidates = {{{"start_sec", 0}, {"end_sec", 5}}};
  ASSERT_TRUE(
      smart_clip::llm::prepare_candidate_llm_jpegs(services_, analysis_, frames, candidates, record_progress(), {}));
  const fs::path cache = smart_clip::llm::candidate_llm_jpeg_dir(analysis_);
  const fs::path first_cache = smart_clip::llm::candidate_llm_jpeg_path(cache, frames[0].path).value();
  smart_clip::llm::LlmContent content;
  ASSERT_TRUE(smart_clip::llm::append_frames(services_, content, {frames[0]}));
  EXPECT_EQ(decoded_url(content[0]), testing_support::graph_fixture::read_file(first_cache));

  // The frame is sampled again, larger: a new cache file, and the new picture is sent.
  testing_support::write_frame(frames[0].path, 64, 48, 200);
  const fs::path second_cache = smart_clip::llm::candidate_llm_jpeg_path(cache, frames[0].path).value();
  EXPECT_NE(second_cache, first_cache);
  content.clear();
  ASSERT_TRUE(smart_clip::llm::append_frames(services_, content, {frames[0]}));
  const std::string sent = decoded_url(content[0]);
  EXPECT_EQ(sent, testing_support::graph_fixture::read_file(second_cache));
  testing_support::graph_fixture::write_file(dir_.path / "sent.jpg", sent);
  auto image = smart_clip::evidence::reduce_image((dir_.path / "sent.jpg").string(), 1, 1,
                                                  smart_clip::evidence::ResizeFilter::Triangle);
  ASSERT_TRUE(image);
  EXPECT_GT(image->grey[0], 150);

  // A leftover unreadable file at a cache path is replaced.
  const fs::path other = smart_clip::llm::candidate_llm_jpeg_path(cache, frames[1].path).value();
  testing_support::graph_fixture::write_file(other, "not a jpeg");
  EXPECT_EQ(smart_clip::llm::ensure_candidate_llm_jpeg(services_, frames[1].path, other), true);
  EXPECT_TRUE(smart_clip::evidence::image_header_readable(other.string()));
  EXPECT_EQ(smart_clip::llm::ensure_candidate_llm_jpeg(services_, frames[1].path, other), false);
}

TEST_F(LlmJpegTest, ConcurrentAttachmentsWriteEachCacheFileOnce) {
  auto frames = png_frames(6);
  fs::create_directories(smart_clip::llm::candidate_llm_jpeg_dir(analysis_));
  std::vector<std::thread> workers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t)
    workers.emplace_back([&] {
      smart_clip::llm::LlmContent content;
      if (!smart_clip::llm::append_frames(services_, content, frames) || content.size() != frames.size()) ++failures;
    });
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(services_.jpeg_write_sequence.load(), 1u + frames.size());  // one write per frame
}

TEST_F(LlmJpegTest, BadFramesGiveTheirErrors) {
  const fs::path broken = frames_dir_ / "broken.png";
  testing_support::graph_fixture::write_file(broken, "not an image");
  auto encoded = smart_clip::llm::encode_llm_jpeg(broken);
  ASSERT_FALSE(encoded);
  EXPECT_TRUE(encoded.error().message().starts_with("Cannot decode analysis frame " + broken.string() + ": "))
      << encoded.error();
  EXPECT_EQ(smart_clip::llm::candidate_llm_jpeg_path(dir_.path, "/frames/").error().message(),
            "Analysis frame has no valid filename: /frames/");
  smart_clip::llm::LlmContent content;
  auto missing = smart_clip::llm::append_frames(services_, content,
                                                {{0, (frames_dir_ / "gone.jpg").string()}, {1, broken.string()}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(content.empty());
  EXPECT_TRUE(smart_clip::llm::is_png_frame("a.PNG"));
  EXPECT_TRUE(smart_clip::llm::is_png_frame("a.Png"));
  EXPECT_FALSE(smart_clip::llm::is_png_frame("a.apng"));
}

}  // namespace
