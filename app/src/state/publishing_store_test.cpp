#include "state/publishing_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <fstream>
#include <thread>
#include <iterator>
#include <stdexcept>

#include "common/files/atomic_file.hpp"
#include "common/internal_error.hpp"
#include "common/crypto/uuid.hpp"
#include "state/credential_store.hpp"
#include "common/log/logger.hpp"
#include "testing/private_keyring.hpp"
#include "testing/runtime_env.hpp"

namespace state {
// Reaches the store's locks, so that tests can leave one poisoned.
struct PublishingStoreInternals {
  static void poison_data(PublishingStore& store) {
    try {
      auto guard = store.data_.lock();
      throw std::runtime_error("a change failed");
    } catch (const std::runtime_error&) {
    }
  }
  static void poison_save(PublishingStore& store) {
    try {
      auto guard = store.save_lock_.lock();
      throw std::runtime_error("a save failed");
    } catch (const std::runtime_error&) {
    }
  }
};
}  // namespace state

namespace {

namespace fs = std::filesystem;
using namespace state;
using testing_support::PrivateKeyring;

std::string strip_position(const std::string& message) {
  const auto at = message.rfind(" at line ");
  return at == std::string::npos ? message : message.substr(0, at);
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_all(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

bool any_file_holds(const fs::path& root, const std::string& needle) {
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() && read_all(entry.path()).find(needle) != std::string::npos) return true;
  }
  return false;
}

const std::string kTask =
    R"({"localPublishId":"p1","platform":"youtube","sourceVideoPath":"/v/1.mp4","title":"T","description":"D",)"
    R"("categoryId":"20","privacyStatus":"private","status":"queued","uploadProgress":0,"createdAt":"2024-05-02",)"
    R"("updatedAt":"2024-05-02"})";

std::string channel_json(const std::string& id, const std::string& token_extra = R"(,"refreshToken":"")") {
  return R"({"channelId":")" + id + R"(","title":"Channel )" + id +
         R"(","scopes":["upload"],"connectedAt":"c","token":{"accessToken":"")" + token_extra +
         R"(,"expiresAt":5,"scopes":["upload"]}})";
}

