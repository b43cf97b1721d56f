#include "state/ffmpeg_locator.hpp"

#include <sys/stat.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "common/crypto/uuid.hpp"

namespace {

namespace fs = std::filesystem;
using state::FfmpegLocator;
using state::FfmpegPlaces;

class FfmpegLocatorTest : public ::testing::Test {
 public:
  fs::path root_ = fs::temp_directory_path() / ("kestrova-ffmpeg-" + common::crypto::uuid_v4());
  fs::path exe_ = root_ / "Kestrova" / "bin";  // the installed folder's program folder
  fs::path base_ = root_ / "base";
  fs::path system_ = root_ / "usr-bin";

  void SetUp() override {
    fs::create_directories(exe_);
    fs::create_directories(system_);
  }
  void TearDown() override { fs::remove_all(root_); }

  static void file(const fs::path& path, bool executable = true) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
    ::chmod(path.c_str(), executable ? 0755 : 0644);
  }
  FfmpegPlaces places(bool with_base = true) const {
    FfmpegPlaces p;
    p.executable_dir = exe_;
    if (with_base) p.renderer_base = [b = base_]() -> std::optional<fs::path> { return b; };
    p.search_path = "relative:" + system_.string();
    return p;
  }
  fs::path compositor(const char* platform) const {
    return base_ / "node_modules" / "@remotion" / ("compositor-" + std::string(platform)) / "ffmpeg";
  }
};

TEST_F(FfmpegLocatorTest, TheFirstCandidateThatIsARegularFileWins) {
  struct Case {
    const char* name;
    std::function<void(FfmpegLocatorTest&)> make;
    std::function<fs::path(FfmpegLocatorTest&)> expected;  // empty path: none
  } cases[] = {
      {"beside the program before the parent's resources",
       [](auto& t) {
         file(t.exe_ / "ffmpeg/bin/ffmpeg");
         file(t.exe_.parent_path() / "Resources/ffmpeg/bin/ffmpeg");
       },
       [](auto& t) { return t.exe_ / "ffmpeg/bin/ffmpeg"; }},
      {"the parent's resources before the renderer base",
       [](auto& t) {
         file(t.exe_.parent_path() / "resources/ffmpeg/bin/ffmpeg");
         file(t.compositor("linux-x64-gnu"));
       },
       [](auto& t) { return t.exe_.parent_path() / "resources/ffmpeg/bin/ffmpeg"; }},
      {"a folder at a candidate's place is passed over",
       [](auto& t) {
         fs::create_directories(t.exe_ / "ffmpeg/bin/ffmpeg");
         file(t.exe_ / "resources/ffmpeg/bin/ffmpeg");
       },
       [](auto& t) { return t.exe_ / "resources/ffmpeg/bin/ffmpeg"; }},
      {"of the compositor packages the other platforms' come after Linux's, Windows' first",
       [](auto& t) {
         file(t.compositor("darwin-arm64"));
         file(t.compositor("win32-x64-msvc"));
       },
       [](auto& t) { return t.compositor("win32-x64-msvc"); }},
      {"a renderer folder's own bin/ffmpeg",
       [](auto& t) { file(t.base_ / "bin/ffmpeg"); },
       [](auto& t) { return t.base_ / "bin/ffmpeg"; }},
      {"a link to a regular file is a hit, a dangling one is not",
       [](auto& t) {
         fs::create_directories(t.exe_ / "ffmpeg/bin");
         fs::create_symlink(t.root_ / "gone", t.exe_ / "ffmpeg/bin/ffmpeg");
         file(t.root_ / "real-ffmpeg");
         fs::create_directories(t.exe_ / "resources/ffmpeg/bin");
         fs::create_symlink(t.root_ / "real-ffmpeg", t.exe_ / "resources/ffmpeg/bin/ffmpeg");
       },
       [](auto& t) { return t.exe_ / "resources/ffmpeg/bin/ffmpeg"; }},
      {"the system's, runnable, from an absolute search path entry",
       [](auto& t) { file(t.system_ / "ffmpeg"); },
       [](auto& t) { return t.system_ / "ffmpeg"; }},
      {"a system file that cannot be run is not one", [](auto& t) { file(t.system_ / "ffmpeg", false); },
       [](auto&) { return fs::path(); }},
      {"nothing anywhere", [](auto&) {}, [](auto&) { return fs::path(); }},
  };
  for (const auto& c : cases) {
    fs::remove_all(root_);
    SetUp();
    c.make(*this);
    FfmpegLocator locator(places());
    const fs::path expected = c.expected(*this);
    EXPECT_EQ(locator.find_ffmpeg_executable().value_or(fs::path()), expected) << c.name;
  }
}

TEST_F(FfmpegLocatorTest, TheFirstFindIsRememberedAndSearchedAgainOnlyWhenItIsGone) {
  FfmpegLocator locator(places(false));
  EXPECT_FALSE(locator.find_ffmpeg_executable());
  EXPECT_FALSE(locator.remembered());

  // Nothing found is not remembered: a later call searches again.
  const fs::path bundled = exe_ / "ffmpeg/bin/ffmpeg";
  file(system_ / "ffmpeg");
  EXPECT_EQ(locator.find_ffmpeg_executable(), system_ / "ffmpeg");
  file(bundled);
  EXPECT_EQ(locator.find_ffmpeg_executable(), system_ / "ffmpeg") << "the remembered file stands while it exists";

  fs::remove(system_ / "ffmpeg");
  EXPECT_EQ(locator.find_ffmpeg_executable(), bundled);
  EXPECT_EQ(locator.remembered(), system_ / "ffmpeg") << "the cell keeps its first value";

  // The downloaded renderer base, added at start-up, takes part from then on.
  fs::remove(bundled);
  file(compositor("linux-x64-gnu"));
  EXPECT_FALSE(locator.find_ffmpeg_executable());
  locator.set_renderer_base([b = base_]() -> std::optional<fs::path> { return b; });
  EXPECT_EQ(locator.find_ffmpeg_executable(), compositor("linux-x64-gnu"));
}

}  // namespace
