#include "service/config_commands.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "testing/text_files.hpp"
#include "testing/memory_credential_store.hpp"
#include "testing/runtime_env.hpp"

namespace {

namespace fs = std::filesystem;
using service::SaveConfigArgs;
using state::AppConfig;

using testing_support::read_text;

class ConfigCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keyring_ = std::make_shared<testing_support::MemoryCredentialStore>();
    fs::create_directories(home_.data_dir());
    store_ = state::TaskStore::open(home_.data_dir() / "state.json", {keyring_, nullptr});
  }
  static SaveConfigArgs minimal() {
    SaveConfigArgs a;
    a.serverUrl = "";
    a.candidateStrategy = "rolling_window";
    return a;
  }

  testing_support::ScratchDataHome home_;
  std::shared_ptr<testing_support::MemoryCredentialStore> keyring_;
  std::shared_ptr<state::TaskStore> store_;
};

TEST_F(ConfigCommandsTest, AFirstSaveFillsEveryDefault) {
  auto saved = service::save_config(*store_, minimal(), {});
  ASSERT_TRUE(saved) << saved.error();
  const AppConfig& c = *saved;
  EXPECT_EQ(c.userId, "anonymous");
  EXPECT_EQ(c.installId.size(), 36u);
  EXPECT_EQ(c.installId[14], '4') << "a version-4 UUID";
  EXPECT_EQ(c.serverUrl, state::builtin_service_url()) << "the sent address never reaches the store";
  EXPECT_EQ(c.proxyMode, "none");
  EXPECT_EQ(c.clipStorageLocation, state::default_clip_storage_location(home_.data_dir()));
  EXPECT_EQ(c.candidateStrategy, "sliding_window");
  EXPECT_EQ(c.recognitionMode, "local");
  EXPECT_EQ(c.localAiBackend, "auto");
  EXPECT_EQ(c.localRecognitionModel, "medium");
  EXPECT_EQ(c.providerBaseUrl, "");
  EXPECT_EQ(c.providerContextTokens, 32768u);
  EXPECT_EQ(c.cloudRecognitionModel, "balanced");
  EXPECT_EQ(c.localNotifications, state::NotificationPreferences{});
  EXPECT_TRUE(c.preventSystemSleep);
  EXPECT_TRUE(c.usageAnalytics);
  EXPECT_TRUE(c.enableHardwareDecode);
  EXPECT_FALSE(c.productionDefaults);
  EXPECT_EQ(c.whisperModel, "small");
  EXPECT_EQ(store_->config()->installId, c.installId);
}

TEST_F(ConfigCommandsTest, BringsEverySettingIntoItsCanonicalForm) {
  SaveConfigArgs a = minimal();
  a.localAiBackend = "  CUDA ";
  a.localRecognitionModel = "Large";
  a.providerBaseUrl = "  https://10.0.0.5:8080/v1/  ";
  a.providerContextTokens = 1000;
  a.cloudRecognitionModel = " fast ";
  a.recognitionMode = "provider";
  a.proxyMode = " system ";
  a.whisperModel = "large-v3";
  a.candidateStrategy = "EMOTION_ANCHOR";
  auto c = service::save_config(*store_, a, {}).value();
  EXPECT_EQ(c.localAiBackend, "cuda");
  EXPECT_EQ(c.localRecognitionModel, "medium") << "no case folding";
  EXPECT_EQ(c.providerBaseUrl, "https://10.0.0.5:8080/v1");
  EXPECT_EQ(c.providerContextTokens, 32768u);
  EXPECT_EQ(c.cloudRecognitionModel, "fast");
  EXPECT_EQ(c.recognitionMode, "custom");
  EXPECT_EQ(c.proxyMode, "system");
  EXPECT_EQ(c.whisperModel, "small");
  EXPECT_EQ(c.candidateStrategy, "auto");

  a = minimal();
  a.localAiBackend = "metal";
  a.localRecognitionModel = "advanced";
  a.providerContextTokens = 100000;
  c = service::save_config(*store_, a, {}).value();
  EXPECT_EQ(c.localAiBackend, "auto");
  EXPECT_EQ(c.localRecognitionModel, "advanced");
  EXPECT_EQ(c.providerContextTokens, 65536u);
  EXPECT_EQ(c.proxyMode, "system") << "an absent setting keeps the stored one";
  EXPECT_EQ(c.recognitionMode, "custom");
}

TEST_F(ConfigCommandsTest, FallsBackToStoredValuesByTheirRules) {
  AppConfig stored = AppConfig::defaults({});
  stored.userId = "   ";
  stored.providerContextTokens = 20000;
  stored.enableHardwareDecode = false;
  stored.preventSystemSleep = false;
  ASSERT_TRUE(store_->save_config(stored));
  auto c = service::save_config(*store_, minimal(), {}).value();
  EXPECT_EQ(c.userId, "anonymous");
  EXPECT_EQ(c.providerContextTokens, 32768u) << "a stored value is clamped too";
  EXPECT_TRUE(c.enableHardwareDecode) << "an omitted switch means on, whatever was stored";
  EXPECT_FALSE(c.preventSystemSleep) << "an omitted sleep switch keeps the stored one";
  EXPECT_EQ(c.installId, stored.installId);

  stored.userId = "user-7";
  ASSERT_TRUE(store_->save_config(stored));
  SaveConfigArgs a = minimal();
  a.userId = "   ";
  EXPECT_EQ(service::save_config(*store_, a, {}).value().userId, "user-7");
  a.userId = " user-8 ";
  EXPECT_EQ(service::save_config(*store_, a, {}).value().userId, "user-8");
}