TEST(PublishingRecords, ReadingRulesOfTheDocument) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // without the position; empty: reads
  };
  const std::string task_without_progress = R"({"localPublishId":"p1","platform":"youtube","sourceVideoPath":"/v",)"
                                            R"("title":"T","description":"D","categoryId":"20","privacyStatus":"p",)"
                                            R"("status":"queued","createdAt":"a","updatedAt":"a"})";
  auto doc = [](const std::string& settings, const std::string& rest = R"("tasks":[])") {
    return R"({"settings":)" + settings + "," + rest + "}";
  };
  auto preset = [&](const std::string& days) {
    return doc(R"({"schedulePresets":[{"id":"a","intervalDays":)" + days + R"(,"time":"09:00"}]})");
  };
  auto expires = [&](const std::string& value) {
    return doc("{}", R"("tasks":[],"youtubeToken":{"accessToken":"","expiresAt":)" + value + R"(,"scopes":[]})");
  };
  auto views = [&](const std::string& value) {
    std::string task = kTask;
    task.insert(task.size() - 1, R"(,"metrics":{"viewCount":)" + value + "}");
    return doc("{}", R"("tasks":[)" + task + "]");
  };
  const std::vector<Case> cases = {
      {"empty object", "{}", "missing field `settings`"},
      {"no tasks", doc("{}", R"("youtubeAccounts":[])"), "missing field `tasks`"},
      {"settings and tasks only", doc("{}"), ""},
      {"repeated root key", doc("{}", R"("tasks":[],"tasks":[])"), "duplicate field `tasks`"},
      {"trailing content", doc("{}") + " {}", "trailing characters"},
      {"presets null", doc(R"({"schedulePresets":null})"), "invalid type: null, expected a sequence"},
      {"accounts null", doc("{}", R"("tasks":[],"youtubeAccounts":null)"), "invalid type: null, expected a sequence"},
      {"pending oauth null", doc(R"({"youtubePendingOauth":null})"), ""},
      {"pending oauth spelled otherwise", doc(R"({"youtubePendingOAuth":{"state":"s"}})"), ""},
      {"pending oauth without redirect",
       doc(R"({"youtubePendingOauth":{"state":"s","codeVerifier":"v","createdAt":"c"}})"),
       "missing field `redirectUri`"},
      {"task without progress", doc("{}", R"("tasks":[)" + task_without_progress + "]"),
       "missing field `uploadProgress`"},
      {"task as text", doc("{}", R"("tasks":["p1"])"), "invalid type: string \"p1\", expected struct PublishingTask"},
      {"interval -1", preset("-1"), "invalid value: integer `-1`, expected u32"},
      {"interval 1.5", preset("1.5"), "invalid type: floating point `1.5`, expected u32"},
      {"interval 2^32", preset("4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {"interval 0", preset("0"), ""},
      {"interval max", preset("4294967295"), ""},
      {"expiry 2^64", expires("18446744073709551616"),
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"expiry -1", expires("-1"), "invalid value: integer `-1`, expected u64"},
      {"expiry max", expires("18446744073709551615"), ""},
      {"views 1.5", views("1.5"), "invalid type: floating point `1.5`, expected u64"},
      {"views max", views("18446744073709551615"), ""},
      {"channel without token",
       doc("{}", R"("tasks":[],"youtubeAccounts":[{"channelId":"c","title":"t","scopes":[],"connectedAt":"x"}])"),
       "missing field `token`"},
      {"account without scopes", doc("{}", R"("tasks":[],"youtubeAccount":{"accountId":"a","connectedAt":"x"})"),
       "missing field `scopes`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto data = read_store_data(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(data.has_value()) << data.error();
    } else {
      ASSERT_FALSE(data.has_value());
      EXPECT_EQ(strip_position(data.error().message()), c.error);
      EXPECT_NE(data.error().message().find(" at line 1 column "), std::string::npos) << data.error();
    }
  }
}

TEST(PublishingRecords, FileFormKeepsEveryKeyInOrder) {
  std::string task = kTask;
  task.insert(task.size() - 1, R"(,"metrics":{},"extraField":[1,{"x":2}],"uploadProgress":42)");
  task.replace(task.find(R"("uploadProgress":0,)"), 19, "");
  const std::string text = R"({"settings":{"unknown":1},"tasks":[)" + task +
                           R"(],"youtubeToken":{"accessToken":"","expiresAt":7,"scopes":["a"]},"other":{}})";
  auto data = read_store_data(text);
  ASSERT_TRUE(data.has_value()) << data.error();
  EXPECT_EQ(data->tasks.at(0).upload_progress, 42.0);
  EXPECT_EQ(write_store_data(*data),
            "{\n"
            "  \"settings\": {\n"
            "    \"lastPlatform\": null,\n"
            "    \"youtubeDefaultChannelId\": null,\n"
            "    \"youtubeMetricLastRequestedAt\": null,\n"
            "    \"youtubeClientId\": null,\n"
            "    \"youtubeClientSecret\": null,\n"
            "    \"youtubePendingOauth\": null,\n"
            "    \"schedulePresets\": []\n"
            "  },\n"
            "  \"tasks\": [\n"
            "    {\n"
            "      \"localPublishId\": \"p1\",\n"
            "      \"platform\": \"youtube\",\n"
            "      \"sourceVideoPath\": \"/v/1.mp4\",\n"
            "      \"sourceProjectId\": null,\n"
            "      \"sourceClipId\": null,\n"
            "      \"thumbnailPath\": null,\n"
            "      \"title\": \"T\",\n"
            "      \"description\": \"D\",\n"
            "      \"categoryId\": \"20\",\n"
            "      \"privacyStatus\": \"private\",\n"
            "      \"scheduledAt\": null,\n"
            "      \"selectedChannelId\": null,\n"
            "      \"youtubeVideoId\": null,\n"
            "      \"youtubeUrl\": null,\n"
            "      \"status\": \"queued\",\n"
            "      \"uploadProgress\": 42.0,\n"
            "      \"currentErrorCode\": null,\n"
            "      \"currentErrorMessage\": null,\n"
            "      \"createdAt\": \"2024-05-02\",\n"
            "      \"updatedAt\": \"2024-05-02\",\n"
            "      \"publishedAt\": null,\n"
            "      \"lastMetricSyncedAt\": null,\n"
            "      \"metrics\": {\n"
            "        \"viewCount\": null,\n"
            "        \"likeCount\": null,\n"
            "        \"commentCount\": null,\n"
            "        \"fetchedAt\": null\n"
            "      }\n"
            "    }\n"
            "  ],\n"
            "  \"youtubeAccounts\": [],\n"
            "  \"youtubeAccount\": null,\n"
            "  \"youtubeToken\": {\n"
            "    \"accessToken\": \"\",\n"
            "    \"refreshToken\": null,\n"
            "    \"expiresAt\": 7,\n"
            "    \"scopes\": [\n"
            "      \"a\"\n"
            "    ]\n"
            "  }\n"
            "}");
  // Metrics given as null or left out are no metrics.
  auto none = read_store_data(R"({"settings":{},"tasks":[)" + kTask + "]}");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->tasks.at(0).metrics.has_value());
}

