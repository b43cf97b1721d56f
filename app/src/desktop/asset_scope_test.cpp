#include "desktop/asset_scope.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "common/crypto/uuid.hpp"

namespace {

namespace fs = std::filesystem;
using desktop::AssetScope;

class AssetScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("kestrova-scope-" + common::crypto::uuid_v4());
    data_ = root_ / "share" / "Kestrova";
    fs::create_directories(data_ / "tasks" / "t1");
    fs::create_directories(data_ / "updater");
    fs::create_directories(data_ / "logs");
    fs::create_directories(root_ / "Desktop");
    for (int i = 0; i < 1000; ++i) media_ += static_cast<char>('a' + i % 26);
    write(data_ / "tasks" / "t1" / "clip.mp4", media_);
    write(data_ / "state.json", "{\"secret\":1}");
    write(data_ / "telemetry-install-key.json", "{}");
    write(data_ / "updater" / "update-state.json", "{}");
    write(data_ / "logs" / "client-2026-12-15.log", "log");
    write(root_ / "Desktop" / "holiday.mp4", "desktop");
    write(root_ / "share" / "outside.txt", "outside");
    fs::create_symlink(root_ / "share" / "outside.txt", data_ / "tasks" / "t1" / "link.txt");
  }
  void TearDown() override { fs::remove_all(root_); }
  static void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
  AssetScope scope() const {
    return AssetScope({(data_.string() + "/**"), (root_ / "share" / "Kestrova Dev").string() + "/**"}, {data_},
                      {"updater", "logs"});
  }
  fs::path root_, data_;
  std::string media_;
};

TEST_F(AssetScopeTest, AdmitsScopedFilesOnly) {
  auto s = scope();
  struct Case {
    fs::path path;
    bool admitted;
  };
  const Case cases[] = {
      {data_ / "tasks" / "t1" / "clip.mp4", true},
      {data_ / "tasks" / "t1" / ".." / "t1" / "clip.mp4", true},
      {data_ / "tasks" / ".." / ".." / "outside.txt", false},
      {data_ / "tasks" / "t1" / "link.txt", false},  // a link leading out of the scope
      {data_ / "state.json", false},
      {data_ / "telemetry-install-key.json", false},
      {data_ / "updater" / "update-state.json", false},
      {data_ / "logs" / "client-2026-12-15.log", false},
      {data_ / "tasks" / ".." / "state.json", false},
      {root_ / "Desktop" / "holiday.mp4", false},
      {fs::path("tasks/t1/clip.mp4"), false},
      {root_ / "share" / "Kestrova Dev" / "later.mp4", true},
      {root_ / "share" / "Kestrova-other" / "x.mp4", false},
  };
  for (const auto& c : cases) EXPECT_EQ(s.admit(c.path).has_value(), c.admitted) << c.path;
  s.allow_file(root_ / "Desktop" / "holiday.mp4");
  EXPECT_TRUE(s.admit(root_ / "Desktop" / "holiday.mp4"));
  EXPECT_FALSE(s.admit(root_ / "Desktop" / "other.mp4"));
}

TEST_F(AssetScopeTest, ServesRanges) {
  auto s = scope();
  std::string path = (data_ / "tasks" / "t1" / "clip.mp4").string();
  struct Case {
    std::optional<std::string> range;
    int status;
    std::string content_range;
    std::string body;
  };
  const Case cases[] = {
      {std::nullopt, 200, "", media_},
      {"bytes=0-99", 206, "bytes 0-99/1000", media_.substr(0, 100)},
      {"bytes=100-", 206, "bytes 100-999/1000", media_.substr(100)},
      {"bytes=-10", 206, "bytes 990-999/1000", media_.substr(990)},
      {"bytes=990-5000", 206, "bytes 990-999/1000", media_.substr(990)},
      {"bytes=999-999", 206, "bytes 999-999/1000", media_.substr(999)},
      {"bytes=0-0,5-9", 206, "bytes 0-0/1000", media_.substr(0, 1)},
      {"bytes=1000-", 416, "bytes */1000", ""},
      {"bytes=-0", 416, "bytes */1000", ""},
      {"items=0-1", 200, "", media_},
      {"bytes=5-2", 200, "", media_},
  };
  for (const auto& c : cases) {
    auto r = desktop::serve_asset(s, path, c.range);
    EXPECT_EQ(r.status, c.status) << c.range.value_or("none");
    std::string content_range;
    for (const auto& [k, v] : r.headers)
      if (k == "Content-Range") content_range = v;
    EXPECT_EQ(content_range, c.content_range) << c.range.value_or("none");
    EXPECT_EQ(desktop::read_body(r), c.body) << c.range.value_or("none");
  }
  // Open ranges are served in chunks.
  auto chunk = desktop::serve_asset(s, path, std::string("bytes=0-"), 64);
  EXPECT_EQ(chunk.status, 206);
  EXPECT_EQ(chunk.body, media_.substr(0, 64));
}

TEST_F(AssetScopeTest, RefusesPathsOutsideTheScopeAndDecodesEscapes) {
  auto s = scope();
  EXPECT_EQ(desktop::serve_asset(s, (data_ / "state.json").string(), std::nullopt).status, 403);
  EXPECT_EQ(
      desktop::serve_asset(s, (data_ / "tasks" / "%2E%2E" / "%2E%2E" / "outside.txt").string(), std::nullopt).status,
      403);
  EXPECT_EQ(desktop::serve_asset(s, (data_ / "tasks" / "t1" / "missing.mp4").string(), std::nullopt).status, 404);
  EXPECT_EQ(desktop::serve_asset(s, (data_ / "tasks" / "t1" / "clip%2Emp4").string(), std::nullopt).status, 200);
  EXPECT_EQ(desktop::serve_asset(s, (data_ / "tasks" / "t1" / "clip.mp4%00").string(), std::nullopt).status, 400);
  EXPECT_EQ(desktop::serve_asset(s, (data_ / "tasks" / "t1" / "clip%zz").string(), std::nullopt).status, 400);
}

// A NUL byte in the path itself (not escaped) ends the name the file system sees: such a path
// was checked under one name and opened under another (the part before the NUL). Found by the
// asset scheme's fuzz target (fuzz/corpus/asset_range/crash-nul-in-path).
TEST_F(AssetScopeTest, RefusesPathsHoldingNulBytes) {
  auto s = scope();
  struct Case {
    std::string path;
  };
  const Case cases[] = {
      {(data_ / "state.json").string() + std::string("\0/x", 3)},
      {(data_ / "updater" / "update-state.json").string() + std::string("\0/x/y", 5)},
      {(data_ / "tasks" / "t1" / "clip.mp4").string() + std::string("\0", 1)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(desktop::serve_asset(s, c.path, std::nullopt).status, 400) << c.path.size();
    EXPECT_FALSE(desktop::percent_decode(c.path).has_value());
  }
}

}  // namespace
