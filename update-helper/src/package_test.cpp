// The signed update package: its checks of archives, the seal of a folder and the signer.
#include "package.hpp"

#include <sys/stat.h>
#include <zip.h>

#include <cstring>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "package_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using update_helper::Scratch;

// `mode` holds the file type bits as well as the permissions, which is how a case asks for a link,
// a device or a pipe. For a symbolic link `content` is its target.
struct RawEntry {
  std::string name;
  mode_t mode;
  std::string content;
};

// A zip of exactly these entries, modes as given (what no honest packer makes).
void write_raw_zip(const fs::path& package, const std::vector<RawEntry>& entries) {
  // The lengths are passed explicitly because the zero bytes would end a C string: 4 signature
  // bytes and 18 zeros make the 22-byte end record, whose zero counts mean no entries.
  if (entries.empty()) {  // libzip writes no empty archive: its end record alone
    std::ofstream(package, std::ios::binary) << std::string("PK\x05\x06", 4) << std::string(18, '\0');
    return;
  }
  int error = 0;
  zip_t* archive = zip_open(package.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr);
  for (const auto& e : entries) {
    zip_int64_t index = -1;
    if (S_ISDIR(e.mode)) {
      index = zip_dir_add(archive, e.name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      // libzip reads the buffer only in zip_close, long after this pass of the loop, so each entry
      // needs its own heap copy. The final 1 passed to zip_source_buffer makes libzip release it
      // with free(), so it has to come from malloc. The extra byte avoids malloc(0), which may
      // return null, for entries without content.
      char* bytes = static_cast<char*>(std::malloc(e.content.size() + 1));
      std::memcpy(bytes, e.content.data(), e.content.size());
      zip_source_t* source = zip_source_buffer(archive, bytes, e.content.size(), 1);
      index = zip_file_add(archive, e.name.c_str(), source, ZIP_FL_ENC_RAW);
    }
    ASSERT_GE(index, 0) << e.name.substr(0, 80) << ": " << zip_strerror(archive);
    // A Unix mode sits in the upper 16 bits of the external attributes: a regular file with 0755
    // is 0x81ED, stored as 0x81ED0000. Without this call the links, devices and pipes of the cases
    // would be stored as ordinary files.
    zip_file_set_external_attributes(archive, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX, zip_uint32_t(e.mode) << 16);
  }
  // The archive is written here, not by the calls that add entries, so write errors first show up
  // at this point.
  ASSERT_EQ(zip_close(archive), 0) << zip_strerror(archive);
}

// Runs the steps of a preparation in order, and checks seal, assessment and signer on the copy
// after the mount has been emptied, so that the copy has to stand on its own. The intact copy then
// serves as the source for the damaged ones below.
TEST(UpdatePackage, ASealedFolderPassesEveryStepAndNamesItsSigner) {
  Scratch s;
  const auto key = update_helper::test_key();
  const fs::path package = update_helper::make_package(s.path / "made", "2.3.0", key, s.path / "p.kpkg");
  ASSERT_TRUE(update_helper::verify(package).ok()) << update_helper::verify(package).stderr_text;
  fs::create_directories(s.path / "mount");
  auto attached = update_helper::attach(package, s.path / "mount");
  ASSERT_TRUE(attached.ok()) << attached.stderr_text;
  auto copied = update_helper::copy(s.path / "mount" / "kestrova", s.path / "kestrova.update");
  ASSERT_TRUE(copied.ok()) << copied.stderr_text;
  EXPECT_FALSE(update_helper::copy(s.path / "mount" / "kestrova", s.path / "kestrova.update").ok())
      << "a copy never goes over an existing folder";
  ASSERT_TRUE(update_helper::detach(s.path / "mount").ok());
  EXPECT_TRUE(fs::is_empty(s.path / "mount"));
  const fs::path bundle = s.path / "kestrova.update";
  EXPECT_TRUE(fs::is_symlink(bundle / "bin" / "kestrova")) << "links inside the folder are kept";
  EXPECT_EQ(fs::status(bundle / "bin" / "app").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  auto sealed = update_helper::signature_check(bundle);
  EXPECT_TRUE(sealed.ok()) << sealed.stderr_text;
  auto assessed = update_helper::assessment(bundle);
  EXPECT_TRUE(assessed.ok()) << assessed.stderr_text;
  auto team = update_helper::team_identifier(bundle);
  ASSERT_TRUE(team.ok());
  auto pub = common::crypto::public_key_of(key);
  // The newlines on both sides make this match a whole line: a longer value, or a key name that
  // merely ends in TeamIdentifier, would not pass.
  EXPECT_NE(team.stderr_text.find("\nTeamIdentifier=" + update_helper::identity_of(*pub) + "\n"), std::string::npos)
      << team.stderr_text;

  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
    std::string stderr_part;  // of the signature check
  };
  // The first four changes leave the manifest and its signature intact, so the check fails when
  // the folder is compared with the manifest. The appended space alters the signed bytes
  // themselves, so that case fails earlier, with the signature message.
  const std::vector<Case> cases = {
      {"one flipped byte in a program",
       [](const fs::path& b) {
         // Opening for both reading and writing keeps the content, where a plain ofstream would
         // empty the file. Offset 3 is the "b" of "#!/bin/sh", so the line becomes "#!/Xin/sh" and
         // the size stays the same; only the content hash can tell the difference.
         std::fstream f(b / "bin" / "app", std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(3);
         f.put('X');
       },
       "a sealed resource is missing or invalid"},
      {"a file added", [](const fs::path& b) { std::ofstream(b / "share" / "extra.txt") << "x"; },
       "a sealed resource is missing or invalid"},
      {"a file removed", [](const fs::path& b) { fs::remove(b / "lib" / "libkestrova_core.so"); },
       "a sealed resource is missing or invalid"},
      {"a mode changed", [](const fs::path& b) { fs::permissions(b / "share" / "notes.txt", fs::perms(0755)); },
       "a sealed resource is missing or invalid"},
      {"the manifest changed", [](const fs::path& b) { std::ofstream(b / "code-signature" / "manifest", std::ios::app) << " "; },
       "invalid signature"},
      {"no seal", [](const fs::path& b) { fs::remove_all(b / "code-signature"); }, "code object is not signed at all"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `c` is a reference into the vector, so the pointer difference is the case's index. Each case
    // needs its own target because copy() refuses one that exists.
    const fs::path copy = s.path / ("case-" + std::to_string(&c - cases.data()));
    ASSERT_TRUE(update_helper::copy(bundle, copy).ok());
    c.change(copy);
    auto checked = update_helper::signature_check(copy);
    EXPECT_EQ(checked.status, 1);
    EXPECT_NE(checked.stderr_text.find(c.stderr_part), std::string::npos) << checked.stderr_text;
  }
}

// Every archive goes through both verify() and attach(). attach() is called even when verify() has
// refused, to show that it makes the same checks itself and leaves the mount empty.
TEST(UpdatePackage, ArchivesAPackageCannotHoldAreRefusedBeforeAnythingIsUnpacked) {
  Scratch s;
  const RawEntry folder{"kestrova/", S_IFDIR | 0755, ""};
  const RawEntry program{"kestrova/bin/app", S_IFREG | 0755, "#!/bin/sh\n"};
  std::vector<RawEntry> many{folder};
  // With the folder entry this makes 100,001 entries, about twice kMaxEntries. The names all
  // differ, so the count is the only reason to refuse.
  for (int i = 0; i < 100'000; ++i) many.push_back({"kestrova/f" + std::to_string(i), S_IFREG | 0644, ""});
  struct Case {
    std::string name;
    std::vector<RawEntry> entries;
    std::string stderr_part;  // empty: accepted
  };
  // Link targets are resolved from the folder of the link: "../bin/app" in kestrova/bin comes back
  // to kestrova/bin/app, while "../../../etc/passwd" climbs past kestrova. The long path is 9
  // bytes of "kestrova/" plus 9991, so 10,000. The doubled entry differs by a trailing slash
  // because libzip refuses to add the very same name twice; both spellings mean one path.
  const std::vector<Case> cases = {
      {"a link inside the folder", {folder, program, {"kestrova/bin/k", S_IFLNK | 0777, "app"}}, ""},
      {"a link up and back in", {folder, program, {"kestrova/bin/k", S_IFLNK | 0777, "../bin/app"}}, ""},
      {"a link out of the folder", {folder, {"kestrova/bin/k", S_IFLNK | 0777, "../../../etc/passwd"}},
       "a symbolic link that leaves the folder"},
      {"a link to an absolute path", {folder, {"kestrova/k", S_IFLNK | 0777, "/etc/passwd"}},
       "a symbolic link that leaves the folder"},
      {"a file below a link", {folder, {"kestrova/l", S_IFLNK | 0777, "."}, {"kestrova/l/x", S_IFREG | 0644, "x"}},
       "lies below the symbolic link"},
      {"a device file", {folder, {"kestrova/dev", S_IFCHR | 0644, ""}}, "a special file"},
      {"a pipe", {folder, {"kestrova/fifo", S_IFIFO | 0644, ""}}, "a special file"},
      {"100,000 entries", many, "more than 50000"},
      {"a path of 10,000 bytes", {folder, {"kestrova/" + std::string(9991, 'a'), S_IFREG | 0644, ""}},
       "bytes long, more than 4096"},
      {"an entry outside the folder", {folder, {"other/x", S_IFREG | 0644, ""}}, "outside the folder"},
      {"a dot-dot entry", {folder, {"kestrova/../x", S_IFREG | 0644, ""}}, "outside the folder"},
      {"an absolute entry", {folder, {"/kestrova/x", S_IFREG | 0644, ""}}, "outside the folder"},
      {"an entry twice", {folder, program, {"kestrova/bin/app/", S_IFDIR | 0755, ""}}, "the package holds it twice"},
      {"no entries", {}, "the package is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path package = s.path / "raw.kpkg";
    write_raw_zip(package, c.entries);
    const fs::path mount = s.path / ("mount-" + std::to_string(&c - cases.data()));
    fs::create_directories(mount);
    auto verified = update_helper::verify(package);
    auto attached = update_helper::attach(package, mount);
    if (c.stderr_part.empty()) {
      EXPECT_TRUE(verified.ok()) << verified.stderr_text;
      EXPECT_TRUE(attached.ok()) << attached.stderr_text;
      continue;
    }
    EXPECT_EQ(verified.status, 1);
    EXPECT_NE(verified.stderr_text.find(c.stderr_part), std::string::npos) << verified.stderr_text.substr(0, 300);
    EXPECT_EQ(attached.status, 1);
    EXPECT_TRUE(fs::is_empty(mount)) << "nothing unpacked";
  }
  // This input is not a zip at all, so it is refused before there are entries to look at.
  std::ofstream(s.path / "junk.kpkg") << "not a zip";
  EXPECT_NE(update_helper::verify(s.path / "junk.kpkg").stderr_text.find("not a readable package"), std::string::npos);
}

// Calls assessment() directly on altered copies. Several of these changes would break the seal
// too, but the seal is not consulted here, so each refusal comes from the assessment's own rules.
TEST(UpdatePackage, TheAssessmentRefusesAFolderThatCannotRunSafely) {
  Scratch s;
  const auto key = update_helper::test_key();
  const fs::path made = s.path / "made";
  update_helper::make_package(made, "2.3.0", key, s.path / "p.kpkg");
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
    std::string stderr_part;
  };
  // Each change breaks one rule and leaves the others satisfied. Mode 04755 is 0755 plus the
  // set-uid bit, so the program is still executable and only that bit is at issue. The link points
  // to the scratch folder, which lies above the copy.
  const std::vector<Case> cases = {
      {"the program not executable", [](const fs::path& b) { fs::permissions(b / "bin" / "app", fs::perms(0644)); },
       "bin/app is not an executable file"},
      {"no core library", [](const fs::path& b) { fs::remove(b / "lib" / "libkestrova_core.so"); },
       "lib/libkestrova_core.so is missing"},
      {"a set-uid file", [](const fs::path& b) { fs::permissions(b / "bin" / "app", fs::perms(04755)); }, "set-id"},
      {"a file others may write", [](const fs::path& b) { fs::permissions(b / "share" / "notes.txt", fs::perms(0666)); },
       "writable by others"},
      {"a link that leaves the folder", [&](const fs::path& b) { fs::create_symlink(s.path, b / "share" / "out"); },
       "leaves the folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path copy = s.path / ("case-" + std::to_string(&c - cases.data()));
    ASSERT_TRUE(update_helper::copy(made / "kestrova", copy).ok());
    c.change(copy);
    auto assessed = update_helper::assessment(copy);
    // A refused assessment gives status 3, unlike the 1 that the signature check gives in the
    // first test.
    EXPECT_EQ(assessed.status, 3);
    EXPECT_NE(assessed.stderr_text.find(c.stderr_part), std::string::npos) << assessed.stderr_text;
  }
}

}  // namespace
