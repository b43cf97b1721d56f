// The downloader tool runtime: a signed package offered by a stand-in analysis service is
// downloaded over loopback HTTPS, verified, unpacked and activated; bad offers are refused.
#include <httplib.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "common/crypto/ed25519.hpp"
#include "common/crypto/sha256.hpp"
#include "testing/import_fixture.hpp"
#include "testing/processes.hpp"
#include "url_import/tool_runtime.hpp"

namespace {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

class ToolRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    keys_ = *common::crypto::generate_key_pair();
    fixture_.services->tool_public_key = common::crypto::base64_encode(
        std::string_view(reinterpret_cast<const char*>(keys_.public_key.data()), keys_.public_key.size()));
    fixture_.host.on("/tools/check", [this](const httplib::Request& req, httplib::Response& res) {
      checks_.push_back(ordered_json::parse(req.body));
      res.set_content(offer_.dump(), "application/json");
    });
    fixture_.host.on("/packages/runtime.zip", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(zip_, "application/zip");
    });
  }

  // A package of two script tools and their manifest, offered as `version`.
  void offer(const std::string& version, const std::string& manifest_version = "") {
    const fs::path dir = fixture_.scratch("package-" + version);
    fs::create_directories(dir);
    testing_support::write_script(dir / "yt-dlp", "echo " + version + "\n");
    testing_support::write_script(dir / "deno", "echo 'deno 2.9.6 (stable, release, x86_64-unknown-linux-gnu)'\n");
    ordered_json manifest = {{"schemaVersion", 1},
                             {"toolName", "online-video-runtime"},
                             {"version", manifest_version.empty() ? version : manifest_version},
                             {"platform", "linux-x86_64"},
                             {"components",
                              {{"ytDlp",
                                {{"path", "yt-dlp"},
                                 {"version", version},
                                 {"sha256", common::crypto::sha256_hex(testing_support::slurp(dir / "yt-dlp"))}}},
                               {"deno",
                                {{"path", "deno"},
                                 {"version", "2.9.6"},
                                 {"sha256", common::crypto::sha256_hex(testing_support::slurp(dir / "deno"))}}}}}};
    std::ofstream(dir / "runtime-manifest.json") << manifest.dump();
    const fs::path zip = dir / "runtime.zip";
    const std::string command = "cd '" + dir.string() +
                                "' && python3 -c \"import zipfile,sys; z=zipfile.ZipFile('runtime.zip','w'); "
                                "[z.write(n) for n in ('yt-dlp','deno','runtime-manifest.json')]; z.close()\"";
    ASSERT_EQ(std::system(command.c_str()), 0);
    zip_ = testing_support::slurp(zip);
    const std::string digest = common::crypto::sha256_hex(zip_);
    auto signature = common::crypto::sign(keys_.private_key, url_import::tool_offer_signed_text(version, digest));
    offer_ = {{"status", "update_available"},
              {"version", version},
              {"downloadUrl", fixture_.host.url("/packages/runtime.zip")},
              {"sha256", digest},
              {"sizeBytes", zip_.size()},
              {"signature", common::crypto::base64_encode(std::string_view(
                                reinterpret_cast<const char*>(signature->data()), signature->size()))}};
  }

  std::expected<url_import::OnlineVideoRuntime, url_import::UrlImportError> ensure(bool required = true) {
    return url_import::ensure_yt_dlp(*fixture_.services, {fixture_.host.url(), "install-1", std::nullopt}, required);
  }

  testing_support::ImportFixture fixture_;
  common::crypto::KeyPair keys_;
  ordered_json offer_ = {{"status", "up_to_date"}};
  std::string zip_;
  std::vector<ordered_json> checks_;
};

