// The content filter step: the project's render specification with and without the
// profanity filter, its reuse, and the failures that must leave no specification behind.
#include "pipeline/graphs/content_filter.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "pipeline/graphs/clip_production.hpp"
#include "pipeline/graphs/pipelines.hpp"
#include "pipeline/nodes/content_profanity_filter.hpp"
#include "pipeline/nodes/registry.hpp"
#include "testing/graph_fixture.hpp"

namespace fs = std::filesystem;
using namespace pipeline::graphs;

namespace {

// The first caption has word timings, with "bad" at 1300 to 1500 ms, so it can show both masking
// and audio censoring. The second has text only and covers captions without a "words" array.
const char* kBaseSpec = R"({"captions":[{"items":[
  {"text":"what the bad word","startMs":1000,"endMs":2000,
   "words":[{"text":"what","startMs":1000,"endMs":1200},{"text":"the","startMs":1200,"endMs":1300},
            {"text":"bad","startMs":1300,"endMs":1500},{"text":"word","startMs":1500,"endMs":2000}]},
  {"text":"all good","startMs":2000,"endMs":2500}]}],"segments":[{"startMs":0,"endMs":3000}]})";

// Binary mode keeps the bytes exact, which matters for the invalid UTF-8 case and for hashing. The
// temporary stream closes at the end of the statement, so the file is complete before the next
// step reads it.
void write_content_filter_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}
// A missing or malformed file makes parse throw, which fails the calling test.
nlohmann::json read_content_filter_json(const fs::path& path) {
  std::ifstream in(path);
  return nlohmann::json::parse(in);
}
// Builds a list with a single word. dump() throws on invalid UTF-8, so the case with a broken byte
// has to spell out its JSON by hand.
std::string list_text(const std::string& version, const std::string& word) {
  return nlohmann::json{{"version", version}, {"language", "en"}, {"words", {word}}}.dump();
}

// A candidate-review clip-production run whose input and project steps are recorded
// completed, with the project's seven files (the base specification among them) in `work`.
struct FilterFixture {
  // Must be declared before work, which is initialised from it, and before runner, so that the
  // runner is destroyed first and the directory last.
  testing_support::graph_fixture::TempDir dir;
  fs::path work = dir.path;
  // Kept so that run() hashes the same switch value that the graph was started with.
  bool enabled;
  // Optional because the runner only comes into being in the constructor body, once start() has
  // succeeded.
  std::optional<pipeline::graph::GraphRunner> runner;

  // Passing nullopt for base gives a project whose base specification is missing; any other text
  // is written as it stands, valid or not.
  explicit FilterFixture(bool filter_on, std::optional<std::string> base = std::string(kBaseSpec))
      : enabled(filter_on) {
    ClientPipelineParameters p;
    p.preferences = common::json::Value(
        nlohmann::ordered_json{{"analysisMode", "candidates_only"}, {"profanityFilter", filter_on}});
    auto registry = pipeline::nodes::registry();
    auto started = pipeline::graph::GraphRunner::start(work / "clip-production.sqlite3",
                                                       build_clip_production(ClientPipelineKind::CandidateReview, p),
                                                       *registry, "task-1", {});
    EXPECT_TRUE(started) << (started ? "" : started.error().message());
    runner.emplace(std::move(*started));
    write_content_filter_file(work / "clip-production-input.json", "{}");
    // Adopting records the step as completed without executing its node, so the filter is the only
    // node these tests run.
    EXPECT_TRUE(
        store().adopt_completed("clip.production_input.aggregate", "input", {work / "clip-production-input.json"}));
    std::vector<fs::path> outputs = project_artifacts(work);
    for (const auto& f : outputs) write_content_filter_file(f, "{}");
    // The loop above has put "{}" in each project file. The real base text replaces it before
    // adoption, while a missing base is dropped from the adopted outputs.
    if (base)
      write_content_filter_file(work / "video-spec.base.json", *base);
    else
      std::erase(outputs, work / "video-spec.base.json");
    EXPECT_TRUE(store().adopt_completed("project.build.aggregate", "project", outputs));
    // Erasing the path from the list left the "{}" placeholder on disk, so the file itself has to
    // go too before the filter looks for it.
    if (!base) fs::remove(work / "video-spec.base.json");
  }
  const pipeline::graph::RunStore& store() const { return runner->store(); }