TEST(PublishingRecords, SettingsArgumentReadsAsAParsedValue) {
  auto settings = read_settings_value(nlohmann::ordered_json::parse(
      R"({"lastPlatform":"youtube","lastPlatform":"tiktok","schedulePresets":[{"id":"a","intervalDays":2,"time":"9"}]})"));
  ASSERT_TRUE(settings.has_value()) << settings.error();
  EXPECT_EQ(settings->last_platform, "tiktok");
  ASSERT_EQ(settings->schedule_presets.size(), 1u);
  auto bad = read_settings_value(nlohmann::ordered_json::parse(R"({"schedulePresets":null})"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid type: null, expected a sequence");
  EXPECT_EQ(nlohmann::ordered_json(settings_json(PublishingSettings{})).dump(),
            R"({"lastPlatform":null,"youtubeDefaultChannelId":null,"youtubeMetricLastRequestedAt":null,)"
            R"("youtubeClientId":null,"youtubeClientSecret":null,"youtubePendingOauth":null,"schedulePresets":[]})");
}

// ---- the store, against the real Secret Service of a private session ----------------------

class PublishingStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& keyring = PrivateKeyring::instance();
    ASSERT_TRUE(keyring.start_keyring()) << keyring.error();
    path_ = home_.data_dir() / "publishing-state.json";
    credentials_ = state::secret_service(home_.data_dir().string());
  }

  std::shared_ptr<PublishingStore> open() { return PublishingStore::create(path_, credentials_); }
  std::optional<std::string> item(const std::string& name) {
    auto found = credentials_->lookup(name);
    EXPECT_TRUE(found.has_value());
    return found ? *found : std::nullopt;
  }

  testing_support::ScratchDataHome home_;
  fs::path path_;
  std::shared_ptr<state::CredentialStore> credentials_;
};

TEST_F(PublishingStoreTest, NoDocumentGivesTheEmptyStateAndWritesNothing) {
  auto store = open();
  EXPECT_EQ(write_state_compact(store->state()),
            R"({"settings":{"lastPlatform":null,"youtubeDefaultChannelId":null,"youtubeMetricLastRequestedAt":null,)"
            R"("youtubeClientId":null,"youtubeClientSecret":null,"youtubePendingOauth":null,"schedulePresets":[]},)"
            R"("tasks":[],"youtubeAccounts":[],"youtubeAccount":null})");
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_FALSE(fs::exists(home_.data_dir()));
}

