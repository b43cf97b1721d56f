#include "local_ai/resources/resource_records.hpp"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "local_ai/resources/resource_manager.hpp"
#include "testing/graph_fixture.hpp"
#include "testing/resource_fixture.hpp"

namespace fs = std::filesystem;
using namespace local_ai::resources;
using testing_support::graph_fixture::read_file;
using testing_support::graph_fixture::write_file;

namespace {

const std::string kDigest(64, 'a');

ResourceManifest one_file(std::string id, std::string version = "1", std::string digest = kDigest, uint64_t size = 4) {
  return ResourceManifest::create(
      std::move(id), std::move(version),
      {ResourceArtifact::downloadable("f.bin", "https://h/f.bin", std::move(digest), size)});
}

std::string record_text(const std::string& installation_tail, const std::string& artifact_tail = "") {
  return R"({"manifest": {"id": "r", "version": "1", "artifacts": [{"name": "f.bin", "url": "https://h/f.bin", "sha256": ")" +
         kDigest + R"(", "sizeBytes": 4)" + artifact_tail + R"(}]}, "installedPaths": ["/x/f.bin"])" +
         installation_tail + "}";
}

}  // namespace

TEST(ResourceManifestValidation, IdsVersionsNamesAndDownloadMetadata) {
  struct Case {
    ResourceManifest manifest;
    std::string error;  // empty: valid
  };
  auto with_artifacts = [](std::vector<ResourceArtifact> artifacts) {
    return ResourceManifest::create("r", "1", std::move(artifacts));
  };
  auto artifact = [](std::string name, std::string url, std::string digest, uint64_t size) {
    return ResourceArtifact::downloadable(std::move(name), std::move(url), std::move(digest), size);
  };
  const std::vector<Case> cases = {
      {one_file(std::string(160, 'a')), ""},
      {one_file("."), "Invalid resource id: ."},
      {one_file(".."), "Invalid resource id: .."},
      {one_file(""), "Invalid resource id: "},
      {one_file(std::string(161, 'a')), "Invalid resource id: " + std::string(161, 'a')},
      {one_file("a b"), "Invalid resource id: a b"},
      {one_file("a/b"), "Invalid resource id: a/b"},
      {one_file("r", "v 2"), "Invalid resource version: v 2"},
      {one_file("r", "1", std::string(64, 'F')), ""},
      {one_file("r", "1", std::string(63, 'a')), "Resource r artifact f.bin has invalid download metadata"},
      {one_file("r", "1", std::string(65, 'a')), "Resource r artifact f.bin has invalid download metadata"},
      {one_file("r", "1", std::string(63, 'a') + "g"), "Resource r artifact f.bin has invalid download metadata"},
      {one_file("r", "1", kDigest, 0), "Resource r artifact f.bin has invalid download metadata"},
      {with_artifacts({}), "Resource r has no artifacts"},
      {with_artifacts({artifact("f", " \t", kDigest, 1)}), "Resource r artifact f has invalid download metadata"},
      {with_artifacts({artifact("..", "https://h", kDigest, 1)}), "Invalid artifact name: .."},
      {with_artifacts({artifact("f", "https://h/1", kDigest, 1), artifact("f", "https://h/2", kDigest, 1)}),
       "Resource r contains duplicate artifact f"},
  };
  for (const auto& c : cases) {
    auto result = c.manifest.validate();
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.manifest.id << ": " << result.error();
    } else {
      ASSERT_FALSE(result) << c.error;
      EXPECT_EQ(result.error().message(), c.error);
      EXPECT_TRUE(result.error().is_invalid_input());
    }
  }
}

TEST(ResourceCatalogRegistry, RegistrationSelectionAndTheSharedCatalog) {
  testing_support::ResourceFixture f;
  auto manifest = one_file("pkg");
  ASSERT_TRUE(f.manager.register_current(manifest));

  // The same version again with another address: accepted, the later address wins, and every
  // handle of the same data directory sees it.
  auto moved = manifest;
  moved.artifacts[0].url = "https://other/f.bin";
  moved.artifacts[0].sha256 = std::string(64, 'A');  // digests compare ignoring case
  ASSERT_TRUE(f.manager.register_current(moved));
  auto other_handle = ResourceManager::create(f.store, f.tmp.path);
  auto selected = other_handle.resource("pkg");
  ASSERT_TRUE(selected);
  EXPECT_EQ(selected->artifacts[0].url, "https://other/f.bin");

  // Another size for the same version conflicts.
  auto bigger = manifest;
  bigger.artifacts[0].size_bytes = 5;
  auto conflict = f.manager.register_current(bigger);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().message(), "Resource pkg version 1 was registered with conflicting metadata");

  auto missing = f.manager.resource("whisper-small", std::string("not-a-version"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Resource whisper-small has no matching release");
  auto unknown = f.manager.resource("nothing");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "Resource catalog must declare the current version for nothing");

  // Built-in releases: install paths under the data directory.
  auto whisper = f.manager.resource("whisper-small");
  ASSERT_TRUE(whisper);
  EXPECT_EQ(whisper->artifacts.at(0).install_path, f.tmp.path / "models" / "whisper" / "ggml-small.bin");
  auto diarization = f.manager.resource("speaker-diarization");
  ASSERT_TRUE(diarization);
  EXPECT_EQ(diarization->version, "9403a69-c5915837");
  EXPECT_TRUE(diarization->artifacts[1].url.ends_with(
      "/speaker-diarization/c59158379255/3dspeaker_speech_eres2net_sv_en_voxceleb_16k.onnx"));
  EXPECT_EQ(diarization->artifacts.size(), 2u);
}

