#include "perception/classifier_sync/game_classifier_sync.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <future>

#include <nlohmann/json.hpp>

#include "common/log/logger.hpp"
#include "common/crypto/sha256.hpp"
#include "local_ai/resources/resource_manager.hpp"
#include "perception/classifier_sync/game_classifier_release.hpp"
#include "perception/classifier_sync/game_config_archive.hpp"
#include "runtime/runtime.hpp"
#include "testing/classifier_release.hpp"
#include "testing/runtime_env.hpp"
#include "testing/proxy_stand_in.hpp"
#include "testing/runtime_host.hpp"
#include "testing/service_stand_in.hpp"

namespace fs = std::filesystem;
using namespace perception::classifier_sync;
using testing_support::test_release::ReleaseFiles;
using testing_support::ZipEntry;

namespace {

std::string release_json(const std::string& version, const std::string& zip) {
  return nlohmann::json{{"version", version},
                        {"archive", version + ".zip"},
                        {"sha256", common::crypto::sha256_hex(zip)},
                        {"size", zip.size()}}
      .dump();
}

class ReleaseSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    common::log::init_session(common::files::AppPaths::from_environment().data);
    fs::create_directories(data_);
    services_ = {store_.get(), data_, host_.base_url() + "/game_classifier"};
  }
  // A new start of the program: the store's catalog of releases begins empty again.
  void restart() {
    store_ = std::make_unique<local_ai::resources::ResourceStore>(rt_);
    services_.store = store_.get();
  }

  // Serves `zip` as the release `version`.
  void publish(const std::string& version, const std::string& zip) {
    host_.put("/game_classifier/" + version + ".zip", zip);
    host_.put("/game_classifier/version.json", release_json(version, zip));
  }
  std::string sync_message() {
    auto outcome = sync_if_needed(services_);
    if (!outcome) return outcome.error().message();
    return *outcome ? "installed " + **outcome : "current";
  }
  std::string active_release() {
    auto release = active(*store_, data_);
    return release ? release->filename().string() : release.error().message();
  }
  fs::path store_dir() const { return data_ / "game-classifier"; }
  std::vector<std::string> store_entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(store_dir())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string log_text() const {
    auto path = common::log::current_log_path();
    return path ? testing_support::read_file(*path) : std::string();
  }

  testing_support::ScratchDataHome home_;
  fs::path data_ = home_.data_dir();
  runtime::Runtime rt_{home_.paths()};
  std::unique_ptr<local_ai::resources::ResourceStore> store_ =
      std::make_unique<local_ai::resources::ResourceStore>(rt_);
  testing_support::RuntimeHost host_;
  SyncServices services_;
};

// The release check and its download keep to the proxy setting: "none" goes direct whatever
// the environment's proxy variables say, "system" goes through them.
TEST_F(ReleaseSyncTest, TheProxySettingHoldsForTheCheckAndTheDownload) {
  testing_support::ProxyStandIn proxy;
  publish("1.0", ReleaseFiles("1.0").zip());
  services_.proxy_mode = "none";
  EXPECT_EQ(sync_message(), "installed 1.0");
  EXPECT_EQ(proxy.requests(), 0) << "the proxy saw a request";
  restart();
  services_.proxy_mode = "system";
  (void)sync_message();
  EXPECT_GT(proxy.requests(), 0) << "the proxy saw nothing";
}

TEST_F(ReleaseSyncTest, InstallsTheReleaseOnceAndFindsItCurrentOnTheNextStart) {
  EXPECT_EQ(active_release(), "Game classifier model is not installed");
  publish("1.0", ReleaseFiles("1.0").zip());
  sync_game_classifier(services_);
  EXPECT_NE(log_text().find("game classifier updated version=1.0"), std::string::npos) << log_text();
  EXPECT_NE(log_text().find("download progress resource=game-classifier version=1.0 artifact=1.0.zip percent=100"),
            std::string::npos);
  EXPECT_EQ(active_release(), "1.0");
  EXPECT_TRUE(verify(store_dir() / "1.0", "1.0"));
  EXPECT_EQ(store_entries(), std::vector<std::string>{"1.0"});

  sync_game_classifier(services_);
  EXPECT_NE(log_text().find("game classifier is current"), std::string::npos);
  EXPECT_EQ(host_.count("/game_classifier/1.0.zip"), 1);
  EXPECT_EQ(host_.count("/game_classifier/version.json"), 2);
}

