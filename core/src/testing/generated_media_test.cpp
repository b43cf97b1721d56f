// The build's cache of generated media: one making per recipe, a copy of its own for each caller,
// nothing kept of a failed run, new files for a new program.
#include "testing/generated_media.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "testing/test_support.hpp"

namespace kestrova::testing {
namespace {

namespace fs = std::filesystem;

// A recipe no earlier run of the tests has made.
std::string fresh_recipe(const std::string& what) {
  return what + " " + std::to_string(::getpid()) + " " +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

class GeneratedMedia : public ScratchTest {
 protected:
  // A make that writes `text` and counts its runs.
  std::function<int(const fs::path&)> writes(const std::string& text) {
    return [this, text](const fs::path& path) {
      ++runs_;
      std::ofstream(path, std::ios::binary) << text;
      return 0;
    };
  }
  int runs_ = 0;
};

TEST_F(GeneratedMedia, EachCallerGetsACopyOfItsOwnOfOneMaking) {
  const std::string recipe = fresh_recipe("copies");
  ASSERT_EQ(cached_media(recipe, path("first.mp4"), writes("picture")), 0);
  std::ofstream(path("first.mp4"), std::ios::trunc) << "changed";
  ASSERT_EQ(cached_media(recipe, path("second.mp4"), writes("another picture")), 0);
  EXPECT_EQ(runs_, 1);
  EXPECT_EQ(read_text(path("second.mp4")), "picture");
  fs::remove(path("second.mp4"));
  ASSERT_EQ(cached_media(recipe, path("third.mp4"), writes("another picture")), 0);
  EXPECT_EQ(read_text(path("third.mp4")), "picture");
  // The extension is part of the recipe: another container is made apart.
  ASSERT_EQ(cached_media(recipe, path("first.mkv"), writes("matroska")), 0);
  EXPECT_EQ(read_text(path("first.mkv")), "matroska");
  EXPECT_EQ(runs_, 2);
}

// Two tests asking for one recipe at once: one makes it, both get it.
TEST_F(GeneratedMedia, OneOfTwoCallersAtOnceMakesTheFile) {
  const std::string recipe = fresh_recipe("at once");
  std::atomic<int> runs{0};
  const auto slow = [&](const fs::path& path) {
    ++runs;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::ofstream(path, std::ios::binary) << "picture";
    return 0;
  };
  int first = -1, second = -1;
  std::thread other([&] { first = cached_media(recipe, path("first.mp4"), slow); });
  second = cached_media(recipe, path("second.mp4"), slow);
  other.join();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 0);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(read_text(path("first.mp4")), "picture");
  EXPECT_EQ(read_text(path("second.mp4")), "picture");
}

TEST_F(GeneratedMedia, AFailedMakingIsNeitherKeptNorCopied) {
  const std::string recipe = fresh_recipe("failing");
  const auto fails = [this](const fs::path& path) {
    ++runs_;
    std::ofstream(path, std::ios::binary) << "half";
    return 3;
  };
  EXPECT_EQ(cached_media(recipe, path("out.mp4"), fails), 3);
  EXPECT_FALSE(fs::exists(path("out.mp4")));
  ASSERT_EQ(cached_media(recipe, path("out.mp4"), writes("whole")), 0);
  EXPECT_EQ(read_text(path("out.mp4")), "whole");
  EXPECT_EQ(runs_, 2);
#ifdef KESTROVA_TEST_MEDIA_CACHE
  for (const auto& entry : fs::directory_iterator(KESTROVA_TEST_MEDIA_CACHE)) {
    EXPECT_EQ(entry.path().filename().string().find(".making-" + std::to_string(::getpid()) + "-"), std::string::npos)
        << entry.path();
  }
#endif
}

// A new ffmpeg (another size or modification time at its path) makes the file again.
TEST_F(GeneratedMedia, ANewFfmpegMakesNewFiles) {
  const fs::path tools = dir_ / "tools";
  fs::create_directories(tools);
  const auto install = [&](const std::string& text) {
    std::ofstream(tools / "ffmpeg") << "#!/bin/sh\nfor last; do :; done\nprintf '" << text << "' > \"$last\"\n";
    fs::permissions(tools / "ffmpeg", fs::perms::owner_all);
  };
  const std::string before = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (tools.string() + ":" + before).c_str(), 1);
  const std::string arguments = "-f lavfi -i " + fresh_recipe("testsrc2");
  install("one");
  EXPECT_EQ(generated_media(arguments, path("a.mp4")), 0);
  install("second");
  EXPECT_EQ(generated_media(arguments, path("b.mp4")), 0);
  ::setenv("PATH", before.c_str(), 1);
  EXPECT_EQ(read_text(path("a.mp4")), "one");
  EXPECT_EQ(read_text(path("b.mp4")), "second");
}

}  // namespace
}  // namespace kestrova::testing
