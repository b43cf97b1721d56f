#include "perception/classifier_sync/game_classifier_release.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/crypto/sha256.hpp"
#include "common/crypto/uuid.hpp"
#include "testing/classifier_release.hpp"

namespace fs = std::filesystem;
using namespace perception::classifier_sync;
using testing_support::test_release::ReleaseFiles;

namespace {

class ReleaseFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = fs::temp_directory_path() / ("kestrova-classifier-" + common::crypto::uuid_v4());
    fs::create_directories(data_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(data_, ec);
  }
  fs::path folder(const std::string& name) const { return data_ / "game-classifier" / name; }
  std::string verify_message(const fs::path& dir, const std::string& version) {
    auto verified = verify(dir, version);
    return verified ? "ok" : verified.error().message();
  }

  fs::path data_;
};

TEST_F(ReleaseFolderTest, ACompleteReleaseVerifiesAndIgnoresUnlistedFiles) {
  ReleaseFiles release("1.0");
  release.write(folder("1.0"));
  testing_support::test_release::write(folder("1.0") / "config/notes-not-listed.txt", "anything");
  EXPECT_EQ(verify_message(folder("1.0"), "1.0"), "ok");
}

TEST_F(ReleaseFolderTest, TheManifestAndEveryListedFileAreChecked) {
  const std::string segment128(128, 'a');
  struct Case {
    std::string name;
    std::function<void(ReleaseFiles&)> change;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"schema written 1.0", [](ReleaseFiles& r) { r.bundle["schema_version"] = 1.0; },
       "Invalid classifier bundle version"},
      {"schema as text", [](ReleaseFiles& r) { r.bundle["schema_version"] = "1"; }, "Invalid classifier bundle version"},
      {"version in another case", [](ReleaseFiles& r) { r.bundle["version"] = "V1.0"; },
       "Invalid classifier bundle version"},
      {"no file list", [](ReleaseFiles& r) { r.bundle.erase("files"); }, "Missing bundle file hashes"},
      {"file list not an object", [](ReleaseFiles& r) { r.bundle["files"] = nlohmann::json::array(); },
       "Missing bundle file hashes"},
      {"climbing path", [](ReleaseFiles& r) { r.list("models/../x", "x"); }, "Unsafe classifier bundle path"},
      {"absolute path", [](ReleaseFiles& r) { r.list("/abs", "x"); }, "Unsafe classifier bundle path"},
      {"double slash", [](ReleaseFiles& r) { r.list("a//b", "x"); }, "Unsafe classifier bundle path"},
      {"trailing slash", [](ReleaseFiles& r) { r.list("config/", "x"); }, "Unsafe classifier bundle path"},
      {"backslash", [](ReleaseFiles& r) { r.list("config\\x", "x"); }, "Unsafe classifier bundle path"},
      {"space", [](ReleaseFiles& r) { r.list("config/a b", "x"); }, "Unsafe classifier bundle path"},
      {"segment of 129", [=](ReleaseFiles& r) { r.list("config/" + segment128 + "a", "x"); },
       "Unsafe classifier bundle path"},
      {"segment of 128", [=](ReleaseFiles& r) { r.list("config/" + segment128, "x"); }, "ok"},
      {"digest not text", [](ReleaseFiles& r) { r.bundle["files"]["config/genre-map.json"] = 123; },
       "Invalid bundle hash"},
      {"digest in upper case",
       [](ReleaseFiles& r) {
         std::string d = r.bundle["files"]["config/genre-map.json"];
         for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         r.bundle["files"]["config/genre-map.json"] = d;
       },
       "ok"},
      {"missing model file", [](ReleaseFiles& r) { r.unlist("models/game_genre/label_map.json"); },
       "Incomplete classifier models"},
      {"missing rule file", [](ReleaseFiles& r) { r.unlist("config/coarse-genre-bridge.json"); },
       "Incomplete classifier rules"},
      {"no game prompts", [](ReleaseFiles& r) { r.unlist("config/games/valorant.md"); },
       "Classifier bundle is missing game highlight prompts"},
      {"a bare .md counts as a game prompt",
       [](ReleaseFiles& r) {
         r.unlist("config/games/valorant.md");
         r.list("config/games/.md", "#");
       },
       "ok"},
      {"no genre prompts", [](ReleaseFiles& r) { r.unlist("config/genres/shooter/highlight-prompt.md"); },
       "Classifier bundle is missing genre highlight prompts"},
      {"a genre prompt name does not serve the tags",
       [](ReleaseFiles& r) {
         r.unlist("config/tags/clutch/highlight-addendum.md");
         r.list("config/tags/x/highlight-prompt.md", "#");
       },
       "Classifier bundle is missing tag highlight prompts"},
  };
  for (const Case& c : cases) {
    ReleaseFiles release("1.0");
    c.change(release);
    const fs::path dir = folder(common::crypto::uuid_v4());
    release.write(dir);
    EXPECT_EQ(verify_message(dir, "1.0"), c.expected) << c.name;
  }
}

