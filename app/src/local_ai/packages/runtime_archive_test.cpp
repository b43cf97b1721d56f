#include "local_ai/packages/runtime_archive.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/crypto/uuid.hpp"
#include "local_ai/resources/resource_manager.hpp"
#include "runtime/runtime.hpp"
#include "testing/runtime_host.hpp"

namespace fs = std::filesystem;
using local_ai::packages::ArchiveLimits;
using local_ai::packages::enclosed_name;
using local_ai::packages::extract_archive;
using testing_support::ZipEntry;

namespace {

class RuntimeArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("kestrova-archive-" + common::crypto::uuid_v4());
    fs::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }
  fs::path archive(const std::vector<ZipEntry>& entries) {
    fs::path path = root_ / ("a-" + common::crypto::uuid_v4() + ".zip");
    testing_support::write_file(path, testing_support::zip_bytes(entries));
    return path;
  }
  fs::path target() const { return root_ / "staging"; }
  bool target_is_empty() const { return !fs::exists(target()) || fs::is_empty(target()); }

  fs::path root_;
  runtime::Runtime rt_;
  local_ai::resources::ResourceStore store_{rt_};
};

TEST(RuntimeArchiveNames, EnclosedNamesStayBelowTheTop) {
  struct Case {
    const char* name;
    const char* inside;  // nullptr: refused
  };
  const Case cases[] = {
      {"bin/llama-server", "bin/llama-server"},
      {"a/../b", "b"},
      {"./a//b/", "a/b"},
      {"a\\b", "a/b"},
      {"a/..", ""},
      {"../x", nullptr},
      {"a/../../x", nullptr},
      {"/etc/passwd", nullptr},
      {"\\x", nullptr},
      {"C:/x", nullptr},
      {"..\\x", nullptr},
      {"..", nullptr},
  };
  for (const Case& c : cases) {
    auto path = enclosed_name(c.name);
    if (c.inside == nullptr) {
      ASSERT_FALSE(path) << c.name;
      EXPECT_EQ(path.error().message(), std::string("Unsafe runtime ZIP entry: ") + c.name);
    } else {
      ASSERT_TRUE(path) << c.name << ": " << path.error();
      EXPECT_EQ(path->generic_string(), c.inside) << c.name;
    }
  }
  std::string with_nul("a\0b", 3);
  EXPECT_FALSE(enclosed_name(with_nul));
}

TEST_F(RuntimeArchiveTest, ExtractsFilesFoldersAndTheirModes) {
  auto zip = archive({
      {"bin/", "", 0, 0, true},
      {"bin/llama-server", "#!/bin/sh\n", 0100755},
      {"lib/readme.txt", "text", 0},
      {"ro.txt", "ro", 0, 0x01 /* DOS read-only */},
      {"dos.txt", "dos", 0, 0x20 /* DOS archive bit */},
  });
  ::mode_t old = ::umask(077);
  auto done = extract_archive(zip, target(), store_);
  ::umask(old);
  ASSERT_TRUE(done) << done.error();
  auto mode = [&](const char* rel) { return fs::status(target() / rel).permissions(); };
  EXPECT_EQ(testing_support::read_file(target() / "bin/llama-server"), "#!/bin/sh\n");
  EXPECT_EQ(mode("bin/llama-server"), static_cast<fs::perms>(0755));  // the mask does not apply
  EXPECT_EQ(mode("ro.txt"), static_cast<fs::perms>(0444));
  EXPECT_EQ(mode("dos.txt"), static_cast<fs::perms>(0664));
  EXPECT_EQ(testing_support::read_file(target() / "lib/readme.txt"), "text");
}

