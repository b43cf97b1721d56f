#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "media/kestrova_ffi.hpp"
#include "runtime/task_pause.hpp"
#include "testing/processes.hpp"
#include "testing/runtime_env.hpp"

namespace {

class ReencodeWrappersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = home_.root() / "media";
    std::filesystem::create_directories(dir_);
    ::setenv("KESTROVA_SESSION_LOG", (home_.root() / "native.log").c_str(), 1);
    source_ = dir_ / "av.mp4";
    std::string command =
        "ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc2=size=160x90:rate=30:duration=2 "
        "-f lavfi -i sine=duration=2 -c:v libx264 -preset ultrafast -c:a aac -shortest '" +
        source_.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  void TearDown() override { ASSERT_TRUE(gate_.replace_session({})); }

  // Pauses exactly these tasks, as the pause gate's session records them.
  void pause_tasks(std::vector<std::string> ids) {
    runtime::PauseSession session;
    session.taskIds = std::move(ids);
    ASSERT_TRUE(gate_.replace_session(std::move(session)));
  }

  common::threads::Executor executor_;
  runtime::Activities activities_;
  runtime::PauseGate gate_{activities_, executor_};
  testing_support::ScratchDataHome home_;
  std::filesystem::path dir_, source_;
};

TEST_F(ReencodeWrappersTest, ExactExportReportsProgressAndKeepsACallbackFailure) {
  std::vector<double> seen;
  auto ok = media::export_highlight_video_exact(
      source_, dir_ / "a.mp4", std::pair{80, 44}, [&](double f) { seen.push_back(f); }, 0.5, 1.5);
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 1.0);
  for (double f : seen) EXPECT_TRUE(f >= 0 && f <= 1);

  int calls = 0;
  auto thrown = media::export_highlight_video_exact(
      source_, dir_ / "b.mp4", std::nullopt,
      [&](double) {
        ++calls;
        throw std::runtime_error("ui gone");
      },
      0, 1);
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().message(), "Exact video export progress callback panicked: ui gone");
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "b.mp4"));  // the library ran to its end

  auto refused = media::export_highlight_video_exact(source_, dir_ / "c.mp4", std::nullopt, {}, 5, 6);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "exact video export failed (-22): export_highlight_video: clip starts beyond the end of the source video");
}

TEST_F(ReencodeWrappersTest, FilteredPreviewWindowsAndStopping) {
  std::atomic<uint32_t> library_word{0}, stop_word{0};
  auto none = media::create_filtered_preview(source_, dir_ / "p.mp4", dir_, {{100, 100}, {-1, 50}, {300, 200}}, false,
                                             &library_word, stop_word, gate_, "task-1");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), common::Error::invalid_input("Filtered preview has no valid censor windows"));

  auto made = media::create_filtered_preview(source_, dir_ / "p.mp4", dir_, {{200, 400}}, false, &library_word,
                                             stop_word, gate_, "task-1");
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(std::filesystem::exists(dir_ / "p.mp4"));

  stop_word = 1;
  auto stopped = media::create_filtered_preview(source_, dir_ / "q.mp4", dir_, {{200, 400}}, false, &library_word,
                                                stop_word, gate_, "task-1");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), common::Error::cancelled("cancelled"));
  EXPECT_EQ(library_word.load(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "q.mp4"));

  stop_word = 0;
  library_word = 0;
  auto silent = dir_ / "silent.mp4";
  std::string command =
      "ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc2=size=160x90:duration=1 -c:v libx264 '" +
      silent.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  auto no_audio = media::create_filtered_preview(silent, dir_ / "r.mp4", dir_, {{0, 100}}, false, nullptr, stop_word,
                                                 gate_, "task-1");
  ASSERT_FALSE(no_audio);
  EXPECT_TRUE(no_audio.error().is_failed());
  EXPECT_NE(no_audio.error().message().find("filtered preview generation failed ("), std::string::npos);
  EXPECT_NE(no_audio.error().message().find("filtered_preview: source has no audio stream"), std::string::npos);
}

TEST_F(ReencodeWrappersTest, FilteredPreviewStopsWhenItsTaskIsPaused) {
  std::atomic<uint32_t> library_word{0}, stop_word{0};
  // Another task's pause leaves this preview alone.
  pause_tasks({"task-other"});
  auto kept = media::create_filtered_preview(source_, dir_ / "kept.mp4", dir_, {{200, 400}}, false, &library_word,
                                             stop_word, gate_, "task-1");
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(library_word.load(), 0u);

  // Long enough that the pause lands while the video is still being encoded.
  auto longer = dir_ / "longer.mp4";
  std::string command =
      "ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc2=size=160x90:rate=30:duration=20 "
      "-f lavfi -i sine=duration=20 -c:v libx264 -preset ultrafast -c:a aac -shortest '" +
      longer.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  auto work = dir_ / "work";
  std::filesystem::create_directories(work);
  std::optional<std::expected<void, common::Error>> result;
  std::thread preview([&] {
    result = media::create_filtered_preview(longer, dir_ / "paused.mp4", work, {{1000, 3000}}, false, &library_word,
                                            stop_word, gate_, "task-1");
  });
  // The scratch folder appears once the re-encode has started.
  auto deadline = std::chrono::steady_clock::now() + testing_support::kHangBound;
  while (std::filesystem::is_empty(work) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  pause_tasks({"task-1"});
  preview.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error(), common::Error::cancelled("cancelled"));
  EXPECT_EQ(library_word.load(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "paused.mp4"));
  EXPECT_TRUE(std::filesystem::is_empty(work));  // no scratch folder left behind
}

}  // namespace
