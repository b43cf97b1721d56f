#include "desktop/frontend_assets.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <random>
#include <sstream>

#include "common/crypto/uuid.hpp"
#include "desktop/frontend_asset_build.hpp"

namespace {

namespace fs = std::filesystem;

// A table built at run time from a folder, kept alive with the view over it.
struct OwnedTable {
  desktop::BuiltTable built;
  std::vector<desktop::AssetEntry> entries;
  std::vector<std::string_view> hashes;
  desktop::TableData data;

  explicit OwnedTable(desktop::BuiltTable b) : built(std::move(b)) {
    for (const auto& e : built.entries) entries.push_back({e.key, e.compressed});
    for (const auto& h : built.script_hashes) hashes.push_back(h);
    data = {entries, built.displacements, built.slots, hashes};
  }
  desktop::FrontendAssetTable table() const { return desktop::FrontendAssetTable(data); }
};

class FixtureBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("kestrova-fe-" + common::crypto::uuid_v4());
    std::mt19937 rng(7);
    std::string noise(70000, '\0');
    for (auto& c : noise) c = static_cast<char>(rng());
    files_ = {
        {"index.html", "<!doctype html><title>Kestrova</title><script type=module src=/assets/index-AB12cd_-.js>"},
        {"assets/index-AB12cd_-.js", "console.log('entry');\n"},
        {"assets/vendor-ZZ99yy00.js", std::string(50000, 'v') + "export{};"},
        {"assets/index-Q1w2E3r4.css", "body{margin:0}"},
        {"assets/font-abcdEFGH.woff2", noise},
        {"brand/kestrova-icon.svg", "<svg/>"},
        {"audio/sfx/ui-confirm.wav", std::string("RIFF\0\0\0\0WAVE", 12)},
        {"empty.txt", ""},
    };
    for (const auto& [rel, content] : files_) {
      fs::create_directories((root_ / rel).parent_path());
      std::ofstream(root_ / rel, std::ios::binary) << content;
    }
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  std::map<std::string, std::string> files_;
};

TEST_F(FixtureBuild, EveryFileIsFoundByteForByteAndScriptsAreHashed) {
  auto built = desktop::build_table(root_);
  ASSERT_TRUE(built) << built.error();
  OwnedTable owned(std::move(*built));
  auto table = owned.table();
  ASSERT_EQ(table.entries().size(), files_.size());
  size_t scripts = 0;
  for (const auto& [rel, content] : files_) {
    auto bytes = table.lookup("/" + rel);
    ASSERT_TRUE(bytes) << rel;
    EXPECT_EQ(*bytes, content) << rel;
    if (rel.ends_with(".js")) {
      ++scripts;
      auto hashes = table.script_hashes("/index.html");
      EXPECT_NE(std::find(hashes.begin(), hashes.end(), desktop::script_hash_source(content)), hashes.end());
    }
  }
  // "index.html" and "/index.html" are one entry; near misses are absent.
  EXPECT_EQ(table.lookup("index.html"), table.lookup("/index.html"));
  EXPECT_FALSE(table.lookup("/INDEX.html"));
  EXPECT_FALSE(table.lookup("/assets"));
  EXPECT_EQ(table.script_hashes("/index.html").size(), scripts);
  EXPECT_EQ(table.script_hashes("/other"), table.script_hashes("/index.html"));
  for (const auto& h : table.script_hashes("/index.html")) {
    EXPECT_EQ(h.size(), 53u);
    EXPECT_TRUE(h.starts_with("'sha256-") && h.ends_with("'")) << h;
  }
  // Stored bytes stay compressed: the noise cannot shrink, the repetitive script does.
  for (auto [key, stored] : table.entries()) {
    if (key == "/assets/vendor-ZZ99yy00.js") {
      EXPECT_LT(stored.size(), 1000u);
    }
  }
  EXPECT_EQ(desktop::content_security_policy(table).rfind("script-src 'self' 'sha256-", 0), 0u);
}