TEST_F(RuntimeArchiveTest, RefusedArchivesWriteNothing) {
  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a climbing name", {{"ok.txt", "x"}, {"../x", "x"}}, "Unsafe runtime ZIP entry: ../x"},
      {"an absolute name", {{"ok.txt", "x"}, {"/tmp/x", "x"}}, "Unsafe runtime ZIP entry: /tmp/x"},
      {"a symbolic link", {{"ok.txt", "x"}, {"link", "/etc/passwd", 0120777}}, "Unsafe runtime ZIP entry: link"},
      {"a device", {{"ok.txt", "x"}, {"dev", "", 0020644}}, "Unsafe runtime ZIP entry: dev"},
      {"a pipe", {{"ok.txt", "x"}, {"fifo", "", 0010644}}, "Unsafe runtime ZIP entry: fifo"},
  };
  for (const Case& c : cases) {
    auto done = extract_archive(archive(c.entries), target(), store_);
    ASSERT_FALSE(done) << c.what;
    EXPECT_EQ(done.error().message(), c.message) << c.what;
    EXPECT_TRUE(done.error().is_invalid_input()) << c.what;
    EXPECT_TRUE(target_is_empty()) << c.what;
  }
}

TEST_F(RuntimeArchiveTest, EntryCountLimitIsFourThousandNinetySix) {
  std::vector<ZipEntry> entries;
  for (int i = 0; i < 4096; ++i) entries.push_back({"f/" + std::to_string(i), "x"});
  auto done = extract_archive(archive(entries), target(), store_);
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(fs::exists(target() / "f/4095"));

  fs::remove_all(target());
  entries.push_back({"f/4096", "x"});
  done = extract_archive(archive(entries), target(), store_);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "Local AI runtime archive contains too many entries");
  EXPECT_TRUE(target_is_empty());
}

TEST_F(RuntimeArchiveTest, DeclaredSizesAreBoundedBeforeAnythingIsWritten) {
  // The real limit is 5 GiB; the same rule with a limit of 10 bytes.
  ArchiveLimits limits;
  limits.max_total_bytes = 10;
  auto exact = archive({{"a", "12345"}, {"dir/", "", 0, 0, true}, {"b", "67890"}});
  ASSERT_TRUE(extract_archive(exact, target(), store_, limits));
  fs::remove_all(target());

  auto over = archive({{"a", "12345"}, {"b", "678901"}});
  auto done = extract_archive(over, target(), store_, limits);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "Extracted Local AI runtime exceeds the allowed size");
  EXPECT_TRUE(target_is_empty());
  EXPECT_EQ(ArchiveLimits{}.max_total_bytes, 5368709120ULL);
  EXPECT_EQ(ArchiveLimits{}.max_entries, 4096u);
}

TEST_F(RuntimeArchiveTest, StopsWhilePausedOrExiting) {
  auto zip = archive({{"big", std::string(600 * 1024, 'x')}});
  rt_.pause.phase.store(runtime::kPaused);
  auto paused = extract_archive(zip, target(), store_);
  rt_.pause.phase.store(runtime::kRunning);
  ASSERT_FALSE(paused);
  EXPECT_TRUE(paused.error().is_paused()) << paused.error();

  rt_.resources.exiting.store(true);
  auto exiting = extract_archive(zip, target(), store_);
  ASSERT_FALSE(exiting);
  EXPECT_EQ(exiting.error().message(), "Kestrova is exiting; partial resources were retained");
}

TEST(RuntimeArchiveChecks, ReadTheDirectoryWithoutWriting) {
  auto entries = local_ai::packages::check_archive_bytes(testing_support::zip_bytes({
      {"bin/", "", 0, 0, true},
      {"bin/./llama-server", "12345", 0100750},
      {"a/..", ""},
  }));
  ASSERT_TRUE(entries) << entries.error();
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_TRUE((*entries)[0].directory);
  EXPECT_EQ((*entries)[1].relative, "bin/llama-server");
  EXPECT_EQ((*entries)[1].size, 5u);
  EXPECT_EQ((*entries)[1].mode, std::optional<mode_t>(0100750));
  EXPECT_TRUE((*entries)[2].relative.empty());
  EXPECT_FALSE(local_ai::packages::check_archive_bytes("PK\x03\x04 broken"));
}

TEST_F(RuntimeArchiveTest, UnreadableArchivesGiveTheReadersText) {
  fs::path junk = root_ / "junk.zip";
  testing_support::write_file(junk, "not a zip at all");
  auto done = extract_archive(junk, target(), store_);
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().message().find("Not a zip archive"), std::string::npos) << done.error();
  auto missing = extract_archive(root_ / "missing.zip", target(), store_);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("No such file"), std::string::npos) << missing.error();
}

}  // namespace