TEST_F(PublishingStoreTest, UnparsableDocumentsLeaveACopyAndALine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", "missing field `settings` at line 1 column 2"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"not json", "expected ident at line 1 column 2"},
      {"{\n  \"settings\": {},\n  \"tasks\": [],\n  \"tasks\": []\n}", "duplicate field `tasks` at line 4 column 9"},
      {R"({"settings":{},"tasks":[]} x)", "trailing characters at line 1 column 28"},
  };
  for (const auto& [bytes, error] : cases) {
    SCOPED_TRACE(bytes);
    write_all(path_, bytes);
    write_all(fs::path(path_.string() + ".corrupt"), "an older copy");
    testing::internal::CaptureStderr();
    auto store = open();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "failed to parse Kestrova publishing state file " + path_.string() + ": " + error + "\n");
    EXPECT_EQ(read_all(path_.string() + ".corrupt"), bytes);
    EXPECT_EQ(read_all(path_), bytes) << "the file stays until the next save";
    auto state = store->state();
    EXPECT_TRUE(state.tasks.empty());
    EXPECT_FALSE(state.youtube_account.has_value());
  }
  // The next save writes a valid document over it.
  testing::internal::CaptureStderr();
  auto store = open();
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(store->save().has_value());
  EXPECT_TRUE(read_store_data(read_all(path_)).has_value());
}

// A document that exists but cannot be read is damaged, not missing: it gets the same copy
// and line as an unparsable one, so the next save never replaces the channels unseen.
TEST_F(PublishingStoreTest, UnreadableDocumentsAreKeptAsideLikeUnparsableOnes) {
  const bool own_log = !common::log::current_log_path().has_value();
  common::log::init_session(common::files::AppPaths::from_environment().data);
  const std::string not_utf8 = "{\"settings\":{\"lastPlatform\":\"\xff\"},\"tasks\":[]}";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string reason;               // the end of the standard-error line
    std::optional<std::string> copy;  // the bytes of the ".corrupt" copy, none when there is none
  };
  const std::vector<Case> cases = {
      {"not UTF-8", [&] { write_all(path_, not_utf8); }, "stream did not contain valid UTF-8", not_utf8},
      {"a folder in its place", [&] { fs::create_directories(path_); }, "Is a directory", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(path_, ec);
    fs::remove(path_.string() + ".corrupt", ec);
    c.make();
    testing::internal::CaptureStderr();
    auto store = open();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("failed to parse Kestrova publishing state file " + path_.string() + ": ", 0), 0u) << err;
    EXPECT_THAT(err, testing::EndsWith(c.reason + "\n"));
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    if (c.copy) {
      EXPECT_EQ(read_all(path_.string() + ".corrupt"), *c.copy) << "byte-identical copy";
      EXPECT_EQ(read_all(path_), *c.copy) << "the file stays until the next save";
    }
    EXPECT_FALSE(store->state().settings.last_platform.has_value());
    EXPECT_TRUE(store->state().tasks.empty());
  }
  if (own_log) {
    const std::string log = read_all(*common::log::current_log_path());
    EXPECT_NE(log.find("failed to parse publishing state file path=" + path_.string() +
                       " | stream did not contain "
                       "valid UTF-8"),
              std::string::npos)
        << log;
  }
}

