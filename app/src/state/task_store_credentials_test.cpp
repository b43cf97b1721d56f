// The provider key of the settings lives in the real Secret Service (a private keyring on a
// private bus); state.json only holds the empty placeholder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>

#include "common/files/paths.hpp"
#include "common/crypto/uuid.hpp"
#include "common/log/logger.hpp"
#include "state/task_store.hpp"
#include "testing/private_keyring.hpp"
#include "testing/text_files.hpp"

namespace fs = std::filesystem;
using state::AppConfig;
using state::TaskStore;
using ::testing::HasSubstr;

namespace {

using testing_support::read_text;

bool any_file_below_holds(const fs::path& root, const std::string& needle) {
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() && read_text(entry.path()).find(needle) != std::string::npos) return true;
  }
  return false;
}

class StoreCredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& keyring = testing_support::PrivateKeyring::instance();
    ASSERT_TRUE(keyring.start_keyring()) << keyring.error();
    dir_ = fs::temp_directory_path() / ("kestrova-cred-" + common::crypto::uuid_v4());
    fs::create_directories(dir_ / "logs");
    file_ = dir_ / "state.json";
    secret_ = "sk-test-" + common::crypto::uuid_v4();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::shared_ptr<state::CredentialStore> keyring() { return state::secret_service(dir_.string()); }
  std::shared_ptr<TaskStore> open() {
    // Log lines go to a file in the data folder, as the daily log does.
    return TaskStore::open(file_, {keyring(), [this](std::string_view l, std::string_view c, std::string_view m) {
                                     std::ofstream(dir_ / "logs" / "client.log", std::ios::app)
                                         << l << " " << c << " " << m << "\n";
                                   }});
  }
  std::string file_key() { return nlohmann::json::parse(read_text(file_))["config"]["providerApiKey"].get<std::string>(); }

  fs::path dir_;
  fs::path file_;
  std::string secret_;
};

TEST_F(StoreCredentialsTest, TheKeyIsKeptInTheKeyringAndComesBack) {
  {
    auto store = open();
    AppConfig config = AppConfig::defaults({});
    config.providerApiKey = secret_;
    auto saved = store->save_config(config);
    ASSERT_TRUE(saved.has_value()) << saved.error();
    EXPECT_EQ(saved->providerApiKey, secret_) << "callers see the value";
    EXPECT_EQ(store->config()->providerApiKey, secret_);
    EXPECT_THAT(state::write_config_ui(*store->config()), HasSubstr(secret_)) << "the settings screen edits it";
  }
  EXPECT_EQ(file_key(), "");
  EXPECT_FALSE(any_file_below_holds(dir_, secret_)) << "neither the data folder nor the logs hold the value";
  EXPECT_EQ(keyring()->lookup("providerApiKey")->value_or(""), secret_);

  auto reopened = open();
  EXPECT_EQ(reopened->config()->providerApiKey, secret_);

  // Clearing the key removes the item, so it does not come back at the next start.
  ASSERT_TRUE(reopened->update_config([](AppConfig& c) { c.providerApiKey.clear(); }).has_value());
  EXPECT_FALSE(keyring()->lookup("providerApiKey")->has_value());
  EXPECT_EQ(open()->config()->providerApiKey, "");
}

TEST_F(StoreCredentialsTest, AKeyStillInTheFileMovesToTheKeyringAtTheNextSave) {
  nlohmann::ordered_json doc = {
      {"config", {{"userId", "u"}, {"serverUrl", state::builtin_service_url()}, {"providerApiKey", secret_}}},
      {"tasks", nlohmann::ordered_json::array()}};
  std::ofstream(file_) << doc.dump(2);
  auto store = open();
  EXPECT_EQ(store->config()->providerApiKey, secret_);
  EXPECT_EQ(file_key(), secret_) << "loading alone rewrites nothing";
  ASSERT_TRUE(store->update_config([](AppConfig& c) { c.usageAnalytics = false; }).has_value());
  EXPECT_EQ(file_key(), "");
  EXPECT_EQ(keyring()->lookup("providerApiKey")->value_or(""), secret_);
  EXPECT_FALSE(any_file_below_holds(dir_, secret_));
}

