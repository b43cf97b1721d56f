#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/crypto/sha256.hpp"
#include "local_ai/resources/resource_manager.hpp"
#include "testing/resource_fixture.hpp"

namespace fs = std::filesystem;
using namespace local_ai::resources;
using testing_support::graph_fixture::read_file;
using testing_support::graph_fixture::write_file;
using testing_support::pseudo_random_bytes;
using testing_support::ResourceFixture;

namespace {

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool any_starting_with(const fs::path& dir, std::string_view prefix) {
  for (const auto& name : entries(dir))
    if (name.starts_with(prefix)) return true;
  return false;
}

}  // namespace

TEST(ResourceInstall, PlainFilesRepairVerifyInPlaceAndSurviveABadRecord) {
  ResourceFixture f;
  const std::string bytes = pseudo_random_bytes(100000, 31);
  auto manifest = f.serve("plain", "p.bin", bytes);
  const fs::path target = *manifest.artifacts[0].install_path;
  ASSERT_TRUE(f.manager.ensure_files(manifest, "direct", nullptr));
  ASSERT_EQ(f.host.requests("/p.bin").size(), 1u);

  // A truncated, then a foreign record: deleted, and the install keeps working from the file in
  // place (verified by digest, recorded again, no download).
  for (const std::string bad : {std::string("{\"manifest\": {\"id\": \"pla"), std::string("{\"hello\": 1}")}) {
    write_file(f.resource_dir("plain") / "installed.json", bad);
    auto none = f.manager.get_files(manifest);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    auto again = f.manager.ensure_files(manifest, "direct", nullptr);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(f.host.requests("/p.bin").size(), 1u);
    auto files = f.manager.get_files(manifest);
    ASSERT_TRUE(files && *files);
  }

  // Corrupted in place: reported as repairing, downloaded again, the corrupt copy gone.
  write_file(target, pseudo_random_bytes(100000, 32));
  std::vector<ResourceProgress> progress;
  auto repaired = f.manager.ensure_files(manifest, "direct", [&](const ResourceProgress& p) { progress.push_back(p); });
  ASSERT_TRUE(repaired) << repaired.error();
  EXPECT_EQ(read_file(target), bytes);
  EXPECT_EQ(f.host.requests("/p.bin").size(), 2u);
  EXPECT_TRUE(std::any_of(progress.begin(), progress.end(),
                          [](const ResourceProgress& p) { return p.phase == ResourcePhase::kRepairing; }));
  EXPECT_EQ(entries(target.parent_path()), std::vector<std::string>{"p.bin"});
}

TEST(ResourceInstall, UnchangedTestAndAdoption) {
  ResourceFixture f;
  const std::string bytes = pseudo_random_bytes(5000, 41);
  auto manifest = f.serve("adopt", "a.bin", bytes);
  const fs::path target = *manifest.artifacts[0].install_path;
  write_file(target, bytes);  // already in place, never recorded

  auto nothing = f.manager.get_files(manifest);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
  auto adopted = f.manager.get_or_adopt_files(manifest);
  ASSERT_TRUE(adopted && *adopted);
  EXPECT_EQ(**adopted, std::vector<fs::path>{target});
  EXPECT_TRUE(f.host.requests("/a.bin").empty());
  const auto record = f.manager.installed("adopt");
  ASSERT_TRUE(record && *record);

  // Touching the file (same bytes, new time): get_files reports nothing, adoption re-verifies
  // and rewrites the record.
  fs::last_write_time(target, fs::last_write_time(target) + std::chrono::seconds(5));
  auto touched = f.manager.get_files(manifest);
  ASSERT_TRUE(touched);
  EXPECT_FALSE(*touched);
  ASSERT_TRUE(f.manager.get_or_adopt_files(manifest));
  auto rewritten = f.manager.get_files(manifest);
  ASSERT_TRUE(rewritten && *rewritten);

  // A record without "pathStates" reads, but counts as changed until rewritten.
  const fs::path record_path = f.resource_dir("adopt") / "installed.json";
  auto json = nlohmann::ordered_json::parse(read_file(record_path));
  json.erase("pathStates");
  write_file(record_path, json.dump());
  auto without_states = f.manager.installed("adopt");
  ASSERT_TRUE(without_states && *without_states);
  EXPECT_TRUE((*without_states)->path_states.empty());
  auto unchanged = f.manager.get_files(manifest);
  ASSERT_TRUE(unchanged);
  EXPECT_FALSE(*unchanged);

  // A file that does not verify is not adopted.
  write_file(target, "other");
  auto refused = f.manager.get_or_adopt_files(manifest);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
}