TEST_F(PublishingStoreTest, OlderSingleAccountBecomesTheFirstChannel) {
  const std::string account = R"("youtubeAccount":{"accountId":"a1","scopes":["s1"],"connectedAt":"t0"})";
  const std::string token = R"("youtubeToken":{"accessToken":"at","refreshToken":"rt","expiresAt":9,"scopes":["x"]})";
  struct Case {
    std::string name;
    std::string settings;
    std::string rest;
    size_t channels;
    std::string current_account;  // accountId of the snapshot's youtubeAccount, "" for null
    std::optional<std::string> default_channel;
  };
  const std::vector<Case> cases = {
      {"moves", "{}", account + "," + token, 1, "a1", "a1"},
      {"keeps another default", R"({"youtubeDefaultChannelId":"zz"})", account + "," + token, 1, "a1", "zz"},
      {"no token", "{}", account, 0, "a1", std::nullopt},
      {"no account id", "{}", R"("youtubeAccount":{"scopes":[],"connectedAt":"t0"},)" + token, 0, "", std::nullopt},
      {"channels present", "{}", R"("youtubeAccounts":[)" + channel_json("c1") + "]," + account + "," + token, 1, "c1",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_all(path_, R"({"settings":)" + c.settings + R"(,"tasks":[],)" + c.rest + "}");
    auto store = open();
    auto state = store->state();
    ASSERT_EQ(state.youtube_accounts.size(), c.channels);
    EXPECT_EQ(state.settings.youtube_default_channel_id, c.default_channel);
    if (c.current_account.empty()) {
      ASSERT_TRUE(state.youtube_account.has_value()) << "a copy of the stored account";
      EXPECT_FALSE(state.youtube_account->account_id.has_value());
    } else {
      ASSERT_TRUE(state.youtube_account.has_value());
      EXPECT_EQ(state.youtube_account->account_id, c.current_account);
    }
    if (c.name == "moves") {
      EXPECT_EQ(state.youtube_accounts[0].title, "YouTube channel");
      EXPECT_EQ(state.youtube_accounts[0].scopes, std::vector<std::string>{"s1"});
      EXPECT_EQ(state.youtube_account->display_name, "YouTube channel");
      const std::string before = read_all(path_);
      ASSERT_TRUE(store->save().has_value());
      auto saved = read_store_data(read_all(path_));
      ASSERT_TRUE(saved.has_value()) << saved.error();
      ASSERT_EQ(saved->youtube_accounts.size(), 1u);
      EXPECT_EQ(saved->youtube_accounts[0].channel_id, "a1");
      EXPECT_TRUE(saved->youtube_account.has_value());
      EXPECT_TRUE(saved->youtube_token.has_value());
      // Both copies of the token went to the credential store; a new store gets them back.
      EXPECT_EQ(saved->youtube_accounts[0].token.access_token, "");
      EXPECT_EQ(item(channel_access_token_item("a1")), "at");
      EXPECT_EQ(item(channel_refresh_token_item("a1")), "rt");
      EXPECT_EQ(item(kLegacyAccessTokenItem), "at");
      auto again = open();
      EXPECT_EQ(again->state().youtube_accounts.size(), 1u);
    }
  }
}

TEST_F(PublishingStoreTest, SnapshotChoosesTheCurrentChannelAndOrdersTasks) {
  auto task = [](const std::string& id, const std::string& created) {
    std::string t = kTask;
    t.replace(t.find("\"p1\""), 4, "\"" + id + "\"");
    t.replace(t.find(R"("createdAt":"2024-05-02")"), 24, R"("createdAt":")" + created + "\"");
    return t;
  };
  write_all(path_, R"({"settings":{"youtubeDefaultChannelId":"nope"},"tasks":[)" + task("a", "2024-05-02") + "," +
                       task("b", "2024-05-10") + "," + task("c", "") + "," + task("d", "2024-05-02") + "," +
                       task("e", "2024-05-02T1") + R"(],"youtubeAccounts":[)" + channel_json("c1") + "," +
                       channel_json("c2") + "]}");
  auto store = open();
  auto state = store->state();
  std::vector<std::string> order;
  for (const auto& t : state.tasks) order.push_back(t.local_publish_id);
  EXPECT_EQ(order, (std::vector<std::string>{"b", "e", "a", "d", "c"})) << "a text before its own extension";
  ASSERT_TRUE(state.youtube_account.has_value());
  EXPECT_EQ(state.youtube_account->account_id, "c1") << "a default naming no channel falls back to the first";

  PublishingSettings settings = state.settings;
  settings.youtube_default_channel_id = "c2";
  auto next = save_publishing_settings(*store, settings);
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_EQ(next->youtube_account->account_id, "c2");
  EXPECT_EQ(next->youtube_account->display_name, "Channel c2");
  // The stored order is untouched, and no token reaches the interface.
  auto saved = read_store_data(read_all(path_));
  EXPECT_EQ(saved->tasks.at(0).local_publish_id, "a");
  const std::string ui = write_state_compact(*next);
  EXPECT_EQ(ui.find("token"), std::string::npos) << ui;
  EXPECT_NE(ui.find(R"({"channelId":"c1","title":"Channel c1","thumbnailUrl":null,"scopes":["upload"],)"
                    R"("connectedAt":"c"})"),
            std::string::npos)
      << ui;
}