TEST_F(ReleaseSyncTest, ARefusedReleaseLeavesTheActiveOneWorking) {
  publish("1.0", ReleaseFiles("1.0").zip());
  ASSERT_EQ(sync_message(), "installed 1.0");
  auto incomplete = [](const std::string& v) {
    ReleaseFiles r(v);
    r.unlist("config/tags/clutch/highlight-addendum.md");
    return r.zip();
  };
  auto tampered = [](const std::string& v) {
    ReleaseFiles r(v);
    r.files["config/genre-map.json"] = "{\"changed\":true}";
    return r.zip();
  };
  struct Case {
    std::string name;
    std::function<std::string(const std::string&)> zip;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"climbing entry",
       [](const std::string& v) {
         return ReleaseFiles(v).zip({{"../x", "x"}});
       },
       "unsafe ZIP entry: ../x"},
      {"absolute entry",
       [](const std::string& v) {
         return ReleaseFiles(v).zip({{"/etc/x", "x"}});
       },
       "unsafe ZIP entry: /etc/x"},
      {"missing prompt family", incomplete, "Classifier bundle is missing tag highlight prompts"},
      {"wrong digest", tampered,
       "game config archive SHA-256 mismatch expected=" + common::crypto::sha256_hex("{}") +
           " actual=" + common::crypto::sha256_hex("{\"changed\":true}")},
      {"not a ZIP", [](const std::string&) { return std::string("not a zip archive"); }, "Not a zip archive"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string version = "1.1." + std::to_string(n++);
    publish(version, c.zip(version));
    EXPECT_EQ(sync_message(), c.expected) << c.name;
    EXPECT_EQ(active_release(), "1.0") << c.name;
    EXPECT_EQ(store_entries(), std::vector<std::string>{"1.0"}) << c.name;  // no staging folder left
  }
  // "a/../b" stays inside the staging folder and is accepted.
  publish("1.2", ReleaseFiles("1.2").zip({{"config/../inside.txt", "x"}}));
  EXPECT_EQ(sync_message(), "installed 1.2");
  EXPECT_TRUE(fs::is_regular_file(store_dir() / "1.2" / "inside.txt"));
}