  // Recomputes the fingerprint on each call, so a list file changed between two calls is noticed.
  // The progress sink accepts everything and cancellation is never requested.
  std::expected<void, common::Error> run() {
    return execute_content_filter(
        *runner, "content.profanity_filter.aggregate", filter_fingerprint("project", enabled, work), work, work,
        [](const std::string&, double) -> std::expected<void, common::Error> { return {}; }, [] { return false; });
  }
  // Counts the recorded runs of the filter node; a reused step adds no row, so an unchanged count
  // proves that nothing ran.
  int filter_attempts() const {
    return std::stoi(
        testing_support::graph_fixture::query(work / "clip-production.sqlite3",
                             "select count(*) from node_runs where node_id='content.profanity_filter.aggregate'")[0]);
  }
  // Takes the newest row, since a rerun adds another one for the same node.
  nlohmann::json metadata() const {
    return nlohmann::json::parse(testing_support::graph_fixture::query(
        work / "clip-production.sqlite3",
        "select metadata_json from node_runs where node_id='content.profanity_filter."
        "aggregate' order by rowid desc limit 1")[0]);
  }
};

}  // namespace

// No list file exists here, which shows that the switched-off filter does not need one.
TEST(ContentFilterStep, OffCopiesTheBaseSpecification) {
  FilterFixture f(false);
  ASSERT_TRUE(f.run());
  EXPECT_EQ(read_content_filter_json(f.work / "video-spec.json"), nlohmann::json::parse(kBaseSpec));
  EXPECT_EQ(f.metadata(), nlohmann::json::parse(R"({"enabled":false,"matches":0,"listVersion":null,"language":null})"));
  // identical rerun: nothing runs
  ASSERT_TRUE(f.run());
  EXPECT_EQ(f.filter_attempts(), 1);
  // a deleted specification is produced again
  fs::remove(f.work / "video-spec.json");
  ASSERT_TRUE(f.run());
  EXPECT_TRUE(fs::exists(f.work / "video-spec.json"));
  // The fingerprint is the same as before; the missing output alone causes the second attempt.
  EXPECT_EQ(f.filter_attempts(), 2);
}

TEST(ContentFilterStep, OnMasksAndReplacingTheListRerunsOnlyTheFilter) {
  FilterFixture f(true);
  write_content_filter_file(f.work / "profanity-list.json", list_text("v1", "bad"));
  ASSERT_TRUE(f.run());
  nlohmann::json spec = read_content_filter_json(f.work / "video-spec.json");
  // The three letters of "bad" become four X characters, so the mask does not reveal the word's
  // length.
  EXPECT_EQ(spec["captions"][0]["items"][0]["text"], "what the XXXX word");
  // The window is the word's own span widened by 50 ms on each side: 1300 - 50 = 1250 and 1500 +
  // 50 = 1550.
  EXPECT_EQ(spec["audioCensorWindows"], nlohmann::json::parse(R"([{"startMs":1250,"endMs":1550}])"));
  EXPECT_EQ(spec["contentFilter"],
            nlohmann::json::parse(R"({"profanity":true,"listVersion":"v1","language":"en","matchCount":1})"));
  EXPECT_EQ(f.metadata(), nlohmann::json::parse(R"({"enabled":true,"matches":1,"listVersion":"v1","language":"en"})"));
  EXPECT_EQ(spec["segments"], nlohmann::json::parse(kBaseSpec)["segments"]);

  ASSERT_TRUE(f.run());
  EXPECT_EQ(f.filter_attempts(), 1);
  // New list bytes change the fingerprint while the project part stays the same, so the filter has
  // to run a second time.
  write_content_filter_file(f.work / "profanity-list.json", list_text("v2", "good"));
  ASSERT_TRUE(f.run());
  EXPECT_EQ(f.filter_attempts(), 2);
  spec = read_content_filter_json(f.work / "video-spec.json");
  EXPECT_EQ(spec["captions"][0]["items"][1]["text"], "XXXX");
  EXPECT_EQ(spec["contentFilter"]["listVersion"], "v2");
  // The single row is the one the fixture adopted; a rebuild of the project would have added
  // another.
  EXPECT_EQ(testing_support::graph_fixture::query(f.work / "clip-production.sqlite3",
                                 "select count(*) from node_runs where node_id='project.build.aggregate'"),
            std::vector<std::string>{"1"});
}