TEST(ResourceCatalogRegistry, ModelBaseAddressFromTheEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    std::string expected_prefix;
  };
  const std::vector<Case> cases = {
      {"  http://127.0.0.1:9/models///  ", "http://127.0.0.1:9/models/whisper/"},
      {"   ", "https://media.kestrova.app/local-ai-model/whisper/"},
      {nullptr, "https://media.kestrova.app/local-ai-model/whisper/"},
  };
  for (const auto& c : cases) {
    // The address the store was given is the one of the first handle of a data directory.
    testing_support::ResourceFixture f;
    local_ai::resources::ResourceStore store(f.rt, local_ai::resources::model_base_url(c.value));
    auto manager = local_ai::resources::ResourceManager::create(store, f.tmp.path);
    auto whisper = manager.resource("whisper-small");
    ASSERT_TRUE(whisper);
    EXPECT_TRUE(whisper->artifacts[0].url.starts_with(c.expected_prefix)) << whisper->artifacts[0].url;
  }
}

TEST(ResourceInstallationReading, KeysDefaultsAndTypes) {
  struct Case {
    std::string name;
    std::string text;
    std::string error_start;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"no metadata, no path states", record_text(R"(, "installedAtMs": 5)"), ""},
      {"no installedAtMs", record_text(""), "missing field `installedAtMs`"},
      {"installPath null", record_text(R"(, "installedAtMs": 5)", R"(, "installPath": null)"), ""},
      {"negative size",
       R"({"manifest": {"id": "r", "version": "1", "artifacts": [{"name": "f", "url": "u", "sha256": "s", "sizeBytes": -1}]}, "installedPaths": [], "installedAtMs": 1})",
       "invalid value: integer `-1`"},
      {"fractional size",
       R"({"manifest": {"id": "r", "version": "1", "artifacts": [{"name": "f", "url": "u", "sha256": "s", "sizeBytes": 1.5}]}, "installedPaths": [], "installedAtMs": 1})",
       "invalid type: floating point `1.5`"},
      {"modifiedNs beyond 64 bits",
       record_text(
           R"(, "installedAtMs": 5, "pathStates": [{"path": "/x/f.bin", "isDirectory": false, "sizeBytes": 4, "modifiedNs": 36893488147419103232}])"),
       ""},
      {"extra key", record_text(R"(, "installedAtMs": 5, "later": {"a": [1]})"), ""},
      {"duplicate key", record_text(R"(, "installedAtMs": 5, "installedAtMs": 6)"), "duplicate field `installedAtMs`"},
      {"truncated", record_text(R"(, "installedAtMs": 5)").substr(0, 60), "EOF"},
      {"foreign", R"({"version": 1, "items": []})", "missing field `manifest`"},
  };
  for (const auto& c : cases) {
    auto record = parse_installation(c.text);
    if (c.error_start.empty()) {
      EXPECT_TRUE(record) << c.name << ": " << record.error();
    } else {
      ASSERT_FALSE(record) << c.name;
      EXPECT_NE(record.error().message().find(c.error_start), std::string::npos) << c.name << ": " << record.error();
      EXPECT_NE(record.error().message().find(" at line "), std::string::npos) << c.name << ": " << record.error();
    }
  }
  auto defaults = parse_installation(record_text(R"(, "installedAtMs": 5)", R"(, "installPath": null)"));
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->metadata, "null");
  EXPECT_TRUE(defaults->path_states.empty());
  EXPECT_FALSE(defaults->manifest.artifacts[0].install_path);
  auto big = parse_installation(record_text(
      R"(, "installedAtMs": 5, "pathStates": [{"path": "/x/f.bin", "isDirectory": false, "sizeBytes": 4, "modifiedNs": 36893488147419103232}])"));
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->path_states[0].modified_ns == static_cast<u128>(2) << 64);
}