TEST_F(ReleaseSyncTest, TheReleaseRecordAndItsTransportAreChecked) {
  const std::string zip = ReleaseFiles("1.2").zip();
  struct Case {
    std::string name;
    std::string body;
    std::string expected;
  };
  auto record = [&](const std::string& archive, uint64_t size) {
    return nlohmann::json{
        {"version", "1.2"}, {"archive", archive}, {"sha256", common::crypto::sha256_hex(zip)}, {"size", size}}
        .dump();
  };
  const std::vector<Case> cases = {
      {"archive in upper case", record("1.2.ZIP", zip.size()), "Invalid game classifier release"},
      {"size 0", record("1.2.zip", 0), "Invalid game classifier release"},
      {"size above 100 MiB", record("1.2.zip", 104857601), "Invalid game classifier release"},
      {"missing key", R"({"version":"1.2","archive":"1.2.zip","sha256":"ab"})",
       "missing field `size` at line 1 column 51"},
      {"short digest",
       nlohmann::json{{"version", "1.2"}, {"archive", "1.2.zip"}, {"sha256", "abc"}, {"size", 3}}.dump(),
       "Invalid game classifier release"},
      {"unsafe version",
       nlohmann::json{
           {"version", ".."}, {"archive", "...zip"}, {"sha256", common::crypto::sha256_hex(zip)}, {"size", 3}}
           .dump(),
       "Invalid game classifier release"},
      {"too long", std::string(65537, ' '), "HTTP response exceeds 65536 bytes"},
  };
  for (const Case& c : cases) {
    host_.put("/game_classifier/version.json", c.body);
    EXPECT_EQ(sync_message(), c.expected) << c.name;
  }
  EXPECT_TRUE(read_release(record("1.2.zip", 104857600)));
  // A record of exactly 65,536 bytes is read (and then judged on its content).
  std::string padded = record("1.2.zip", zip.size());
  padded.append(65536 - padded.size(), ' ');
  host_.put("/game_classifier/1.2.zip", zip);
  host_.put("/game_classifier/version.json", padded);
  EXPECT_EQ(sync_message(), "installed 1.2");

  host_.remove("/game_classifier/version.json");
  EXPECT_EQ(sync_message(), "HTTP request failed status=404 Not Found");
  services_.base_url = "http://releases.example.com/game_classifier";
  EXPECT_EQ(sync_message(),
            "Game classifier releases need an https:// address: http://releases.example.com/game_classifier/version.json");
  // User information before a remote host does not make a loopback address of it.
  services_.base_url = "http://127.0.0.1:80@releases.example.com/game_classifier";
  EXPECT_EQ(sync_message(), "Game classifier releases need an https:// address: "
                            "http://127.0.0.1:80@releases.example.com/game_classifier/version.json");
}

TEST_F(ReleaseSyncTest, AReleaseHostWhoseCertificateDoesNotVerifyIsRefusedAtOnce) {
  testing_support::ServiceStandIn untrusted{true};
  const std::string zip = ReleaseFiles("1.0").zip();
  untrusted.on("/game_classifier/version.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(release_json("1.0", zip), "application/json");
  });
  services_.base_url = untrusted.url("/game_classifier");
  EXPECT_EQ(sync_message(), "the download was refused: the server's certificate could not be verified (it is not "
                            "signed by an authority this computer trusts, or it names another host)");
  EXPECT_EQ(untrusted.request_count(), 0u);
  EXPECT_FALSE(fs::exists(data_ / "game-classifier" / "1.0"));
}

TEST_F(ReleaseSyncTest, TheBaseAddressComesFromTheEnvironment) {
  EXPECT_EQ(release_base_url("https://mirror.example.org/classifiers//"), "https://mirror.example.org/classifiers");
  EXPECT_EQ(release_base_url(""), "");
  EXPECT_TRUE(release_base_url(nullptr).starts_with("https://"));
  EXPECT_TRUE(release_base_url(nullptr).ends_with("/game_classifier"));
}

TEST_F(ReleaseSyncTest, AnExistingFolderWithTheSameBundleIsKeptWhenTheAddressChanges) {
  const std::string zip = ReleaseFiles("1.0").zip();
  publish("1.0", zip);
  ASSERT_EQ(sync_message(), "installed 1.0");
  host_.put("/mirror/1.0.zip", zip);
  host_.put("/mirror/version.json", release_json("1.0", zip));
  services_.base_url = host_.base_url() + "/mirror";
  restart();
  EXPECT_EQ(sync_message(), "installed 1.0");
  EXPECT_EQ(host_.count("/mirror/1.0.zip"), 1);
  EXPECT_EQ(active_release(), "1.0");
  EXPECT_EQ(store_entries(), std::vector<std::string>{"1.0"});

  // The same version with other content beside a valid folder is refused.
  ReleaseFiles other("1.0");
  other.list("config/games/other.md", "# other");
  publish("1.0", other.zip());
  services_.base_url = host_.base_url() + "/game_classifier";
  restart();
  EXPECT_EQ(sync_message(), "Classifier version already exists with different content");
  EXPECT_EQ(active_release(), "1.0");
}

