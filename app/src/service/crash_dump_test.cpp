/*
 * Exercises the crash report collector with GoogleTest: which report headers count as this
 * application's, which files are copied into the archive, and how the two folders are resolved.
 * The file tests each build a scratch data home, so they share no files with one another. The
 * archive tests call the collector again after changing the conditions, to check its result as
 * well as what lies on disk.
 */
#include "service/crash_dump.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include "testing/runtime_env.hpp"
#include "testing/text_files.hpp"

namespace {
namespace fs = std::filesystem;

constexpr const char* kId = "com.kestrova.app";

using testing_support::write_text;

std::string read(const fs::path& path) {
  // Binary mode keeps every byte as stored, which the comparison for unchanged bytes relies on.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The header must be a JSON object whose bundleID is a string equal to the identifier, or to it
// plus ".dev". Another suffix such as ".beta" is refused.
TEST(CrashReportHeader, NamesTheApplicationOrItsDevelopmentBuild) {
  struct Case {
    const char* header;
    bool ours;
  } cases[] = {
      {"{\"bundleID\":\"com.kestrova.app\",\"app_version\":\"2.2.9\"}\n", true},
      {"{\"bundleID\":\"com.kestrova.app.dev\"}", true},
      {"{\"bundleID\":\"com.kestrova.app.beta\"}", false},
      {"{\"bundleID\":\"org.other.app\"}", false},
      {"{\"bundleID\":7}", false},
      {"{\"name\":\"Kestrova\"}", false},
      {"[\"com.kestrova.app\"]", false},
      {"Process: Kestrova [123]\n", false},  // an older plain-text report
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(service::header_names_application(c.header, kId), c.ours) << c.header;
}

// Each file in the source differs from an accepted report in one respect, so a wrong extra name in
// the archive points to the rule that failed.
TEST(CrashReportArchive, CopiesOnlyNewReportsOfThisApplication) {
  testing_support::ScratchDataHome home;
  const service::Folders folders{home.root() / "reports", home.data_dir() / "crashs"};
  const std::string ours = "{\"bundleID\":\"com.kestrova.app\"}\nthe rest of the report\n";
  write_text(folders.source / "Kestrova-1.ips", ours);
  write_text(folders.source / "Kestrova-dev.ips", "{\"bundleID\":\"com.kestrova.app.dev\"}");
  write_text(folders.source / "Other.ips", "{\"bundleID\":\"org.other\"}\n");
  // The extension is compared with case and must come last, so neither ".IPS" nor ".ips.bak" is
  // taken.
  write_text(folders.source / "Kestrova-2.IPS", ours);
  write_text(folders.source / "Kestrova-3.ips.bak", ours);
  write_text(folders.source / "Plain.ips", "Process: Kestrova\n");
  write_text(folders.source / "nested" / "Kestrova-4.ips", ours);  // subfolders are not entered
  write_text(home.root() / "elsewhere.ips", ours);
  fs::create_symlink(home.root() / "elsewhere.ips", folders.source / "Linked.ips");  // links are not followed
  // Already archived under this name, with other bytes: never overwritten.
  write_text(folders.source / "Kestrova-old.ips", ours);
  write_text(folders.archive / "Kestrova-old.ips", "kept");

  // The two are Kestrova-1 and Kestrova-dev; Kestrova-old is already in the archive and does not
  // count.
  EXPECT_EQ(service::archive_reports(folders, kId), 2u);
  std::set<std::string> archived;
  for (const auto& entry : fs::directory_iterator(folders.archive)) archived.insert(entry.path().filename());
  EXPECT_EQ(archived, (std::set<std::string>{"Kestrova-1.ips", "Kestrova-dev.ips", "Kestrova-old.ips"}));
  EXPECT_EQ(read(folders.archive / "Kestrova-1.ips"), ours) << "bytes unchanged";
  EXPECT_EQ(read(folders.archive / "Kestrova-old.ips"), "kept");
  EXPECT_TRUE(fs::exists(folders.source / "Kestrova-1.ips")) << "the source stays";

  // A second start finds nothing new.
  EXPECT_EQ(service::archive_reports(folders, kId), 0u);
}

TEST(CrashReportArchive, MissingSourceStillCreatesTheArchive) {
  testing_support::ScratchDataHome home;
  const service::Folders folders{home.root() / "no-such-folder", home.data_dir() / "crashs"};
  EXPECT_EQ(service::archive_reports(folders, kId), 0u);
  EXPECT_TRUE(fs::is_directory(folders.archive));

  // An archive path that cannot be a folder: nothing to report.
  write_text(home.root() / "file", "x");
  // "file" is a regular file, so no folder can be made below it. The result is then no value,
  // which differs from the 0 of a run that found nothing new.
  EXPECT_EQ(service::archive_reports({folders.source, home.root() / "file" / "crashs"}, kId), std::nullopt);
}

TEST(CrashReportArchive, SourceFolderIsConfigurable) {
  testing_support::ScratchDataHome home;
  auto folders = service::resolve_folders(home.paths(), nullptr);
  ASSERT_TRUE(folders);
  EXPECT_EQ(folders->source, home.data_dir() / "DiagnosticReports");
  EXPECT_EQ(folders->archive, home.data_dir() / "crashs");

  // An absolute path replaces the default source.
  EXPECT_EQ(service::resolve_folders(home.paths(), (home.root() / "custom").c_str())->source, home.root() / "custom");
  EXPECT_EQ(service::resolve_folders(home.paths(), "relative/path")->source, home.data_dir() / "DiagnosticReports")
      << "relative: ignored";
}

}  // namespace
