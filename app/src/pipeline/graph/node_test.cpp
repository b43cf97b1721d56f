/*
 * Exercises the graph's node-side building blocks: the progress mapping, the execution context
 * with parameter decoding, the registry's graph checks, and the publishing of JSON artifacts. The
 * publishing tests work in a temporary folder and compare file contents, the names left in the
 * folder and exact error texts. Rename failures and waits are scripted through a file-system
 * subclass handed to the writer, so every failure path can be reached without a busy disk. The
 * expected messages are compared word for word, so a change of wording in the engine has to be
 * made here too.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pipeline/graph/node_parameters.hpp"
#include "testing/graph_fixture.hpp"

using namespace pipeline::graph;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {
struct SampleParameters {
  std::string label;
  int count = 0;
};
}  // namespace

namespace common::json {
// The decoder finds a record's fields through this specialization, so it must stand before the
// first parameters_as<SampleParameters>() below. "label" must be present, while "count" is not
// marked as required. The name given here is the one the wrong-type message prints.
template <>
struct RecordDef<SampleParameters> {
  static const RecordDefinition<SampleParameters>& get() {
    // A function-local static is built on the first call and then shared, so the returned
    // reference stays valid for the rest of the program.
    static const RecordDefinition<SampleParameters> def{
        "SampleParameters",
        {field("label", &SampleParameters::label, Presence::Required), field("count", &SampleParameters::count)},
        false};
    return def;
  }
};
}  // namespace common::json

TEST(NodeServicesProgress, MapsIntoTheNodeRange) {
  std::vector<double> seen;
  NodeServices s;
  s.progress_sink = [&](const std::string&, double v) -> std::expected<void, common::Error> {
    seen.push_back(v);
    return {};
  };
  s.progress_base = 0.2;
  s.progress_span = 0.5;
  // The fraction is clamped before it is scaled: -1 counts as 0 and gives 0.2, 0.5 gives 0.2 + 0.5
  // x 0.5 = 0.45, and 3 counts as 1 and gives 0.7.
  for (double f : {-1.0, 0.0, 0.5, 1.0, 3.0}) ASSERT_TRUE(s.progress("m", f));
  ASSERT_EQ(seen.size(), 5u);
  std::vector<double> want = {0.2, 0.2, 0.45, 0.7, 0.7};
  // Compared with a tolerance because sums such as 0.2 + 0.25 need not be exact in binary floating
  // point.
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(seen[i], want[i], 1e-12) << i;
  // With the span still 0.5, a full fraction would reach 0.9 + 0.5 = 1.4; the second clamp brings
  // it down to exactly 1.0.
  s.progress_base = 0.9;
  // The access record holds a reference to the services, not a copy, so the sink replaced further
  // down is the one its next report reaches.
  NodeServiceAccess access{s};
  ASSERT_TRUE(access.report_progress("m", 1.0));
  EXPECT_EQ(seen.back(), 1.0);
  s.progress_sink = [](const std::string&, double) -> std::expected<void, common::Error> {
    return std::unexpected(common::Error::failed("sink closed"));
  };
  // An error from the sink comes back to the reporting node with its message unchanged.
  EXPECT_EQ(access.report_progress("m", 0.1).error().message(), "sink closed");
}

TEST(NodeExecutionContext, FreshIdsOwnParametersAndDecoding) {
  NodeBinding b = testing_support::graph_fixture::source_definition().bind_as("scan", {});
  b.parameters = common::json::Value(ordered_json{{"label", "x"}, {"count", 3}});
  // Both contexts get identical arguments, so a difference between their execution ids can only
  // come from make itself.
  auto c1 = NodeExecutionContext::make("run", "job", b, "", 1, "/w", {}, "fp");
  auto c2 = NodeExecutionContext::make("run", "job", b, "", 1, "/w", {}, "fp");
  EXPECT_NE(c1.execution_id, c2.execution_id);
  for (const auto& id : {c1.execution_id, c2.execution_id}) {
    // The textual UUID layout: 36 characters, hyphens at offsets 8, 13, 18 and 23, and the version
    // digit 4, for a random UUID, at offset 14.
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[8], '-');
    EXPECT_EQ(id[13], '-');
    EXPECT_EQ(id[18], '-');
    EXPECT_EQ(id[23], '-');
    EXPECT_EQ(id[14], '4');
  }
  // Each context owns its parameters: editing those of c1 must leave the binding, from which
  // further contexts are made, as it was.
  c1.parameters.get()["label"] = "changed";
  EXPECT_EQ(b.parameters.get()["label"], "x");

  auto decoded = c2.parameters_as<SampleParameters>();
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->count, 3);
  // A bare string where the record expects an object. The error has to name the node id, the node
  // type and the decoder's own reason.
  c2.parameters = common::json::Value(ordered_json("text"));
  auto wrong = c2.parameters_as<SampleParameters>();
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(),
            "Invalid parameters for pipeline node scan (test.source): invalid type: string \"text\", expected struct "
            "SampleParameters");

  NodeResult r{{"/a"}, "nothing to do", empty_json_object()};
  // with_metadata works on a copy, so the outputs and the skip reason carry over and only the
  // metadata differs.
  auto with = r.with_metadata(common::json::Value(ordered_json{{"k", 1}}));
  EXPECT_EQ(with.outputs, r.outputs);
  EXPECT_EQ(with.skip_reason, r.skip_reason);
  EXPECT_EQ(with.metadata.get()["k"], 1);
}

TEST(NodeRegistry, ChecksGraphsAgainstRegisteredKinds) {
  NodeRegistry reg = testing_support::graph_fixture::registry();
  // The fixture registry already holds test.source, so adding the same definition again must be
  // refused.
  EXPECT_EQ(reg.add(testing_support::graph_fixture::source_definition()).error().message(),
            "Duplicate client node registration: test.source");
  GraphSpec g = testing_support::graph_fixture::three_node_graph();
  EXPECT_EQ(reg.validate(GraphSpec{"g", "1", {}}), std::nullopt);
  EXPECT_EQ(reg.validate(g), std::nullopt);

  // Two faults at once: node a has the wrong version and node b an unknown type. Only the first in
  // node order is reported, so b's fault shows up once a's version is put back.
  GraphSpec mixed = g;
  mixed.nodes[0].version = "2";
  mixed.nodes[1].node_type = "test.unknown";
  EXPECT_EQ(reg.validate(mixed), "Pipeline node a uses version 2, but test.source is registered at version 1");
  mixed.nodes[0].version = "1";
  EXPECT_EQ(reg.validate(mixed), "Pipeline test_graph_v1 references unregistered node type test.unknown");
  GraphSpec resource = g;
  resource.nodes[2].resource = NodeResource::Network;
  EXPECT_EQ(reg.validate(resource), "Pipeline node c changes the registered resource class for test.sink");
  // Progress weight and input ports may differ from the registered definition; validation does not
  // compare them.
  GraphSpec weight = g;
  weight.nodes[0].progress_weight = 7;
  weight.nodes[0].input_ports = {};
  EXPECT_EQ(reg.validate(weight), std::nullopt);
}

// ---- JSON artifact publication ----------------------------------------------------------------

namespace {
// The names in a folder, sorted because directory iteration has no specified order and the tests
// compare whole lists.
std::vector<std::string> siblings(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The rename and the wait a test scripts; unset, the real ones.
class ScriptedFiles final : public ArtifactFileSystem {
 public:
  std::function<int(const fs::path&, const fs::path&)> rename_fn;
  std::function<void(std::chrono::milliseconds)> sleep_fn;

  int rename(const fs::path& from, const fs::path& to) override {
    return rename_fn ? rename_fn(from, to) : ArtifactFileSystem::real().rename(from, to);
  }
  void sleep(std::chrono::milliseconds duration) override {
    if (sleep_fn)
      sleep_fn(duration);
    else
      ArtifactFileSystem::real().sleep(duration);
  }
};
}  // namespace

TEST(WriteJsonArtifact, MatchesTheGoldenFileAndLeavesNoSiblings) {
  testing_support::graph_fixture::TempDir tmp;
  const std::string golden = testing_support::graph_fixture::read_file(fs::path(KESTROVA_TEST_SOURCE_DIR) /
                                                      "app/src/pipeline/graph/testdata/artifact-golden.json");
  // Stops here if the golden file reads as empty, before a comparison with it could say anything
  // useful.
  ASSERT_FALSE(golden.empty());
  ordered_json value = ordered_json::parse(
      R"({"b":[1,2],"a":{},"c":{"z":[],"y":0.5,"x":42.0,"w":"caf\u00e9"},"d":null,"e":[{"k":true}]})");
  // Neither "new" nor "folder" exists yet, so this publish also has to create the parent folders.
  fs::path dest = tmp.path / "new" / "folder" / "highlight-script.json";
  ASSERT_TRUE(write_json_artifact(dest, value));
  EXPECT_EQ(testing_support::graph_fixture::read_file(dest), golden);
  // Replacing an existing document leaves only the destination.
  ASSERT_TRUE(write_json_artifact(dest, ordered_json{{"v", 2}}));
  EXPECT_EQ(testing_support::graph_fixture::read_file(dest), "{\n  \"v\": 2\n}");
  EXPECT_EQ(siblings(dest.parent_path()), std::vector<std::string>{"highlight-script.json"});
}

// A writer killed between writing its temporary and publishing it (or between setting the old
// version aside and publishing) leaves those files; the next publish of that destination removes
// them, and nothing else of the folder.
TEST(WriteJsonArtifact, TheNextPublishRemovesWhatAKilledWriterLeft) {
  testing_support::graph_fixture::TempDir tmp;
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    // The second destination, "data", has no extension. Its temporary is named
    // data.json.<uuid>.tmp, but its backup data.artifact.<uuid>.bak, so data.json.<uuid>.bak is
    // not one of its files and must survive.
    std::string destination;
    std::vector<std::string> leftovers, kept;
  } cases[] = {
      {"candidates-30-per-hour.json",
       {"candidates-30-per-hour.json." + uuid + ".tmp", "candidates-30-per-hour.json." + uuid + ".bak"},
       {"candidates-60-per-hour.json." + uuid + ".tmp", "candidates-30-per-hour.json.tmp", "notes.txt"}},
      {"data", {"data.json." + uuid + ".tmp", "data.artifact." + uuid + ".bak"}, {"data.json." + uuid + ".bak"}},
  };
  for (const Case& c : cases) {
    fs::remove_all(tmp.path);
    fs::create_directories(tmp.path);
    for (const auto& name : c.leftovers) testing_support::graph_fixture::write_file(tmp.path / name, "left");
    for (const auto& name : c.kept) testing_support::graph_fixture::write_file(tmp.path / name, "kept");
    ASSERT_TRUE(write_json_artifact(tmp.path / c.destination, ordered_json{{"v", 1}})) << c.destination;
    std::vector<std::string> expected = c.kept;
    // What should remain is the kept files plus the new document, sorted in the same way as
    // siblings() sorts.
    expected.push_back(c.destination);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(siblings(tmp.path), expected) << c.destination;
  }
}

TEST(WriteJsonArtifact, RetriedRenamesAndFailureTexts) {
  ScriptedFiles files;
  testing_support::graph_fixture::TempDir tmp;
  std::vector<long> waits;
  // Records the waits instead of sleeping. It stays installed for the whole test, so the cases
  // below that use up their retries run without delay.
  files.sleep_fn = [&](std::chrono::milliseconds d) { waits.push_back(static_cast<long>(d.count())); };

  // A rename that fails four times succeeds on the fifth attempt.
  int calls = 0;
  files.rename_fn = [&](const fs::path& from, const fs::path& to) {
    // Calls 1 to 4 report EBUSY and the fifth really renames. The destination is new, so there is
    // no old version to set aside and all five calls belong to the same rename.
    if (++calls < 5) return EBUSY;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  };
  fs::path fresh = tmp.path / "data";
  ASSERT_TRUE(write_json_artifact(fresh, ordered_json{{"a", 1}}, files));
  EXPECT_EQ(waits, (std::vector<long>{25, 50, 100, 200}));

  // The temporary and backup names of a destination without extension.
  std::vector<std::pair<std::string, std::string>> renames;
  files.rename_fn = [&](const fs::path& from, const fs::path& to) {
    renames.emplace_back(from.filename().string(), to.filename().string());
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  };
  ASSERT_TRUE(write_json_artifact(fresh, ordered_json{{"a", 2}}, files));
  // Replacing takes two renames in this order: the old document to its backup name, then the
  // temporary to the destination.
  ASSERT_EQ(renames.size(), 2u);
  EXPECT_TRUE(renames[0].second.starts_with("data.artifact.") && renames[0].second.ends_with(".bak"));
  // The backup name is the prefix, a 36-character UUID and the 4 characters of ".bak".
  EXPECT_EQ(renames[0].second.size(), std::string("data.artifact.").size() + 36 + 4);
  EXPECT_TRUE(renames[1].first.starts_with("data.json.") && renames[1].first.ends_with(".tmp"));

  const std::string busy = std::generic_category().message(EBUSY) + " (os error " + std::to_string(EBUSY) + ")";
  const std::string perm = std::generic_category().message(EACCES) + " (os error " + std::to_string(EACCES) + ")";
  fs::path dest = tmp.path / "doc.json";
  const std::string old_text = "{\"old\": true}";
  struct Case {
    const char* name;
    bool existing;
    std::function<int(const fs::path&, const fs::path&)> rename;
    // The backup name holds a fresh UUID, so the expected text can only be built after the run,
    // from the name the scripted rename saw.
    std::function<std::string(const std::string& backup)> expected;
    std::string left_at_destination;
  };
  auto real = [](const fs::path& f, const fs::path& t) { return ::rename(f.c_str(), t.c_str()) == 0 ? 0 : errno; };
  std::string backup_seen;
  std::vector<Case> cases = {
      {"cannot stage", true, [&](const fs::path& f, const fs::path& t) { return f == dest ? EBUSY : real(f, t); },
       [&](const std::string&) {
         return "Cannot stage existing artifact " + dest.string() + " for replacement: " + busy;
       },
       old_text},
      {"nothing to restore", false,
       [&](const fs::path& f, const fs::path& t) { return t == dest ? EBUSY : real(f, t); },
       [&](const std::string&) {
         return "Cannot publish artifact " + dest.string() + " after retrying file access: " + busy;
       },
       ""},
      {"restored", true,
       [&](const fs::path& f, const fs::path& t) {
         if (f == dest) backup_seen = t.string();
         // Only the temporary is refused at the destination; the backup, which ends in .bak, may
         // move back, and so the old text returns.
         return t == dest && f.extension() == ".tmp" ? EBUSY : real(f, t);
       },
       [&](const std::string&) {
         return "Cannot publish artifact " + dest.string() +
                " after retrying file access; previous artifact was restored: " + busy;
       },
       old_text},
      {"restore failed", true,
       [&](const fs::path& f, const fs::path& t) {
         if (f == dest) {
           backup_seen = t.string();
           return real(f, t);
         }
         // Publishing and restoring fail with different codes, so the message shows which error
         // belongs to which step.
         if (t == dest) return f.extension() == ".tmp" ? EBUSY : EACCES;
         return real(f, t);
       },
       [&](const std::string& backup) {
         return "Cannot publish artifact " + dest.string() + "; previous artifact remains recoverable at " + backup +
                ": publish error: " + busy + "; restore error: " + perm;
       },
       ""},
      {"another file appeared", true,
       [&](const fs::path& f, const fs::path& t) {
         if (f == dest) {
           backup_seen = t.string();
           return real(f, t);
         }
         if (t == dest) {
           // Puts a foreign file at the destination while it is vacant. The old version must then
           // stay in its backup and not overwrite that file.
           testing_support::graph_fixture::write_file(dest, "intruder");
           return EBUSY;
         }
         return real(f, t);
       },
       [&](const std::string& backup) {
         return "Cannot publish artifact " + dest.string() +
                "; another file appeared at the destination and the previous artifact remains recoverable at " +
                backup + ": " + busy;
       },
       "intruder"},
  };
  for (auto& c : cases) {
    fs::remove_all(tmp.path);
    fs::create_directories(tmp.path);
    // Cleared for each case, since a name left from an earlier one would make the backup check
    // below look for a file that is gone.
    backup_seen.clear();
    if (c.existing) testing_support::graph_fixture::write_file(dest, old_text);
    files.rename_fn = c.rename;
    auto r = write_json_artifact(dest, ordered_json{{"new", true}}, files);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.expected(backup_seen)) << c.name;
    EXPECT_EQ(fs::exists(dest) ? testing_support::graph_fixture::read_file(dest) : "", c.left_at_destination) << c.name;
    // Whichever step failed, the temporary must not be left behind.
    for (const auto& name : siblings(tmp.path)) EXPECT_FALSE(name.ends_with(".tmp")) << c.name << ": " << name;
    // Applies where the old version was set aside and not put back: its backup must then still
    // hold the original text. A restored backup no longer exists under that name.
    if (!backup_seen.empty() && c.left_at_destination != old_text) {
      EXPECT_EQ(testing_support::graph_fixture::read_file(backup_seen), old_text) << c.name;
    }
  }
}