TEST_F(ToolRuntime, ASignedOfferIsInstalledAndUsedUntilANewerOneComes) {
  offer("2026.01.01");
  auto installed = ensure();
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_TRUE(installed->updated);
  const fs::path root = fixture_.home.data_dir() / "tools" / "online-video-runtime";
  const auto manifest = ordered_json::parse(testing_support::slurp(root / "current" / "manifest.json"));
  EXPECT_EQ(manifest["version"], "2026.01.01");
  EXPECT_EQ(manifest["ytDlpPath"], (root / "current" / "yt-dlp").string());
  EXPECT_EQ(*installed->yt_dlp, root / "current" / "yt-dlp");
  EXPECT_TRUE(fs::exists(root / "downloads" / "2026.01.01" / "runtime.zip"));
  EXPECT_TRUE(fs::is_empty(root / "staging"));
  EXPECT_EQ(checks_.at(0)["currentVersion"], nullptr);
  EXPECT_EQ(checks_.at(0)["toolName"], "online-video-runtime");

  offer_ = {{"status", "up_to_date"}};
  auto again = ensure();
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->updated);
  EXPECT_EQ(checks_.at(1)["currentVersion"], "2026.01.01");
  EXPECT_EQ(url_import::tool_status(again)["version"], "2026.01.01");
}

TEST_F(ToolRuntime, OffersThatCannotBeTrustedAreRefusedAndTheInstalledRuntimeStays) {
  offer("2026.02.01");
  ASSERT_TRUE(ensure());
  struct Case {
    const char* name;
    std::function<void(ordered_json&)> spoil;
    const char* code;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"bad digest", [](ordered_json& o) { o["sha256"] = std::string(64, 'a'); }, "yt_dlp_update_failed",
       "Web video runtime package signature is not valid."},
      {"no signature", [](ordered_json& o) { o.erase("signature"); }, "yt_dlp_update_failed",
       "Web video runtime package signature is not valid."},
      {"plain http", [](ordered_json& o) { o["downloadUrl"] = "http://127.0.0.1/runtime.zip"; }, "yt_dlp_update_failed",
       "Web video runtime packages are only downloaded over HTTPS."},
      {"bad version", [](ordered_json& o) { o["version"] = "1..2"; }, "yt_dlp_update_failed",
       "Web video runtime version metadata is invalid."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    offer("2026.03.01");
    c.spoil(offer_);
    auto refused = ensure();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, c.code);
    EXPECT_EQ(refused.error().message, c.message);
  }
  // A signed package whose bytes are not the ones signed fails the digest check.
  offer("2026.03.01");
  zip_ += "tampered";
  offer_["sizeBytes"] = zip_.size();
  auto tampered = ensure();
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error().code, "yt_dlp_checksum_failed");
  // An older signed version is never installed over a newer one.
  offer("2025.12.01");
  auto older = ensure();
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error().message, "The offered web video runtime is older than the installed one.");
  // A package whose manifest names another version does not match.
  offer("2026.04.01", "2026.05.01");
  EXPECT_EQ(ensure().error().message, "Web video runtime manifest does not match this release.");

  offer_ = {{"status", "up_to_date"}};
  auto kept = ensure();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->version, "2026.02.01");
}

