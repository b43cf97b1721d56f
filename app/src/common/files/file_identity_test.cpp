// The identity of a file: the same bytes anywhere are one file; a change at either end, in
// the size or in the modification time is another.
#include "common/files/file_identity.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>

namespace {

namespace fs = std::filesystem;
using common::files::kIdentitySampledBytes;

class FileIdentity : public ::testing::Test {
 protected:
  fs::path dir = fs::temp_directory_path() / ("kestrova-identity-" + std::to_string(::getpid()));
  void SetUp() override { fs::create_directories(dir); }
  void TearDown() override { fs::remove_all(dir); }

  // `size` bytes of a fixed pattern.
  fs::path make(const std::string& name, uint64_t size) {
    const fs::path path = dir / name;
    std::ofstream out(path, std::ios::binary);
    for (uint64_t i = 0; i < size; ++i) out.put(static_cast<char>((i * 7 + i / 251) & 0xff));
    return path;
  }
  static void poke(const fs::path& path, uint64_t at) {
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekg(static_cast<std::streamoff>(at));
    const char c = static_cast<char>(f.get() ^ 0x5a);
    f.seekp(static_cast<std::streamoff>(at));
    f.put(c);
  }
  // The copy's modification time made the original's, as a move keeps it.
  static void same_time(const fs::path& from, const fs::path& to) { fs::last_write_time(to, fs::last_write_time(from)); }
};

TEST_F(FileIdentity, TheSameBytesAnywhereAreOneFileAndAChangeAtAnEndIsAnother) {
  const uint64_t big = 3 * kIdentitySampledBytes + 17;
  struct Case {
    const char* name;
    uint64_t size;
    std::function<void(const fs::path&)> change;  // applied to a copy of the original
    bool same;
  } cases[] = {
      {"a copy under another name", big, [](const fs::path&) {}, true},
      {"a byte of the first MiB", big, [](const fs::path& p) { poke(p, 10); }, false},
      {"a byte of the last MiB", big, [&](const fs::path& p) { poke(p, big - 3); }, false},
      {"a byte between the two ends only", big, [](const fs::path& p) { poke(p, kIdentitySampledBytes + 5); }, true},
      {"a byte of a small file", 5000, [](const fs::path& p) { poke(p, 2500); }, false},
      {"a byte in the middle of a file of two MiB", 2 * kIdentitySampledBytes,
       [](const fs::path& p) { poke(p, kIdentitySampledBytes); }, false},
      {"one more byte", big, [](const fs::path& p) { std::ofstream(p, std::ios::app | std::ios::binary) << 'x'; },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path original = make("original.bin", c.size);
    const fs::path copy = dir / "moved" / "renamed.mp4";
    fs::create_directories(copy.parent_path());
    fs::copy_file(original, copy, fs::copy_options::overwrite_existing);
    c.change(copy);
    same_time(original, copy);
    auto a = common::files::identity_of(original), b = common::files::identity_of(copy);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size, c.size);
    EXPECT_EQ(a->content_sha256.size(), 64u);
    EXPECT_EQ(*a == *b, c.same);
  }
}

TEST_F(FileIdentity, TimeSizeAndUnreadableFiles) {
  const fs::path file = make("video.mp4", 100);
  auto before = common::files::identity_of(file);
  ASSERT_TRUE(before);
  fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
  auto touched = common::files::identity_of(file);
  ASSERT_TRUE(touched);
  EXPECT_NE(touched->modified_ns, before->modified_ns);
  EXPECT_EQ(touched->content_sha256, before->content_sha256);

  auto empty = common::files::identity_of(make("empty.mp4", 0));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size, 0u);
  EXPECT_EQ(empty->content_sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  EXPECT_EQ(common::files::identity_of(dir / "missing.mp4").error(),
            common::Error::failed("No such file or directory"));
  EXPECT_EQ(common::files::identity_of(dir).error(), common::Error::failed("not a regular file"));
}

}  // namespace
