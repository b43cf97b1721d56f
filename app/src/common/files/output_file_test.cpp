// The output rule: what an output may not be, and how its bytes are put in place.
#include "common/files/output_file.hpp"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "testing/runtime_env.hpp"

namespace {
// Named, so that the helpers below never meet those of the files batched with this one.
namespace output_file_cases {

namespace fs = std::filesystem;
using common::files::RefusalKind;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST(OutputFile, WhatAnOutputMayNotBe) {
  testing_support::ScratchDataHome home;
  const fs::path dir = home.root();
  const fs::path input = dir / "in.mp4";
  write_text(input, "video");
  fs::create_directories(dir / "sub");
  fs::create_directories(dir / "folder");
  fs::create_symlink(input, dir / "link.mp4");
  fs::create_hard_link(input, dir / "hard.mp4");
  fs::create_hard_link(input, dir / "held.json.tmp");
  fs::create_symlink(input, dir / "linked.json.tmp");
  fs::create_symlink(dir / "folder", dir / "folder-link");
  write_text(dir / "old.json", "old report");
  struct Case {
    const char* name;
    fs::path output;
    std::optional<RefusalKind> refused;
  } cases[] = {
      {"the input", input, RefusalKind::SameAsInput},
      {"another spelling", dir / "sub" / ".." / "." / "in.mp4", RefusalKind::SameAsInput},
      {"a symbolic link to it", dir / "link.mp4", RefusalKind::SameAsInput},
      {"a hard link to it", dir / "hard.mp4", RefusalKind::SameAsInput},
      {"<output>.tmp is the input", dir / "held.json", RefusalKind::SameAsInput},
      {"a link at <output>.tmp", dir / "linked.json", RefusalKind::SameAsInput},
      {"a folder", dir / "folder", RefusalKind::Folder},
      {"a link to a folder", dir / "folder-link", RefusalKind::Folder},
      {"a place under a file", dir / "in.mp4" / "report.json", RefusalKind::Unwritable},
      {"a new file", dir / "report.json", std::nullopt},
      {"an old file", dir / "old.json", std::nullopt},
      {"in folders still to be made", dir / "a" / "b" / "report.json", std::nullopt},
  };
  const fs::path inputs[] = {input};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = common::files::check_output(c.output, inputs);
    if (!c.refused) {
      EXPECT_TRUE(checked.has_value()) << checked.error().message;
      continue;
    }
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().kind, *c.refused);
    EXPECT_NE(checked.error().message.find(c.output.string()), std::string::npos) << checked.error().message;
  }
  EXPECT_EQ(common::files::check_output(dir / "folder", inputs).error().message,
            "The output " + (dir / "folder").string() + " is a folder; name a file to write");
  EXPECT_EQ(common::files::check_output(input, inputs).error().message,
            "The output " + input.string() + " is the input " + input.string() + "; name another file for it");
  EXPECT_EQ(read_text(input), "video");
}

// The bytes go to a new file beside the output: a link at the name is replaced, never followed;
// a leftover "<name>.tmp" is never touched; the file gets the ordinary mode under the umask.
TEST(OutputFile, ReplaceWritesBesideAndRenames) {
  testing_support::ScratchDataHome home;
  const fs::path dir = home.root();
  const fs::path input = dir / "in.mp4";
  write_text(input, "video");
  fs::create_symlink(input, dir / "report.json");
  fs::create_symlink(input, dir / "report.json.tmp");
  const mode_t mask = ::umask(022);
  auto written = common::files::replace_output(dir / "report.json", "{}");
  ::umask(mask);
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "report.json")));
  EXPECT_EQ(read_text(dir / "report.json"), "{}");
  EXPECT_EQ(read_text(input), "video");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "report.json.tmp")));
  EXPECT_EQ(fs::status(dir / "report.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 3u) << "no temporary left";

  auto refused = common::files::replace_output(dir / "missing" / "report.json", "{}");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "No such file or directory");
}

}  // namespace output_file_cases
}  // namespace