TEST_F(PublishingStoreTest, CredentialsLiveInTheSecretServiceOnly) {
  common::log::init_session(common::files::AppPaths::from_environment().data);
  const std::string secret = "client-secret-" + common::crypto::uuid_v4();
  const std::string verifier = "verifier-" + common::crypto::uuid_v4();
  const std::string access = "access-" + common::crypto::uuid_v4();
  const std::string refresh = "refresh-" + common::crypto::uuid_v4();
  // A document from before credentials moved out holds them in clear text.
  write_all(path_, R"({"settings":{},"tasks":[],"youtubeAccounts":[)" +
                       channel_json("c1", R"(,"refreshToken":")" + refresh + "\"") + "]}");
  {
    std::string text = read_all(path_);
    text.replace(text.find(R"("accessToken":"")"), 16, R"("accessToken":")" + access + "\"");
    write_all(path_, text);
  }
  auto store = open();
  PublishingSettings settings;
  settings.youtube_client_id = "client";
  settings.youtube_client_secret = secret;
  settings.youtube_pending_oauth = YoutubePendingOAuth{"st", verifier, "http://127.0.0.1/cb", "now"};
  auto state = save_publishing_settings(*store, settings);
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_EQ(state->settings.youtube_client_secret, secret) << "the interface edits the settings whole";

  const std::string file = read_all(path_);
  for (const auto& value : {secret, verifier, access, refresh}) {
    EXPECT_FALSE(any_file_holds(home_.root(), value)) << value;
  }
  EXPECT_NE(file.find(R"("youtubeClientSecret": "")"), std::string::npos);
  EXPECT_NE(file.find(R"("codeVerifier": "")"), std::string::npos);
  EXPECT_NE(file.find(R"("refreshToken": null)"), std::string::npos);
  EXPECT_EQ(item(kClientSecretItem), secret);
  EXPECT_EQ(item(kCodeVerifierItem), verifier);
  EXPECT_EQ(item(channel_access_token_item("c1")), access);

  // A new store fills the placeholders in again.
  auto again = open();
  EXPECT_EQ(again->state().settings.youtube_client_secret, secret);
  EXPECT_EQ(again->state().settings.youtube_pending_oauth->code_verifier, verifier);

  // Settings without a secret or a pending authorisation leave none behind.
  auto cleared = save_publishing_settings(*again, PublishingSettings{});
  ASSERT_TRUE(cleared.has_value()) << cleared.error();
  EXPECT_FALSE(cleared->settings.youtube_client_secret.has_value());
  EXPECT_FALSE(item(kClientSecretItem).has_value());
  EXPECT_FALSE(item(kCodeVerifierItem).has_value());
  EXPECT_EQ(item(channel_access_token_item("c1")), access) << "channel tokens stay";
}

