// The clean-ups on a work folder that holds every name any of them knows, the reanalysis
// marker, the preferred clip duration and the tolerant reader.
#include <gtest/gtest.h>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "pipeline/documents/artifacts.hpp"

namespace fs = std::filesystem;
namespace pipeline::documents {

namespace {

// Gives each test its own empty folder under the system's temporary directory and removes it
// afterwards. Tests that need a populated folder call fill() themselves, and names() shows what is
// left.
class ArtifactCleanup : public ::testing::Test {
 protected:
  fs::path dir;
  void SetUp() override {
    // Process id and test name together keep parallel runs and different tests out of each other's
    // folders.
    dir = fs::temp_directory_path() / ("kestrova-artifacts-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that died before TearDown may have left a folder under the same process id, so old
    // contents go first.
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before anything looks at it.
  static void touch(const fs::path& p) { std::ofstream(p) << "x"; }
  // Every file and folder name that any clean-up knows, plus the ones none may touch.
  void fill() {
    // Filling from the generated table alone is enough because it contains every name in the other
    // three tables; that has to stay true for this folder to exercise them.
    for (const auto& n : generated_artifact_names().files) touch(dir / n);
    for (const auto& n : generated_artifact_names().folders) {
      // The nested folder with a file inside means a folder name disappears only if the removal is
      // recursive.
      fs::create_directories(dir / n / "inner");
      touch(dir / n / "inner" / "f.jpg");
    }
    touch(dir / "node-pipeline.sqlite3");
    touch(dir / kReanalyzeMarker);
    touch(dir / "unlisted.json");
  }
  // Lists the top level only. A set is used because directory_iterator promises no order, and it
  // lets whole folders be compared with one equality.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  }
};

// Runs each clean-up on a freshly filled folder and compares what remains with the starting names
// minus its table. That ties deletion to the tables, while the fixed counts notice a table that
// grows or shrinks.
TEST_F(ArtifactCleanup, EachOperationDeletesItsListedNamesAndKeepsTheRest) {
  struct Case {
    const char* what;
    std::expected<void, common::Error> (*clean)(const fs::path&);
    const ArtifactNames& names;
    size_t files, folders;
  };
  // The sampling count is 3 audio names plus 26 sliced plus 2 stage documents, 31; the downstream
  // count is 37 sliced plus the speaker profile, 38. A name added to the generated table changes
  // its 53 but neither of those.
  const Case cases[] = {
      {"generated", clean_generated_artifacts, generated_artifact_names(), 53, 18},
      {"sampling", clean_sampling_dependent_artifacts, sampling_dependent_artifact_names(), 31, 9},
      {"downstream", clean_downstream_analysis_artifacts, downstream_analysis_artifact_names(), 38, 15},
      {"completed", cleanup_completed_intermediate_artifacts, completed_intermediate_artifact_names(), 41, 17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.names.files.size(), c.files);
    EXPECT_EQ(c.names.folders.size(), c.folders);
    fs::remove_all(dir);
    fs::create_directories(dir);
    fill();
    // Taken after fill() and before the clean-up, so the three names outside the tables stay in
    // the expectation.
    std::set<std::string> expected = names();
    for (auto n : c.names.files) expected.erase(std::string(n));
    for (auto n : c.names.folders) expected.erase(std::string(n));
    ASSERT_TRUE(c.clean(dir).has_value());
    EXPECT_EQ(names(), expected);
    EXPECT_TRUE(fs::exists(dir / "node-pipeline.sqlite3"));
    EXPECT_TRUE(fs::exists(dir / kReanalyzeMarker));
    EXPECT_TRUE(fs::exists(dir / "unlisted.json"));
  }
}

// The survivors are written out by hand instead of computed from the table, so moving a name in or
// out of it fails here. Of 53 generated files 41 go and 12 stay, joined by the clips folder and
// the three extra files from fill(), 16 names in all.
TEST_F(ArtifactCleanup, CompletedProjectKeepsTheFinishedDocumentsOnly) {
  fill();
  ASSERT_TRUE(cleanup_completed_intermediate_artifacts(dir).has_value());
  const std::set<std::string> survivors = {"manifest.json",
                                           "highlight-script.json",
                                           "editing-script.json",
                                           "video-spec.json",
                                           "sessions.json",
                                           "highlight-candidates.json",
                                           "event-timeline.json",
                                           "single-clip-understanding.json",
                                           "single-clip-speaker-matching.json",
                                           "clip-production.sqlite3",
                                           "clip-production.sqlite3-shm",
                                           "clip-production.sqlite3-wal",
                                           "clips",
                                           "node-pipeline.sqlite3",
                                           kReanalyzeMarker,
                                           "unlisted.json"};
  EXPECT_EQ(names(), survivors);
}

// preprocess.json is at position 43 of the generated table, beyond the 26 sliced names, and the
// frames folder is not in the sampling list.
TEST_F(ArtifactCleanup, SamplingCleanupDeletesTheAudioButKeepsFrames) {
  fill();
  ASSERT_TRUE(clean_sampling_dependent_artifacts(dir).has_value());
  for (const char* gone : {"analysis-audio.wav", "analysis-audio.wav.resume", "audio-availability.json"})
    EXPECT_FALSE(fs::exists(dir / gone)) << gone;
  EXPECT_TRUE(fs::exists(dir / "preprocess.json"));
  EXPECT_TRUE(fs::is_directory(dir / "analysis-frames"));
}

// Both names are in the sampling and the downstream tables, so each of those clean-ups meets them
// and has to skip them because of their kind alone.
TEST_F(ArtifactCleanup, KindMismatchesAreLeftAloneExceptByTheGeneratedCleanup) {
  fs::create_directories(dir / "manifest.json");  // a folder at a file name
  touch(dir / "event-timeline");                  // a file at a folder name
  for (auto clean : {clean_sampling_dependent_artifacts, clean_downstream_analysis_artifacts})
    ASSERT_TRUE(clean(dir).has_value());
  EXPECT_TRUE(fs::is_directory(dir / "manifest.json"));
  EXPECT_TRUE(fs::is_regular_file(dir / "event-timeline"));
  // manifest.json is an empty folder here, which a plain remove can delete, and remove_all accepts
  // the file at event-timeline, so nothing remains.
  ASSERT_TRUE(clean_generated_artifacts(dir).has_value());
  EXPECT_TRUE(names().empty());
  // Nothing to delete is no error.
  for (auto clean : {clean_generated_artifacts, clean_sampling_dependent_artifacts, clean_downstream_analysis_artifacts,
                     cleanup_completed_intermediate_artifacts})
    EXPECT_TRUE(clean(dir).has_value());
}

// highlight-script.json is second in the generated table, between manifest.json and
// editing-script.json, so its neighbours show exactly where the run stopped. The frames folder
// also stays, since folders come after all files.
TEST_F(ArtifactCleanup, FirstFailingRemovalEndsTheOperation) {
  fill();
  // A file-list name that is a folder with contents cannot be removed as a file.
  fs::remove(dir / "highlight-script.json");
  fs::create_directories(dir / "highlight-script.json" / "inside");
  auto r = clean_generated_artifacts(dir);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().message().empty());
  EXPECT_FALSE(fs::exists(dir / "manifest.json"));       // before the failure: removed
  EXPECT_TRUE(fs::exists(dir / "editing-script.json"));  // after it: left as it was
  EXPECT_TRUE(fs::is_directory(dir / "analysis-frames"));
}

TEST_F(ArtifactCleanup, ReanalysisMarkerHoldsExactlyPending) {
  // Starts from a longer text, so a write that failed to truncate would leave a tail behind
  // "pending" and break the exact comparison.
  std::ofstream(dir / kReanalyzeMarker) << "something much longer";
  ASSERT_TRUE(request_reanalysis(dir).has_value());
  std::ifstream in(dir / kReanalyzeMarker, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(), "pending");
  EXPECT_TRUE(reanalysis_requested(dir));
  // Opening a file for writing does not create its parent folder, so the request reports an error.
  EXPECT_FALSE(request_reanalysis(dir / "missing").has_value());
}

TEST(PreferredClipDuration, ReadsSecondsAndMinutesOnly) {
  struct Case {
    const char* text;
    std::optional<double> seconds;
  };
  // The rejected rows reach different checks: "30seconds" has no underscore, "30_" has an empty
  // unit, "inf" and "0x10" fall to the character filter, and " 5 _seconds" keeps a space after the
  // 5 once trimmed, where strtod stops short of the end.
  const Case cases[] = {
      {"30_seconds", 30.0}, {"  1.5_minutes ", 90.0},
      {"45_SEC", 45.0},     {"2_min", 120.0},
      {"30seconds", {}},    {"30_", {}},
      {"0_seconds", {}},    {"-5_seconds", {}},
      {"inf_seconds", {}},  {"nan_seconds", {}},
      {"30_hours", {}},     {"1_000_seconds", {}},
      {"0x10_seconds", {}}, {"_seconds", {}},
      {" 5 _seconds", {}},  {"", {}},
  };
  // Comparing optionals checks presence and value together. Exact equality works because 30, 45,
  // 90 and 120 are all represented exactly as doubles.
  for (const Case& c : cases) EXPECT_EQ(preferred_clip_duration_sec(c.text), c.seconds) << c.text;
}

TEST_F(ArtifactCleanup, TolerantReaderGivesNothingForBadFiles) {
  touch(dir / "empty.json");
  // Reopening with trunc cuts the file from one byte to none, so the reader meets a file that
  // exists but is empty.
  std::ofstream(dir / "empty.json", std::ios::trunc).close();
  std::ofstream(dir / "cut.json") << "{\"a\": [1, 2";
  std::ofstream(dir / "good.json") << "{\"a\": 1}";
  // The brackets balance, so this is well-formed JSON and is refused for its 20000 levels of
  // nesting, not for its syntax.
  std::ofstream(dir / "deep.json") << "{\"a\":" + std::string(20000, '[') + std::string(20000, ']') + "}";
  EXPECT_FALSE(read_json(dir / "deep.json"));
  EXPECT_FALSE(read_json(dir / "empty.json"));
  EXPECT_FALSE(read_json(dir / "cut.json"));
  EXPECT_FALSE(read_json(dir / "missing.json"));
  EXPECT_FALSE(read_json(dir));
  // Asserted rather than expected, because the next line dereferences the optional.
  ASSERT_TRUE(read_json(dir / "good.json"));
  EXPECT_EQ((*read_json(dir / "good.json"))["a"], 1);
}

}  // namespace

}  // namespace pipeline::documents