TEST(ResourceInstallationReading, WrittenRecordReadsBackWithItsKeysInOrder) {
  ResourceInstallation record;
  record.manifest = one_file("r");
  record.manifest.artifacts[0].install_path = "/x/f.bin";
  record.installed_paths = {"/x/f.bin"};
  record.installed_at_ms = 1700000000123;
  record.metadata = R"({"installDir":"a"})";
  record.path_states = {{"/x/f.bin", false, 4, 1700000000123456789}};
  const std::string text = installation_text(record);
  EXPECT_LT(text.find("\"manifest\""), text.find("\"installedPaths\""));
  EXPECT_LT(text.find("\"installedAtMs\""), text.find("\"metadata\""));
  EXPECT_LT(text.find("\"metadata\""), text.find("\"pathStates\""));
  EXPECT_NE(text.find("\n  \"installedPaths\""), std::string::npos);  // two-space indentation
  auto back = parse_installation(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, record);

  // Without an install path the key is left out.
  record.manifest.artifacts[0].install_path.reset();
  EXPECT_EQ(installation_text(record).find("installPath"), std::string::npos);
}

TEST(ResourceRecordRecovery, CrashLeftoversOfTheRecordWrite) {
  testing_support::graph_fixture::TempDir tmp;
  const fs::path live = tmp.path / "installed.json";
  const fs::path temporary = tmp.path / ".installed.json.tmp";
  const fs::path previous = tmp.path / ".installed.json.previous";

  // After the live file moved aside: the previous record comes back, the temporary goes.
  write_file(previous, "old");
  write_file(temporary, "half");
  ASSERT_TRUE(recover_manager_metadata(tmp.path));
  EXPECT_EQ(read_file(live), "old");
  EXPECT_FALSE(fs::exists(previous));
  EXPECT_FALSE(fs::exists(temporary));

  // A live record with a temporary beside it: the record stays, the temporary goes.
  write_file(temporary, "half");
  ASSERT_TRUE(recover_manager_metadata(tmp.path));
  EXPECT_EQ(read_file(live), "old");
  EXPECT_FALSE(fs::exists(temporary));

  // Only an unfinished temporary: never promoted.
  fs::remove(live);
  write_file(temporary, "half");
  ASSERT_TRUE(recover_manager_metadata(tmp.path));
  EXPECT_FALSE(fs::exists(live));
  EXPECT_FALSE(fs::exists(temporary));

  // The write itself leaves no sibling behind.
  ASSERT_TRUE(atomic_write(live, "new"));
  EXPECT_EQ(read_file(live), "new");
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path), fs::directory_iterator()), 1);
}

TEST(ResourceRecordRecovery, NewestLegacyPreviousBecomesTheRecord) {
  testing_support::graph_fixture::TempDir tmp;
  const std::vector<std::string> names = {".metadata-a.previous", ".metadata-b.previous", ".metadata-c.previous"};
  for (size_t i = 0; i < names.size(); ++i) {
    write_file(tmp.path / names[i], "record " + std::to_string(i));
    const auto when = fs::file_time_type::clock::now() - std::chrono::hours(3 - i);
    fs::last_write_time(tmp.path / names[i], when);
  }
  write_file(tmp.path / ".metadata-x.tmp", "unfinished");
  ASSERT_TRUE(recover_manager_metadata(tmp.path));
  EXPECT_EQ(read_file(tmp.path / "installed.json"), "record 2");
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path), fs::directory_iterator()), 1);
}

TEST(ResourceRecordRecovery, InvalidRecordIsDeletedAndReadsAsNone) {
  testing_support::graph_fixture::TempDir tmp;
  std::string bad_id = record_text(R"(, "installedAtMs": 5)");
  bad_id.replace(bad_id.find("\"r\""), 3, "\"r/x\"");  // parses, but the manifest does not validate
  for (const std::string& text : {std::string("{\"manifest\": {\"id\""), std::string("[1, 2, 3]"), bad_id}) {
    write_file(tmp.path / "installed.json", text);
    auto record = read_installation(tmp.path / "installed.json");
    ASSERT_TRUE(record) << record.error();
    EXPECT_FALSE(*record) << text;
    EXPECT_FALSE(fs::exists(tmp.path / "installed.json")) << text;
  }
  auto none = read_installation(tmp.path / "missing.json");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(ResourceRecordRecovery, PathStateOfAMissingPath) {
  testing_support::graph_fixture::TempDir tmp;
  auto state = installed_path_state(tmp.path / "gone");
  ASSERT_FALSE(state);
  EXPECT_TRUE(
      state.error().message().starts_with("Cannot inspect installed resource " + (tmp.path / "gone").string() + ": "));
  write_file(tmp.path / "f", "1234");
  auto file = installed_path_state(tmp.path / "f");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size_bytes, 4u);
  EXPECT_FALSE(file->is_directory);
  EXPECT_GT(file->modified_ns, static_cast<u128>(1600000000) * 1000000000u);
}