TEST_F(ToolRuntime, AFailedSwitchRestoresThePreviousRuntimeAndAnInterruptedOneIsRecovered) {
  offer("2026.06.01");
  ASSERT_TRUE(ensure());
  const fs::path root = fixture_.home.data_dir() / "tools" / "online-video-runtime";
  const std::string manifest = testing_support::slurp(root / "current" / "manifest.json");

  // The new folder cannot take the place of the old one: the old one is put back.
  auto failed = url_import::activate_runtime(root, root / "staging" / "gone");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "yt_dlp_update_failed");
  EXPECT_EQ(failed.error().message.rfind("Unable to activate web video runtime: ", 0), 0u) << failed.error().message;
  EXPECT_EQ(failed.error().message.find("rollback failed"), std::string::npos);
  EXPECT_EQ(testing_support::slurp(root / "current" / "manifest.json"), manifest);
  EXPECT_FALSE(fs::exists(root / "current.backup"));

  // A package whose tool does not answer its version is not activated; the runtime in use stays.
  offer("2026.07.01");
  const fs::path broken = fixture_.scratch("package-2026.07.01");
  testing_support::write_script(broken / "yt-dlp", "exit 3\n");
  ordered_json package = ordered_json::parse(testing_support::slurp(broken / "runtime-manifest.json"));
  package["components"]["ytDlp"]["sha256"] = common::crypto::sha256_hex(testing_support::slurp(broken / "yt-dlp"));
  std::ofstream(broken / "runtime-manifest.json", std::ios::trunc) << package.dump();
  ASSERT_EQ(std::system(("cd '" + broken.string() + "' && rm runtime.zip && python3 -c \"import zipfile; "
                         "z=zipfile.ZipFile('runtime.zip','w'); [z.write(n) for n in ('yt-dlp','deno','runtime-manifest.json')]; "
                         "z.close()\"").c_str()),
            0);
  zip_ = testing_support::slurp(broken / "runtime.zip");
  const std::string digest = common::crypto::sha256_hex(zip_);
  auto signature = common::crypto::sign(keys_.private_key, url_import::tool_offer_signed_text("2026.07.01", digest));
  offer_["sha256"] = digest;
  offer_["sizeBytes"] = zip_.size();
  offer_["signature"] = common::crypto::base64_encode(
      std::string_view(reinterpret_cast<const char*>(signature->data()), signature->size()));
  auto refused = ensure();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Web video runtime component version verification failed.");
  EXPECT_EQ(testing_support::slurp(root / "current" / "manifest.json"), manifest);
  EXPECT_TRUE(fs::is_empty(root / "staging"));

  // A switch interrupted after the old folder was set aside: the next call takes it back.
  fs::rename(root / "current", root / "current.backup");
  offer_ = {{"status", "up_to_date"}};
  auto recovered = ensure();
  ASSERT_TRUE(recovered) << recovered.error().message;
  EXPECT_EQ(recovered->version, "2026.06.01");
  EXPECT_EQ(*recovered->yt_dlp, root / "current" / "yt-dlp");
  EXPECT_FALSE(fs::exists(root / "current.backup"));
  EXPECT_EQ(checks_.back()["currentVersion"], "2026.06.01");
}

TEST_F(ToolRuntime, OneCallAtATimeAndAWaitingCallGivesUpWhenWorkIsPaused) {
  std::unique_lock held(fixture_.services->tool_lock);
  auto waiting = std::async(std::launch::async, [this] { return ensure(false); });
  // Still waiting for the lock a while later: no check was made.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_TRUE(checks_.empty());
  fixture_.rt->pause.phase.store(runtime::kPaused);
  ASSERT_EQ(waiting.wait_for(testing_support::kHangBound), std::future_status::ready);
  auto paused = waiting.get();
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().code, "import_paused");
  EXPECT_FALSE(paused.error().label);
  EXPECT_TRUE(checks_.empty());

  // Once the holder lets go, a waiting call goes on.
  fixture_.rt->pause.phase.store(runtime::kRunning);
  auto next = std::async(std::launch::async, [this] { return ensure(false); });
  EXPECT_EQ(next.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  held.unlock();
  ASSERT_EQ(next.wait_for(testing_support::kHangBound), std::future_status::ready);
  EXPECT_TRUE(next.get());
  EXPECT_EQ(checks_.size(), 1u);
}

TEST_F(ToolRuntime, WithoutAServiceOrAnInstallationNothingIsAskedOrGiven) {
  auto none = url_import::ensure_yt_dlp(*fixture_.services, {" ", std::nullopt, std::nullopt}, true);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, "yt_dlp_missing");
  auto optional = url_import::ensure_yt_dlp(*fixture_.services, {"", std::nullopt, std::nullopt}, false);
  ASSERT_TRUE(optional);
  EXPECT_EQ(url_import::tool_status(optional)["path"], nullptr);
  EXPECT_TRUE(checks_.empty());
}

}  // namespace
