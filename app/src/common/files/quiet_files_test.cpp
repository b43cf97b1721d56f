// The quiet file helpers on each kind of thing a path can name, and the list helpers of text.
#include "common/files/quiet_files.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "common/text/text_lists.hpp"

namespace fs = std::filesystem;

namespace {

class QuietFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestrova-quiet-files-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::ofstream(dir_ / "clip.mp4") << "bytes";
    std::ofstream(dir_ / "empty.txt");
    fs::create_directory(dir_ / "folder");
    fs::create_directory(dir_ / "full");
    std::ofstream(dir_ / "full" / "kept");
    fs::create_symlink(dir_ / "clip.mp4", dir_ / "link-to-clip");
    fs::create_symlink(dir_ / "gone", dir_ / "dangling");
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// What a path names, as the three checks read it (links followed).
TEST_F(QuietFiles, ChecksOfWhatAPathNames) {
  struct Case {
    const char* name;
    bool file, non_empty;
    uint64_t size;
  } cases[] = {
      {"clip.mp4", true, true, 5},          {"empty.txt", true, false, 0},   {"folder", false, false, 0},
      {"missing", false, false, 0},         {"link-to-clip", true, true, 5}, {"dangling", false, false, 0},
      {"clip.mp4/inside", false, false, 0},
  };
  for (const auto& c : cases) {
    const fs::path path = dir_ / c.name;
    EXPECT_EQ(common::files::is_file(path), c.file) << c.name;
    EXPECT_EQ(common::files::is_non_empty_file(path), c.non_empty) << c.name;
    EXPECT_EQ(common::files::file_size_or_zero(path), c.size) << c.name;
  }
}

// A clean-up removes files, links and empty folders, keeps a folder with something in it, and
// never throws.
TEST_F(QuietFiles, RemoveQuietlyRemovesWhatItCanAndKeepsTheRest) {
  for (const char* name : {"clip.mp4", "folder", "dangling", "missing"}) {
    EXPECT_NO_THROW(common::files::remove_quietly(dir_ / name)) << name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / name))) << name;
  }
  EXPECT_NO_THROW(common::files::remove_quietly(dir_ / "full"));
  EXPECT_TRUE(fs::exists(dir_ / "full" / "kept"));
  // The link's target was the removed clip: the link itself is still there, dangling.
  EXPECT_TRUE(fs::is_symlink(dir_ / "link-to-clip"));
}

TEST(QuietFileTexts, ExtensionsErrnoAndPathsAsText) {
  struct Case {
    const char* path;
    const char* extension;
  } cases[] = {
      {"clip.mp4", "mp4"}, {"archive.tar.gz", "gz"}, {"noext", ""},
      {".hidden", ""},     {"folder.d/file", ""},    {"caf\xc3\xa9.m\xc3\xa9", "m\xc3\xa9"},
      {"clip.m\xff", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(common::files::extension_text(c.path), c.extension) << c.path;

  EXPECT_EQ(common::files::errno_text(ENOENT), "No such file or directory");
  EXPECT_EQ(common::files::os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(common::files::path_text("/videos/caf\xc3\xa9.mp4"), "/videos/caf\xc3\xa9.mp4");
  EXPECT_EQ(common::files::path_text("/videos/a\xff.mp4"), "/videos/a\xef\xbf\xbd.mp4");
}

TEST(TextLists, JoinAndContainsAny) {
  using common::text::contains_any;
  using common::text::join;
  EXPECT_EQ(join({}, ", "), "");
  EXPECT_EQ(join({"a"}, ", "), "a");
  EXPECT_EQ(join({"a", "", "b"}, ", "), "a, , b");
  EXPECT_EQ(join({"a", "b"}, ""), "ab");

  EXPECT_TRUE(contains_any("ffmpeg: Invalid data found", {"No such", "Invalid data"}));
  EXPECT_FALSE(contains_any("ffmpeg: Invalid data found", {"invalid data", "missing"}));
  EXPECT_FALSE(contains_any("anything", std::initializer_list<std::string_view>{}));
  EXPECT_TRUE(contains_any("", {""}));
  const std::string_view needles[] = {"\xc3", "zz"};
  EXPECT_TRUE(contains_any("caf\xc3\xa9", std::span<const std::string_view>(needles)));
}

}  // namespace