TEST_F(PublishingStoreTest, RefusedCredentialFailsTheSaveAndKeepsTheFile) {
  auto store = open();
  ASSERT_TRUE(store->save().has_value());
  const std::string before = read_all(path_);
  PublishingSettings settings;
  settings.youtube_client_secret = "never-in-clear-text";
  settings.last_platform = "youtube";

  PrivateKeyring::instance().stop_keyring();
  auto refused = save_publishing_settings(*store, settings);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("credential store"), std::string::npos) << refused.error();
  EXPECT_EQ(read_all(path_), before);
  EXPECT_FALSE(fs::exists(common::files::temp_sibling(path_)));
  EXPECT_EQ(store->state().settings.last_platform, "youtube") << "the change stays in memory";

  ASSERT_TRUE(PrivateKeyring::instance().start_keyring());
  ASSERT_TRUE(store->save().has_value());
  auto saved = read_store_data(read_all(path_));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->settings.last_platform, "youtube");
  EXPECT_EQ(saved->settings.youtube_client_secret, "");
  EXPECT_FALSE(any_file_holds(home_.root(), "never-in-clear-text"));
}

TEST_F(PublishingStoreTest, FailedWriteKeepsTheNewSettingsForTheNextSave) {
  // While the data folder is a plain file, nothing can be written inside it.
  write_all(home_.root() / "blocker", "");
  fs::rename(home_.root() / "blocker", home_.data_dir());
  auto store = open();
  PublishingSettings settings;
  settings.last_platform = "youtube";
  settings.schedule_presets.push_back(PublishingSchedulePreset{"p", 3, "18:00"});
  auto failed = save_publishing_settings(*store, settings);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message().find(home_.data_dir().string()), std::string::npos) << failed.error();
  EXPECT_EQ(store->state().settings, settings);

  fs::remove(home_.data_dir());
  ASSERT_TRUE(store->save().has_value());
  auto saved = read_store_data(read_all(path_));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->settings, settings);
  EXPECT_FALSE(fs::exists(common::files::temp_sibling(path_)));
}

TEST_F(PublishingStoreTest, PoisonedLocksStopChangesAndSnapshots) {
  {
    auto store = open();
    PublishingStoreInternals::poison_data(*store);
    PublishingSettings settings;
    settings.last_platform = "youtube";
    auto changed = save_publishing_settings(*store, settings);
    ASSERT_FALSE(changed.has_value());
    EXPECT_EQ(changed.error().message(), "poisoned lock: another task failed inside");
    auto saved = store->save();
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().message(), "poisoned lock: another task failed inside");
    try {
      store->state();
      ADD_FAILURE() << "a poisoned store gave a snapshot";
    } catch (const common::InternalError& e) {
      EXPECT_STREQ(e.what(), "publishing store poisoned");
    }
    EXPECT_FALSE(fs::exists(path_));
  }
  {
    auto store = open();
    PublishingStoreInternals::poison_save(*store);
    PublishingSettings settings;
    settings.last_platform = "youtube";
    auto changed = save_publishing_settings(*store, settings);
    ASSERT_FALSE(changed.has_value());
    EXPECT_EQ(changed.error().message(), "poisoned lock: another task failed inside");
    EXPECT_EQ(store->state().settings.last_platform, "youtube");
    EXPECT_FALSE(fs::exists(path_));
  }
}

TEST_F(PublishingStoreTest, ConcurrentChangesAndSnapshotsLeaveOneWholeDocument) {
  auto store = open();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        PublishingSettings settings;
        settings.last_platform = "writer-" + std::to_string(t) + "-" + std::to_string(i);
        settings.youtube_client_secret = "secret-" + std::to_string(t);
        if (!save_publishing_settings(*store, settings)) ++failures;
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        const auto state = store->state();
        if (state.settings.last_platform && state.settings.youtube_client_secret->empty()) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  auto saved = read_store_data(read_all(path_));
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_TRUE(saved->settings.last_platform.has_value());
  EXPECT_EQ(saved->settings.youtube_client_secret, "");
  EXPECT_FALSE(fs::exists(common::files::temp_sibling(path_)));
  // The last change is in memory, and a save writes exactly that.
  ASSERT_TRUE(store->save().has_value());
  EXPECT_EQ(read_store_data(read_all(path_))->settings.last_platform, store->state().settings.last_platform);
}

}  // namespace