TEST(ResourceInstall, MissingInstallPathFailsAfterEarlierArtifactsVerified) {
  ResourceFixture f;
  auto manifest = f.serve("two", "one.bin", "first");
  f.host.add("/two.bin", "second");
  manifest.artifacts.push_back(
      ResourceArtifact::downloadable("two.bin", f.host.url("/two.bin"), common::crypto::sha256_hex("second"), 6));
  std::vector<ResourceProgress> progress;
  auto result = f.manager.ensure_files(manifest, "direct", [&](const ResourceProgress& p) { progress.push_back(p); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Resource two artifact two.bin has no install path");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().phase, ResourcePhase::kReady);
  EXPECT_EQ(progress.back().artifact, "one.bin");
  EXPECT_FALSE(fs::exists(f.resource_dir("two") / "installed.json"));
}

TEST(ResourceInstall, DirectoryInstallWithStagingReplacementAndCleanup) {
  ResourceFixture f;
  auto manifest = f.serve("runtime-pkg", "pkg.zip", "zip bytes");
  const fs::path parent = f.tmp.path / "runtimes";
  const fs::path target = parent / "v1";
  write_file(target / "old.txt", "old install");
  fs::create_directories(parent / "stray");
  write_file(parent / "stale.download", "x");

  auto installed = f.manager.with_resource<
      void>(manifest, nullptr, [&](ResourceSession& session) -> std::expected<void, common::Error> {
    auto staged = session.staging_directory("runtime-pkg", parent);
    if (!staged) return std::unexpected(staged.error());
    EXPECT_TRUE(staged->filename().string().starts_with(".install-runtime-pkg-"));
    write_file(*staged / "server", "new install");
    if (auto ok = session.replace_directory(*staged, target); !ok) return ok;
    auto policy = ResourceCleanupPolicy(parent).remove_prefix(".install-").remove_suffix(".download");
    return session.complete_with_metadata_and_cleanup({target}, nlohmann::ordered_json{{"installDir", "v1"}}, policy);
  });
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read_file(target / "server"), "new install");
  EXPECT_FALSE(fs::exists(target / "old.txt"));
  // The classifier-like policy keeps the stray folder; the quarantine is gone.
  EXPECT_EQ(entries(parent), (std::vector<std::string>{"stray", "v1"}));
  auto record = f.manager.installed("runtime-pkg");
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->metadata, R"({"installDir":"v1"})");

  // The renderer-like policy removes every other folder.
  ASSERT_TRUE(f.manager.cleanup_installation("runtime-pkg", ResourceCleanupPolicy(parent).remove_prefix(".install-")));
  EXPECT_EQ(entries(parent), (std::vector<std::string>{"stray", "v1"}));
  auto renderer = ResourceCleanupPolicy(parent);
  renderer.remove_other_directories = true;
  ASSERT_TRUE(f.manager.cleanup_installation("runtime-pkg", renderer));
  EXPECT_EQ(entries(parent), std::vector<std::string>{"v1"});

  // A policy whose folder does not hold the active path is refused.
  fs::create_directories(f.tmp.path / "elsewhere");
  auto outside = f.manager.cleanup_installation("runtime-pkg", ResourceCleanupPolicy(f.tmp.path / "elsewhere"));
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message(), "Refusing to clean resource runtime-pkg: its active path is outside " +
                                           (f.tmp.path / "elsewhere").string());
}

TEST(ResourceInstall, DiscardKeepsARecordWrittenByANewerInstall) {
  ResourceFixture f;
  const std::string bytes = "payload";
  auto manifest = f.serve("disc", "d.bin", bytes);
  ASSERT_TRUE(f.manager.ensure_files(manifest, "direct", nullptr));
  auto record = f.manager.installed("disc");
  ASSERT_TRUE(record && *record);
  const u128 at = (*record)->installed_at_ms;
  ASSERT_TRUE(f.manager.discard_installation_if_unchanged("disc", at + 1, "test"));
  EXPECT_TRUE(fs::exists(f.resource_dir("disc") / "installed.json"));
  ASSERT_TRUE(f.manager.discard_installation_if_unchanged("disc", at, "test"));
  EXPECT_FALSE(fs::exists(f.resource_dir("disc") / "installed.json"));
  EXPECT_TRUE(fs::exists(*manifest.artifacts[0].install_path));  // the files stay
  ASSERT_TRUE(f.manager.discard_installation_if_unchanged("disc", std::nullopt, "nothing left"));
}

TEST(ResourceInstall, RetainedBytesCountInstalledFilesAndPartials) {
  ResourceFixture f;
  auto manifest = f.serve("count", "c1.bin", std::string(100, 'a'));
  f.host.add("/c2.bin", std::string(50, 'b'));
  auto second = ResourceArtifact::downloadable("c2.bin", f.host.url("/c2.bin"),
                                               common::crypto::sha256_hex(std::string(50, 'b')), 50);
  second.install_path = f.tmp.path / "models" / "count" / "c2.bin";
  manifest.artifacts.push_back(second);
  write_file(*manifest.artifacts[0].install_path, std::string(100, 'a'));
  write_file(f.partial_path("count", "v1", "c2.bin"), std::string(80, 'b'));  // capped at the size
  auto retained = f.manager.retained_bytes(manifest);
  ASSERT_TRUE(retained);
  EXPECT_EQ(*retained, 150u);
}

TEST(ResourceInstall, InterruptibleCopyStopsBeforeTheNextChunk) {
  ResourceFixture f;
  const std::string source = pseudo_random_bytes(600 * 1024, 51);
  size_t offset = 0;
  std::string sink;
  int chunks = 0;
  auto reader = [&](char* buffer, size_t capacity) -> std::expected<size_t, common::Error> {
    const size_t n = std::min(capacity, source.size() - offset);
    std::memcpy(buffer, source.data() + offset, n);
    offset += n;
    return n;
  };
  auto writer = [&](const char* data, size_t size) -> std::expected<void, common::Error> {
    sink.append(data, size);
    if (++chunks == 1) f.pause();
    return {};
  };
  auto stopped = copy_interruptible(f.store, reader, writer);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "Task processing is paused. Select Continue in Projects first.");
  EXPECT_TRUE(stopped.error().is_paused());
  EXPECT_EQ(sink.size(), 256u * 1024);
  f.resume();
  auto rest = copy_interruptible(f.store, reader, writer);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, source.size() - 256u * 1024);
  EXPECT_EQ(sink, source);

  auto failing = copy_interruptible(
      f.store,
      [](char*, size_t) -> std::expected<size_t, common::Error> {
        return std::unexpected(common::Error::failed("checksum error"));
      },
      writer);
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message(), "checksum error");
  EXPECT_TRUE(failing.error().is_failed());
}
