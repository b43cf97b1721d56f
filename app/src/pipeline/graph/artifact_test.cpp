#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "common/crypto/sha256.hpp"
#include "pipeline/graph/artifact.hpp"
#include "testing/graph_fixture.hpp"

using namespace pipeline::graph;
using testing_support::graph_fixture::write_file;
namespace fs = std::filesystem;

TEST(ArtifactHash, FilesLinksAndFolders) {
  testing_support::graph_fixture::TempDir tmp;
  write_file(tmp.path / "abc", "abc");
  fs::create_symlink(tmp.path / "abc", tmp.path / "link");
  auto file = hash_path(tmp.path / "abc");
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->first, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(file->second, 3u);
  EXPECT_EQ(hash_path(tmp.path / "link"), file);

  // Folder digest: names sorted, each name, a zero byte, then the bytes.
  fs::path dir = tmp.path / "dir";
  write_file(dir / "b.txt", "B");
  write_file(dir / "a" / "c.txt", "CC");
  auto folder = hash_path(dir);
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(folder->first, common::crypto::sha256_hex(std::string("a/c.txt\0CCb.txt\0B", 17)));
  EXPECT_EQ(folder->second, 3u);
  fs::create_directories(dir / "empty");
  fs::create_symlink(tmp.path / "missing", dir / "dangling");
  EXPECT_EQ(hash_path(dir), folder) << "empty folders and dangling links do not count";
  fs::rename(dir / "b.txt", dir / "d.txt");
  EXPECT_NE(hash_path(dir)->first, folder->first) << "a rename changes the digest";

  fs::create_symlink(tmp.path / "missing", tmp.path / "dangling");
  EXPECT_EQ(hash_path(tmp.path / "dangling").error().message(),
            "Artifact does not exist: " + (tmp.path / "dangling").string());
  EXPECT_EQ(hash_path(tmp.path / "nothing").error().message(),
            "Artifact does not exist: " + (tmp.path / "nothing").string());

  // A link back to an ancestor ends the walk.
  fs::create_directory_symlink(dir, dir / "a" / "loop");
  EXPECT_TRUE(hash_path(dir));

  std::vector<std::pair<std::string, fs::path>> listed;
  write_file(tmp.path / "bs" / "x\\y", "1");
  ASSERT_TRUE(collect_files(tmp.path / "bs", tmp.path / "bs", listed));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].first, "x/y");
}

// Only a relative path whose first step is ".." lies outside the root; names that merely begin
// with two dots are inside, so the folder digest does not depend on where the folder is.
TEST(ArtifactHash, NamesBeginningWithTwoDotsAreInsideTheFolder) {
  testing_support::graph_fixture::TempDir tmp;
  for (const char* name : {"..notes", "...", ".. x", "..\\y"}) write_file(tmp.path / "here" / name, "n");
  write_file(tmp.path / "here" / "sub" / "..notes", "n");
  std::vector<std::pair<std::string, fs::path>> listed;
  ASSERT_TRUE(collect_files(tmp.path / "here", tmp.path / "here", listed));
  std::vector<std::string> names;
  for (const auto& [name, path] : listed) names.push_back(name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".. x", "...", "../y", "..notes", "sub/..notes"}));

  auto here = hash_path(tmp.path / "here");
  ASSERT_TRUE(here) << here.error();
  std::string fed;
  for (const auto& name : names) fed += name + std::string(1, '\0') + "n";
  EXPECT_EQ(here->first, common::crypto::sha256_hex(fed));
  fs::create_directories(tmp.path / "elsewhere" / "deeper");
  fs::rename(tmp.path / "here", tmp.path / "elsewhere" / "deeper" / "moved");
  EXPECT_EQ(hash_path(tmp.path / "elsewhere" / "deeper" / "moved"), here) << "the digest follows the content only";

  // A folder that really lies outside the root is listed with whole paths.
  listed.clear();
  fs::path outside = tmp.path / "elsewhere" / "deeper" / "moved";
  ASSERT_TRUE(collect_files(tmp.path / "elsewhere" / "other", outside, listed));
  ASSERT_EQ(listed.size(), 5u);
  for (const auto& [name, path] : listed) {
    std::string whole = path.string();
    std::replace(whole.begin(), whole.end(), '\\', '/');
    EXPECT_EQ(name, whole);
  }
}