// The custom provider's key goes to the credential store; state.json never holds it.
TEST_F(ConfigCommandsTest, KeepsTheProviderKeyOutOfTheStateFile) {
  SaveConfigArgs a = minimal();
  a.providerApiKey = "  sk-secret-123 ";
  auto c = service::save_config(*store_, a, {});
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->providerApiKey, "sk-secret-123");
  EXPECT_EQ(keyring_->items.at(std::string(state::kProviderApiKeyItem)), "sk-secret-123");
  EXPECT_EQ(read_text(home_.data_dir() / "state.json").find("sk-secret-123"), std::string::npos);

  keyring_->refuse = true;
  a.providerApiKey = "sk-other";
  auto refused = service::save_config(*store_, a, {});
  EXPECT_FALSE(refused) << "a refused keyring fails the save rather than storing the key in clear";
  EXPECT_EQ(read_text(home_.data_dir() / "state.json").find("sk-other"), std::string::npos);
}

TEST_F(ConfigCommandsTest, LoadRepairsTheWhisperModelAndARestartedOnboarding) {
  EXPECT_FALSE(service::load_config(*store_)) << "nothing stored yet";
  AppConfig stored = AppConfig::defaults({});
  stored.whisperModel = "medium";
  stored.restartOnboarding = true;
  stored.onboarding = common::json::Value(nlohmann::ordered_json{{"status", "done"}});
  ASSERT_TRUE(store_->save_config(stored));
  auto loaded = service::load_config(*store_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->whisperModel, "small");
  EXPECT_FALSE(loaded->restartOnboarding);
  EXPECT_EQ(store_->config()->whisperModel, "small") << "the repair is stored";
  auto onboarding = state::config_to_value(*loaded)["onboarding"];
  EXPECT_EQ(onboarding["version"], 4);
  EXPECT_EQ(onboarding["status"], "not_started");
  EXPECT_EQ(onboarding["computeChoice"], nullptr);
  EXPECT_EQ(onboarding["sampleInstalled"], false);
  EXPECT_EQ(onboarding.size(), 17u);
  EXPECT_EQ(onboarding.begin().key(), "autoPublishTutorialCompleted") << "keys in sorted order";
}

TEST(OpenExternalUrl, OpensOnlyWebLinksAndTheContactLink) {
  testing_support::ScratchDataHome home;
  const fs::path opener = home.root() / "opener";
  const fs::path seen = home.root() / "seen";
  std::ofstream(opener) << "#!/bin/sh\necho \"$@\" >> '" << seen.string() << "'\n[ \"$1\" != http://fail ]\n";
  fs::permissions(opener, fs::perms::owner_all);
  struct Case {
    std::string url;
    std::string error;  // empty: opened
  };
  const Case cases[] = {
      {"  http://a  ", ""},
      {"https://kestrova.example/help", ""},
      {"MAILTO:SUPPORT@KESTROVA.APP", ""},
      {"ftp://a", "Only http(s) URLs and the Kestrova contact email can be opened externally"},
      {"HTTP://a", "Only http(s) URLs and the Kestrova contact email can be opened externally"},
      {"/etc/passwd", "Only http(s) URLs and the Kestrova contact email can be opened externally"},
      {"mailto:someone@else.example", "Only http(s) URLs and the Kestrova contact email can be opened externally"},
      {"http://fail", "open exited with status exit status: 1"},
  };
  for (const auto& c : cases) {
    auto opened = service::open_external_url(c.url, {}, opener.string());
    EXPECT_EQ(opened ? std::string() : opened.error().message(), c.error) << c.url;
  }
  EXPECT_EQ(read_text(seen), "http://a\nhttps://kestrova.example/help\nMAILTO:SUPPORT@KESTROVA.APP\nhttp://fail\n");
  EXPECT_TRUE(service::open_external_url("http://a", {}, (home.root() / "missing").string())
                  .error()
                  .message()
                  .starts_with("failed to open browser: "));
}

TEST(ConfigHelpers, NumericFieldReadsOnlyNumbers) {
  auto v = nlohmann::ordered_json::parse(R"({"a":12,"b":-3,"c":1.5,"d":"12","e":null})");
  EXPECT_EQ(service::numeric_field(v, "a"), 12.0);
  EXPECT_EQ(service::numeric_field(v, "b"), -3.0);
  EXPECT_EQ(service::numeric_field(v, "c"), 1.5);
  EXPECT_EQ(service::numeric_field(v, "d"), std::nullopt);
  EXPECT_EQ(service::numeric_field(v, "e"), std::nullopt);
  EXPECT_EQ(service::numeric_field(v, "x"), std::nullopt);
  EXPECT_EQ(service::numeric_field(nlohmann::ordered_json::array(), "a"), std::nullopt);
}

}  // namespace