// Each case gets a fresh fixture, so its database holds just one filter attempt, which must end as
// "failed".
TEST(ContentFilterStep, OnWithoutAUsableListFailsAndLeavesNoSpecification) {
  struct Case {
    const char* name;
    std::optional<std::string> list;  // none: no list file
    const char* error;
  } cases[] = {
      {"missing list", std::nullopt, "failed to open"},
      {"empty list", "", "Invalid profanity list: "},
      {"not UTF-8", "{\"version\":\"1\",\"language\":\"en\",\"words\":[\"\xff\"]}", "not valid UTF-8"},
      {"not English", list_text("1", "x").replace(list_text("1", "x").find("\"en\""), 4, "\"fr\""),
       "Profanity list language must be English"},
  };
  for (const auto& c : cases) {
    FilterFixture f(true);
    // a specification of an earlier run must not survive the failure
    write_content_filter_file(f.work / "video-spec.json", kBaseSpec);
    if (c.list) write_content_filter_file(f.work / "profanity-list.json", *c.list);
    auto r = f.run();
    // Stops the test on an unexpected success, because error() may only be read when the result
    // holds an error.
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << c.name << ": " << r.error();
    EXPECT_FALSE(fs::exists(f.work / "video-spec.json")) << c.name;
    EXPECT_EQ(testing_support::graph_fixture::query(f.work / "clip-production.sqlite3",
                                   "select status from node_runs where node_id='content.profanity_filter.aggregate'"),
              std::vector<std::string>{"failed"})
        << c.name;
  }
}

// The filter is off in these cases, so even a plain copy requires a base that can be read, parses
// and is a JSON object.
TEST(ContentFilterStep, BadBaseSpecifications) {
  struct Case {
    std::optional<std::string> base;  // none: missing
    const char* error;
  } cases[] = {
      {std::nullopt, "Unable to read base video spec "},
      {"{\"captions\": [", "parse error"},
      {"[1, 2]", "is not a JSON object"},
  };
  for (const auto& c : cases) {
    FilterFixture f(false, c.base);
    auto r = f.run();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error();
    // Only the missing file has a system reason to report, so the message must carry it along with
    // the step's own text.
    if (!c.base) {
      EXPECT_NE(r.error().message().find("No such file or directory"), std::string::npos) << r.error();
    }
    EXPECT_FALSE(fs::exists(f.work / "video-spec.json"));
  }
}

// Changes one input at a time: list file, switch, then project. The last check repeats the same
// inputs and expects an equal result, without which a completed step could never be reused.
TEST(ContentFilterStep, FingerprintFollowsTheListAndTheSwitch) {
  testing_support::graph_fixture::TempDir dir;
  using pipeline::graphs::filter_fingerprint;
  const std::string none = filter_fingerprint("p", true, dir.path);
  write_content_filter_file(dir.path / "profanity-list.json", list_text("1", "x"));
  const std::string with_list = filter_fingerprint("p", true, dir.path);
  EXPECT_NE(none, with_list);
  EXPECT_NE(with_list, filter_fingerprint("p", false, dir.path));
  EXPECT_NE(with_list, filter_fingerprint("q", true, dir.path));
  EXPECT_EQ(with_list, filter_fingerprint("p", true, dir.path));
}