TEST(ArtifactCurrency, AvailableAndCurrentTable) {
  testing_support::graph_fixture::TempDir tmp;
  write_file(tmp.path / "f", "hello");
  write_file(tmp.path / "dir" / "x", "1");
  auto h = hash_path(tmp.path / "f");
  auto hd = hash_path(tmp.path / "dir");
  ArtifactRef file{"f", "1.0", tmp.path / "f", h->first, h->second, "a", "1"};
  ArtifactRef folder{"dir", "1.0", tmp.path / "dir", hd->first, hd->second, "a", "1"};
  EXPECT_TRUE(artifact_is_available(file));
  EXPECT_TRUE(artifact_is_current(file));
  write_file(tmp.path / "f", "HELLO");  // same length, other bytes
  EXPECT_TRUE(artifact_is_available(file));
  EXPECT_FALSE(artifact_is_current(file));
  write_file(tmp.path / "f", "hello!");
  EXPECT_FALSE(artifact_is_available(file));
  EXPECT_FALSE(artifact_is_current(file));
  write_file(tmp.path / "dir" / "x", "2");
  EXPECT_TRUE(artifact_is_available(folder));
  EXPECT_FALSE(artifact_is_current(folder));
  fs::remove(tmp.path / "f");
  EXPECT_FALSE(artifact_is_available(file));

  write_file(tmp.path / "real", "r");
  fs::create_symlink(tmp.path / "real", tmp.path / "alias");
  EXPECT_TRUE(same_path(tmp.path / "alias", tmp.path / "real"));
  EXPECT_TRUE(same_path(tmp.path / "nope", tmp.path / "nope"));
  EXPECT_FALSE(same_path(tmp.path / "nope", tmp.path / "real"));
}

// The canonical text is what every stored fingerprint was computed from: it must not change.
TEST(ArtifactFingerprint, GoldenCanonicalText) {
  using nlohmann::ordered_json;
  ordered_json a = ordered_json::parse(R"({"b":1,"a":[true,null]})");
  ordered_json b = ordered_json::parse(R"({"a":[true,null],"b":1})");
  EXPECT_EQ(artifact_fingerprint(a), artifact_fingerprint(b));
  EXPECT_NE(artifact_fingerprint(ordered_json(1)), artifact_fingerprint(ordered_json(1.0)));

  ordered_json doc = ordered_json::parse(
      R"({"z":{"y":[1,-2,3.5,1.0,1e300,1.5e-7],"x":"t\"ab\n\u00e9"},"a":null,"m":{"k2":false,"k1":18446744073709551615}})");
  const std::string canonical =
      "{\"a\":null,\"m\":{\"k1\":18446744073709551615,\"k2\":false},\"z\":{\"x\":\"t\\\"ab\\n\xC3\xA9\","
      "\"y\":[1,-2,3.5,1.0,1e300,1.5e-7]}}";
  EXPECT_EQ(canonical_json(doc), canonical);
  // sha256 of exactly those bytes, taken once and fixed here.
  EXPECT_EQ(artifact_fingerprint(doc), "8dde1fa92ebc1599387f0914d00b3a2e15e5131f920564ec74c25ee4a8733a8a");
}

TEST(ArtifactJson, StoredFormAndLogView) {
  ArtifactRef a{"out.json", "1.0", "/w/out.json", "ab", 42, "scan", "2"};
  auto text = artifacts_to_compact_text({a});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"([{"artifact_type":"out.json","schema_version":"1.0","path":"/w/out.json","sha256":"ab","size_bytes":42,)"
            R"("producer_node":"scan","producer_version":"2"}])");
  auto back = artifacts_from_text(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->at(0), a);
  EXPECT_FALSE(artifacts_from_text(R"([{"artifact_type":"x"}])"));
  EXPECT_EQ(artifact_log_json({a}),
            R"([{"path":"/w/out.json","producerNode":"scan","producerVersion":"2","schemaVersion":"1.0",)"
            R"("sha256":"ab","sizeBytes":42,"type":"out.json"}])");
  ArtifactRef bad = a;
  bad.path = std::string("/w/\xff.json");
  EXPECT_EQ(artifact_to_json(bad).error().message(), "path contains invalid UTF-8 characters");
}
