#include "render/renderer_base.hpp"

#include <sys/stat.h>
#include <zip.h>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/crypto/sha256.hpp"
#include "testing/resource_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Entry {
  std::string name;
  std::string bytes;
  uint32_t mode = 0644;
};

std::string zip_bytes(const std::vector<Entry>& entries, const fs::path& scratch) {
  int code = 0;
  zip_t* z = zip_open(scratch.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  EXPECT_NE(z, nullptr);
  for (const auto& e : entries) {
    if (e.name.ends_with('/')) {
      zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_RAW);
      continue;
    }
    zip_source_t* src = zip_source_buffer(z, e.bytes.data(), e.bytes.size(), 0);
    zip_int64_t i = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
    EXPECT_GE(i, 0) << e.name;
    zip_file_set_external_attributes(z, i, 0, ZIP_OPSYS_UNIX, (0100000u | e.mode) << 16);
  }
  EXPECT_EQ(zip_close(z), 0);
  std::ifstream in(scratch, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::string manifest_text(std::string_view arch = "x64", std::string_view version = "v1") {
  return json{{"schemaVersion", 1},
              {"id", "renderer-base-linux-x64"},
              {"version", version},
              {"platform", "linux"},
              {"arch", arch},
              {"nodeBinary", "bin/node"},
              {"remotionCli", "lib/render-cli.mjs"}}
      .dump();
}

std::vector<Entry> good_base() {
  return {{"bin/", "", 0755},
          {"bin/node", "#!/bin/sh\n", 0755},
          {"bin/ffmpeg", "ffmpeg", 0755},
          {"bin/ffprobe", "ffprobe", 0755},
          {"lib/render-cli.mjs", "export {};\n"},
          {"renderer-base-manifest.json", manifest_text()}};
}

std::string pin_document(const std::string& url, const std::string& sha, uint64_t size) {
  return json{{"schemaVersion", 1},
              {"id", "renderer-base-linux-x64"},
              {"platform", "linux"},
              {"arch", "x86_64"},
              {"version", "v1"},
              {"url", url},
              {"sha256", sha},
              {"sizeBytes", size},
              {"nodeBinary", "bin/node"},
              {"remotionCli", "lib/render-cli.mjs"}}
      .dump();
}

TEST(RendererBasePin, AddressesPathsAndFolderNames) {
  const std::string sha(64, 'a');
  struct Case {
    std::optional<std::string> url_override;
    std::optional<std::string> want_url;  // none: refused
  } cases[] = {
      {std::nullopt, "https://media.example/base.zip"},
      {"  ", "https://media.example/base.zip"},
      {"http://127.0.0.1:4321/renderer-base.zip", "http://127.0.0.1:4321/renderer-base.zip"},
      {"http://media.example/base.zip", std::nullopt},
      {"ftp://127.0.0.1/base.zip", std::nullopt},
      // Hosts that only start like the loopback one, or hide behind user information.
      {"http://127.0.0.1.example.com/base.zip", std::nullopt},
      {"http://127.0.0.1@media.example/base.zip", std::nullopt},
      {"http://127.0.0.1:4321@media.example/base.zip", std::nullopt},
      {"https://user@media.example/base.zip", std::nullopt},
  };
  for (const auto& c : cases) {
    auto pin = render::read_base_pin(pin_document("https://media.example/base.zip", sha, 10), c.url_override);
    if (c.want_url) {
      ASSERT_TRUE(pin.has_value()) << pin.error();
      EXPECT_EQ(pin->url, *c.want_url);
    } else {
      ASSERT_FALSE(pin.has_value());
      EXPECT_EQ(pin.error().message(), "Renderer base URL must use HTTPS");
    }
  }
  EXPECT_EQ(render::read_base_pin(pin_document("https://x", "abc", 10), std::nullopt).error().message(),
            "Pinned renderer base metadata is invalid");
  EXPECT_TRUE(render::pinned_base(std::nullopt).has_value());

  for (const char* bad : {"", "  ", "/bin/node", "../node", "bin/../node", "./bin/node", ".hidden"}) {
    EXPECT_FALSE(render::base_relative(bad).has_value()) << bad;
  }
  EXPECT_EQ(render::base_relative("bin/node").value(), fs::path("bin/node"));

  auto pin = *render::read_base_pin(pin_document("https://x", "0123456789abcdef" + std::string(48, '0'), 10), {});
  pin.version = "v1.2 beta";
  EXPECT_EQ(render::install_folder_name(pin), "v1_2_beta-0123456789ab");
}

class RendererBaseTest : public ::testing::Test {
 protected:
  testing_support::ResourceFixture f;

  render::BasePin serve(const std::vector<Entry>& entries) {
    const std::string bytes = zip_bytes(entries, f.tmp.path / "scratch.zip");
    f.host.add("/renderer-base.zip", bytes);
    return *render::read_base_pin(
        pin_document(f.host.url("/renderer-base.zip"), common::crypto::sha256_hex(bytes), bytes.size()), {});
  }
};

TEST_F(RendererBaseTest, InstallsVerifiesAndFindsTheBaseAgain) {
  auto pin = serve(good_base());
  render::RendererBase base(f.manager, f.tmp.path, pin);
  EXPECT_EQ(base.installed().value(), std::nullopt);
  auto dir = base.ensure("none");
  ASSERT_TRUE(dir.has_value()) << dir.error();
  EXPECT_EQ(*dir, f.tmp.path / "renderer-runtimes" / "base" / render::install_folder_name(pin));
  EXPECT_TRUE(render::base_files_present(*dir, pin).has_value());
  EXPECT_EQ(render::resolve_node(*dir, pin).value(), *dir / "bin" / "node");
  EXPECT_EQ(render::resolve_compositor_binary(*dir, "ffprobe").value(), *dir / "bin" / "ffprobe");

  // A fresh handle (no cache) verifies the digests of the record.
  render::RendererBase again(f.manager, f.tmp.path, pin);
  EXPECT_EQ(again.installed().value(), *dir);
  // An address override does not invalidate the installed base.
  auto moved = pin;
  moved.url = "https://elsewhere.example/base.zip";
  render::RendererBase elsewhere(f.manager, f.tmp.path, moved);
  EXPECT_EQ(elsewhere.installed().value(), *dir);

  // A tool that lost its execute bits is reported, and the base no longer counts as installed.
  ::chmod((*dir / "bin" / "ffprobe").c_str(), 0644);
  EXPECT_EQ(render::base_files_present(*dir, pin).error().message(),
            "Renderer base file is not executable: bin/ffprobe");
  render::RendererBase fresh(f.manager, f.tmp.path, pin);
  EXPECT_EQ(fresh.installed().value(), std::nullopt);
}

TEST_F(RendererBaseTest, BadArchivesLeaveNoInstallFolder) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string message;
  } cases[] = {
      {"a ../ entry",
       [] {
         auto e = good_base();
         e.insert(e.begin() + 1, {"../x", "escape"});
         return e;
       }(),
       "Unsafe renderer ZIP entry: ../x"},
      {"a nested .. entry",
       [] {
         auto e = good_base();
         e.push_back({"bin/../../y", "escape"});
         return e;
       }(),
       "Unsafe renderer ZIP entry: bin/../../y"},
      {"an absolute entry",
       [] {
         auto e = good_base();
         e.push_back({"/etc/z", "escape"});
         return e;
       }(),
       "Unsafe renderer ZIP entry: /etc/z"},
      {"a missing tool",
       [] {
         auto e = good_base();
         e.erase(e.begin() + 3);
         return e;
       }(),
       "Renderer base is missing bin/ffprobe"},
      {"a manifest for another machine",
       [] {
         auto e = good_base();
         e.back().bytes = manifest_text("x86_64");
         return e;
       }(),
       "Renderer base manifest does not match the required v1 runtime (found v1). Install the pinned renderer base "
       "before rendering."},
  };
  for (const auto& c : cases) {
    auto pin = serve(c.entries);
    render::RendererBase base(f.manager, f.tmp.path, pin);
    auto dir = base.ensure("none");
    ASSERT_FALSE(dir.has_value()) << c.name;
    EXPECT_EQ(dir.error().message(), c.message) << c.name;
    const fs::path root = f.tmp.path / "renderer-runtimes" / "base";
    for (const auto& entry : fs::directory_iterator(root)) ADD_FAILURE() << c.name << ": left " << entry.path();
    EXPECT_FALSE(fs::exists(f.tmp.path / "renderer-runtimes" / "x")) << c.name;
    EXPECT_FALSE(fs::exists(f.tmp.path / "x")) << c.name;
  }
}

}  // namespace