TEST_F(FixtureBuild, ResolutionFallsBackToIndexHtml) {
  auto built = desktop::build_table(root_);
  ASSERT_TRUE(built);
  OwnedTable owned(std::move(*built));
  auto table = owned.table();
  struct Case {
    std::string path;
    std::string served;
    std::vector<std::string> tried;
  };
  const Case cases[] = {
      {"", "/index.html", {"/index.html"}},
      {"/", "/index.html", {"/", "/.html", "/index.html"}},
      {"/index.html", "/index.html", {"/index.html"}},
      {"/assets/index-AB12cd_-.js", "/assets/index-AB12cd_-.js", {"/assets/index-AB12cd_-.js"}},
      {"/projects/42", "/index.html", {"/projects/42", "/projects/42.html", "/projects/42/index.html", "/index.html"}},
      {"/brand", "/index.html", {"/brand", "/brand.html", "/brand/index.html", "/index.html"}},
      {"brand/kestrova-icon.svg", "/brand/kestrova-icon.svg", {"/brand/kestrova-icon.svg"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> tried;
    auto r = desktop::resolve(table, c.path, &tried);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->key, c.served) << c.path;
    EXPECT_EQ(r->bytes, files_[c.served.substr(1)]) << c.path;
    EXPECT_EQ(tried, c.tried) << c.path;
  }
}

TEST_F(FixtureBuild, WithoutIndexHtmlUnknownPathsAreNotFound) {
  fs::remove(root_ / "index.html");
  auto built = desktop::build_table(root_);
  ASSERT_TRUE(built);
  OwnedTable owned(std::move(*built));
  auto table = owned.table();
  EXPECT_FALSE(desktop::resolve(table, "/"));
  EXPECT_FALSE(desktop::resolve(table, "/projects"));
  EXPECT_TRUE(desktop::resolve(table, "/brand/kestrova-icon.svg"));
}

TEST_F(FixtureBuild, DamagedStreamReadsAsAbsent) {
  auto built = desktop::build_table(root_);
  ASSERT_TRUE(built);
  for (auto& e : built->entries)
    if (e.key == "/brand/kestrova-icon.svg")
      e.compressed = e.compressed.substr(0, e.compressed.size() / 2);
    else if (e.key == "/assets/index-Q1w2E3r4.css")
      e.compressed += "trailing";
  OwnedTable owned(std::move(*built));
  EXPECT_FALSE(owned.table().lookup("/brand/kestrova-icon.svg"));
  EXPECT_FALSE(owned.table().lookup("/assets/index-Q1w2E3r4.css"));
  EXPECT_TRUE(owned.table().lookup("/index.html"));
}

TEST(FrontendAssetTable, PerfectHashPlacesEveryKeyOfLargeSets) {
  for (size_t n : {1u, 2u, 3u, 158u, 1000u}) {
    std::vector<std::string> keys;
    for (size_t i = 0; i < n; ++i) keys.push_back("/assets/file-" + std::to_string(i * 7919) + ".js");
    std::vector<uint32_t> displacements;
    std::vector<int32_t> slots;
    desktop::layout_perfect_hash(keys, displacements, slots);
    std::vector<desktop::AssetEntry> entries;
    for (const auto& k : keys) entries.push_back({k, {}});
    desktop::TableData data{entries, displacements, slots, {}};
    desktop::FrontendAssetTable table(data);
    // An empty stored stream is not valid Brotli, so look through entries() for placement.
    std::set<int32_t> used;
    for (auto s : slots) {
      if (s >= 0) {
        EXPECT_TRUE(used.insert(s).second);
      }
    }
    EXPECT_EQ(used.size(), n);
  }
}

// The program's own table holds the front end's build output, file for file.
TEST(FrontendAssetTable, EmbeddedTableMatchesTheFrontEndBuild) {
  fs::path dist = KESTROVA_FRONTEND_DIST;
  auto table = desktop::FrontendAssetTable::embedded();
  size_t files = 0, scripts = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    auto key = "/" + fs::relative(entry.path(), dist).generic_string();
    auto bytes = table.lookup(key);
    ASSERT_TRUE(bytes) << key;
    EXPECT_EQ(*bytes, content.str()) << key;
    if (key.ends_with(".js")) ++scripts;
  }
  EXPECT_EQ(table.entries().size(), files);
  EXPECT_EQ(table.script_hashes("/index.html").size(), scripts);
  ASSERT_TRUE(table.lookup("/index.html"));
  EXPECT_NE(table.lookup("/index.html")->find("<title>Kestrova</title>"), std::string::npos);
}

}  // namespace