TEST_F(ReleaseFolderTest, TheFirstFailingEntryInPathOrderIsReported) {
  ReleaseFiles release("1.0");
  release.write(folder("1.0"));
  // Both files change on disk after listing; the one whose path sorts first is named.
  testing_support::test_release::write(folder("1.0") / "models/game_scene/best.onnx", "changed");
  testing_support::test_release::write(folder("1.0") / "config/genre-map.json", "changed");
  const std::string listed = release.bundle["files"]["config/genre-map.json"];
  EXPECT_EQ(verify_message(folder("1.0"), "1.0"), "game config archive SHA-256 mismatch expected=" + listed +
                                                      " actual=" + common::crypto::sha256_hex("changed"));

  // A short digest is a mismatch, not a form error.
  ReleaseFiles short_digest("1.0");
  short_digest.bundle["files"]["config/genre-map.json"] = listed.substr(0, 63);
  short_digest.write(folder("short"));
  EXPECT_EQ(verify_message(folder("short"), "1.0"), "game config archive SHA-256 mismatch expected=" +
                                                        listed.substr(0, 63) + " actual=" + listed);

  // A required file that is listed but absent fails with the system's text.
  ReleaseFiles missing("1.0");
  missing.write(folder("missing"));
  fs::remove(folder("missing") / "models/game_identity/best.onnx");
  EXPECT_EQ(verify_message(folder("missing"), "1.0"), "No such file or directory");
  EXPECT_EQ(verify_message(folder("nothing-here"), "1.0"), "No such file or directory");
}

TEST_F(ReleaseFolderTest, TheNewestValidCachedFolderIsFound) {
  EXPECT_EQ(latest_valid_cached(data_), std::nullopt);
  ReleaseFiles("0.9").write(folder("0.9"));
  ReleaseFiles("1.0").write(folder("1.0"));
  ReleaseFiles("1.1").write(folder(".install-game-classifier-x"));  // staging: never used
  ReleaseFiles("2.0").write(folder("with space"));
  ReleaseFiles("3.0").write(folder("3.1"));  // names another version
  testing_support::test_release::write(folder("4.0"), "a plain file");
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(folder("0.9"), now - std::chrono::hours(2));
  fs::last_write_time(folder("1.0"), now - std::chrono::hours(1));
  for (const char* newer : {".install-game-classifier-x", "with space", "3.1"}) fs::last_write_time(folder(newer), now);
  EXPECT_EQ(latest_valid_cached(data_), folder("1.0"));
  fs::last_write_time(folder("0.9"), now);
  EXPECT_EQ(latest_valid_cached(data_), folder("0.9"));
}

TEST_F(ReleaseFolderTest, TheFallbackConfigurationIsEmptyAndStable) {
  auto first = bundled_fallback_config(data_);
  ASSERT_TRUE(first) << first.error().message();
  auto second = bundled_fallback_config(data_);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(*first, data_ / "bundled-game-classifier/config");
  for (const char* sub : {"games", "genres", "tags"}) {
    EXPECT_TRUE(fs::is_directory(*first / sub));
    EXPECT_TRUE(fs::is_empty(*first / sub));
  }
}

TEST(ClassifierBundleNames, VersionNamesAndPathsFollowTheSegmentRule) {
  struct Case {
    std::string path;
    bool safe;
  };
  const std::vector<Case> cases = {{"a", true},         {"a/b.c-d_e", true}, {".", false},  {"..", false},
                                   {"a/./b", false},    {"", false},         {"a/", false}, {"é", false},
                                   {std::string(128, 'x'), true},            {std::string(129, 'x'), false}};
  for (const Case& c : cases) EXPECT_EQ(safe_bundle_path(c.path), c.safe) << c.path;
  EXPECT_TRUE(valid_version_name("1.2.3-rc_1"));
  EXPECT_FALSE(valid_version_name("1/2"));
}

}  // namespace