TEST_F(ReleaseSyncTest, AnOlderPointerFileIsAdoptedWithoutDownload) {
  const std::string zip = ReleaseFiles("1.0").zip();
  ReleaseFiles("1.0").write(store_dir() / "1.0");
  std::string upper = common::crypto::sha256_hex(zip);
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  testing_support::test_release::write(store_dir() / "version.json",
                      nlohmann::json{{"version", "1.0"}, {"archive", "1.0.zip"}, {"sha256", upper}, {"size", zip.size()}}
                          .dump());
  publish("1.0", zip);
  EXPECT_EQ(sync_message(), "current");
  EXPECT_EQ(host_.count("/game_classifier/1.0.zip"), 0);
  EXPECT_EQ(active_release(), "1.0");
  EXPECT_FALSE(fs::exists(store_dir() / "version.json"));
}

TEST_F(ReleaseSyncTest, CleanUpKeepsTheActiveReleaseOnly) {
  cleanup_inactive_game_classifiers(services_);  // never installed: nothing to do, nothing logged
  EXPECT_EQ(log_text().find("failed to clean inactive classifier releases"), std::string::npos);
  publish("1.0", ReleaseFiles("1.0").zip());
  ASSERT_EQ(sync_message(), "installed 1.0");
  ReleaseFiles("0.9").write(store_dir() / "0.9");
  fs::create_directories(store_dir() / ".install-game-classifier-1234");
  fs::create_directories(store_dir() / ".invalid-1.0-5678");
  testing_support::test_release::write(store_dir() / "version.tmp", "{}");
  testing_support::test_release::write(store_dir() / "notes.txt", "kept");
  cleanup_inactive_game_classifiers(services_);
  EXPECT_EQ(store_entries(), (std::vector<std::string>{"1.0", "notes.txt"}));
  EXPECT_EQ(active_release(), "1.0");
}

TEST_F(ReleaseSyncTest, CleanUpAtExitGivesUpWhileASyncHoldsTheLock) {
  publish("1.0", ReleaseFiles("1.0").zip());
  host_.hold("/game_classifier/1.0.zip");
  auto sync = std::async(std::launch::async, [this] { return sync_message(); });
  while (host_.count("/game_classifier/1.0.zip") == 0 &&
         sync.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
  }
  rt_.resources.exiting.store(true);
  cleanup_inactive_game_classifiers(services_);
  host_.release();
  EXPECT_EQ(sync.get(), local_ai::resources::kExitingMessage);
  EXPECT_NE(log_text().find("failed to clean inactive classifier releases: " +
                            std::string(local_ai::resources::kExitingMessage)),
            std::string::npos)
      << log_text();
}

TEST(ReleaseArchive, EntryNamesStayBelowTheDestinationAndSizesAreBounded) {
  struct Case {
    std::string name;
    std::string expected;  // the relative path, or the message
  };
  const std::vector<Case> cases = {
      {"a/b.txt", "a/b.txt"}, {"a/../b", "b"},   {"./a", "a"},
      {"", ""},               {"../x", "unsafe ZIP entry: ../x"}, {"/etc/x", "unsafe ZIP entry: /etc/x"},
      {"a/../../x", "unsafe ZIP entry: a/../../x"},
  };
  for (const Case& c : cases) {
    auto path = perception::classifier_sync::enclosed_name(c.name);
    EXPECT_EQ(path ? path->string() : path.error().message(), c.expected) << c.name;
  }
  const std::string zip = testing_support::zip_bytes({{"a.bin", std::string(600, 'a')}, {"b.bin", std::string(400, 'b')}});
  EXPECT_TRUE(perception::classifier_sync::check_archive_bytes(zip, 1000));
  auto over = perception::classifier_sync::check_archive_bytes(zip, 999);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "extracted game config exceeds the allowed size");
}

}  // namespace