TEST_F(StoreCredentialsTest, ARefusingKeyringFailsOnlyTheSaveThatChangesTheKey) {
  auto store = open();
  AppConfig config = AppConfig::defaults({});
  config.providerApiKey = "sk-old-" + common::crypto::uuid_v4();
  ASSERT_TRUE(store->save_config(config).has_value());
  const std::string before = read_text(file_);

  auto& daemon = testing_support::PrivateKeyring::instance();
  daemon.stop_keyring();
  config.providerApiKey = secret_;
  auto refused = store->save_config(config);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message(), HasSubstr("could not keep the provider API key in the credential store"));
  EXPECT_EQ(read_text(file_), before);
  EXPECT_FALSE(any_file_below_holds(dir_, secret_)) << "never written in clear text instead";

  // Other changes are saved while the new key is pending, with the placeholder...
  ASSERT_TRUE(store->update_config([](AppConfig& c) { c.proxyMode = "system"; }).has_value());
  EXPECT_EQ(file_key(), "");
  EXPECT_FALSE(any_file_below_holds(dir_, secret_));
  // ...and the key goes out with the next save of the settings once the keyring is back.
  ASSERT_TRUE(daemon.start_keyring()) << daemon.error();
  auto saved = store->save_config_preserving_onboarding(*store->config());
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(keyring()->lookup("providerApiKey")->value_or(""), secret_);
  EXPECT_EQ(open()->config()->proxyMode, "system");
  EXPECT_EQ(open()->config()->providerApiKey, secret_);
}

TEST_F(StoreCredentialsTest, AnUnreadableKeyringAtStartLeavesTheItemAlone) {
  {
    auto store = open();
    AppConfig config = AppConfig::defaults({});
    config.providerApiKey = secret_;
    ASSERT_TRUE(store->save_config(config).has_value());
  }
  auto& daemon = testing_support::PrivateKeyring::instance();
  daemon.stop_keyring();
  auto store = open();
  EXPECT_EQ(store->config()->providerApiKey, "");
  EXPECT_THAT(read_text(dir_ / "logs" / "client.log"), HasSubstr("warn config could not read the provider API key"));
  ASSERT_TRUE(store->update_config([](AppConfig& c) { c.proxyMode = "system"; }).has_value())
      << "saving other settings still works";
  ASSERT_TRUE(daemon.start_keyring()) << daemon.error();
  EXPECT_EQ(open()->config()->providerApiKey, secret_) << "the key was not cleared by the empty placeholder";
}

// The store as the application opens it: the real Secret Service and the real daily log.
TEST_F(StoreCredentialsTest, TheApplicationsStoreKeepsTheKeyOutOfTheDataFolderAndTheLog) {
  struct RestoreEnv {
    std::optional<std::string> data = get("XDG_DATA_HOME"), name = get("KESTROVA_APP_DATA_DIR_NAME");
    static std::optional<std::string> get(const char* n) {
      const char* v = std::getenv(n);
      return v ? std::optional<std::string>(v) : std::nullopt;
    }
    static void put(const char* n, const std::optional<std::string>& v) {
      v ? ::setenv(n, v->c_str(), 1) : ::unsetenv(n);
    }
    ~RestoreEnv() {
      put("XDG_DATA_HOME", data);
      put("KESTROVA_APP_DATA_DIR_NAME", name);
    }
  } restore;
  ::setenv("XDG_DATA_HOME", dir_.c_str(), 1);
  ::setenv("KESTROVA_APP_DATA_DIR_NAME", "KestrovaTest", 1);
  auto data_dir = common::files::AppPaths::from_environment().data_dir();
  ASSERT_TRUE(data_dir.has_value()) << data_dir.error();
  // The daily log is one per process: only a process whose log this test opens can check it
  // (ctest runs every test in a process of its own).
  const bool own_log = !common::log::current_log_path().has_value();
  common::log::init_session(common::files::AppPaths::from_environment().data);
  ASSERT_TRUE(common::log::current_log_path().has_value());
  const fs::path state = *data_dir / "state.json";
  {
    auto store = TaskStore::open(state);
    AppConfig config = AppConfig::defaults({});
    config.providerApiKey = secret_;
    auto saved = store->save_config(config);
    ASSERT_TRUE(saved.has_value()) << saved.error();
  }
  // A start with the keyring gone logs a warning (without the value) to the daily log.
  auto& daemon = testing_support::PrivateKeyring::instance();
  daemon.stop_keyring();
  EXPECT_EQ(TaskStore::open(state)->config()->providerApiKey, "");
  ASSERT_TRUE(daemon.start_keyring()) << daemon.error();
  EXPECT_EQ(TaskStore::open(state)->config()->providerApiKey, secret_);

  if (own_log) {
    EXPECT_THAT(read_text(*common::log::current_log_path()), HasSubstr("could not read the provider API key"));
  }
  EXPECT_FALSE(any_file_below_holds(dir_, secret_));
  EXPECT_EQ(state::secret_service(data_dir->string())->lookup("providerApiKey")->value_or(""), secret_);
}

}  // namespace
