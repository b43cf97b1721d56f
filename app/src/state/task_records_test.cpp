// Reading and writing of the task and settings records.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>

#include "state/task_store.hpp"

namespace {

using state::AppConfig;
using state::ClipTask;
using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;

// The data folder the settings' default clip folder is taken from.
const std::filesystem::path kDataDir = "/data/Kestrova";

// A task object with every required key and nothing else.
Json minimal_task() {
  // The ten keys here are the ones the reader insists on. `progress` is deliberately an integer
  // and the two times are texts, so tests built on this object also exercise the integer-to-float
  // reading of `progress`.
  return Json::parse(R"({
    "localId": "t1", "userId": "anonymous", "serverUrl": "https://old.example", "sourceVideoPath": "/v.mp4",
    "previewVideoPath": "/p.mp4", "status": "queued", "progress": 0, "message": "Task created",
    "createdAt": "100", "updatedAt": "100"})");
}

// Relies on `Json` being the ordered variant, which keeps members in the order they stand in the
// text. With plain `nlohmann::json` the keys would come back sorted, and the checks on first, last
// and indexed keys would no longer say anything about the writer.
std::vector<std::string> keys_of(const std::string& text) {
  std::vector<std::string> keys;
  auto value = Json::parse(text);
  for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The values of a written task, in written order, as the record's array form (at most `limit`).
Json array_of_values(const Json& task_object, size_t limit = SIZE_MAX) {
  auto read = state::read_task_text(task_object.dump());
  // An `ASSERT_` macro returns from the enclosing function without a value, so it cannot be used
  // in a helper that returns `Json`; `EXPECT_` records the failure instead.
  EXPECT_TRUE(read.has_value()) << read.error();
  Json arr = Json::array();
  // Iterating a JSON object this way yields the member values without their keys, which is exactly
  // what the array form holds.
  for (const auto& value : state::task_to_value(*read)) {
    // Testing before the push keeps the result at no more than `limit` values: with 20, the loop
    // stops when it reaches the 21st. The default `SIZE_MAX` means no cut.
    if (arr.size() == limit) break;
    arr.push_back(value);
  }
  return arr;
}

// A record in the array form reads back whether it was written with the reason its clips carry
// no captions or without it, as every record stored before that reason existed was.
TEST(ClipTaskRecord, TheArrayFormReadsBackWithAndWithoutTheCaptionsReason) {
  struct Case {
    const char* name;
    std::optional<std::string> captions_unavailable;
    size_t values;
  };
  // The captions reason is left out when unset rather than written as null, so the length changes:
  // 32 values without it, 33 with it. The reader has to work out from the length whether that slot
  // is there, otherwise the values after it would land one field off.
  const std::vector<Case> cases = {
      {"written without it", std::nullopt, 32},
      {"written with it", "Speech recognition is unavailable", 33},
  };
  for (const auto& c : cases) {
    Json task = minimal_task();
    // Recognisable values in several fields make a record whose values slipped into neighbouring
    // slots differ visibly from the expected one.
    task["message"] = "Analysis complete";
    task["finalVideoPath"] = "/out/final.mp4";
    if (c.captions_unavailable) task["captionsUnavailable"] = *c.captions_unavailable;
    const Json arr = array_of_values(task);
    ASSERT_EQ(arr.size(), c.values) << c.name;
    auto back = state::read_task_text(arr.dump());
    ASSERT_TRUE(back.has_value()) << c.name << ": " << back.error();
    // The object form of the same task is the reference, since there fields are matched by name
    // and cannot shift. Reading by position must give an equal record.
    auto expected = state::read_task_text(task.dump());
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(*back, *expected) << c.name;
    // Compares the optionals themselves, so a missing reason has to come back unset and not as an
    // empty text.
    EXPECT_EQ(back->captionsUnavailable, c.captions_unavailable) << c.name;
    EXPECT_EQ(back->createdAt, "100") << c.name;
    EXPECT_EQ(back->updatedAt, "100") << c.name;
    EXPECT_EQ(back->finalVideoPath, std::optional<std::string>("/out/final.mp4")) << c.name;
  }
}

TEST(ClipTaskRecord, MinimalObjectReadsWithDefaultsAndWritesAllKeys) {
  auto read = state::read_task_text(minimal_task().dump(2));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->candidateStrategy, "auto");
  EXPECT_EQ(read->llmMode, "local");
  EXPECT_FALSE(read->hidden);
  // Equality with a default-built value shows that the reader adds nothing of its own, but it
  // would still hold if a default changed. The next check therefore pins one default that is true.
  EXPECT_EQ(read->productionPreferences, state::ProductionPreferences{});
  EXPECT_TRUE(read->productionPreferences.profanityFilter);

  const std::string written = state::write_task(*read, true);
  const auto keys = keys_of(written);
  // The ten keys that were read grow to 32 because unset fields are written too, as null where
  // they have no default. The captions reason is the exception and is absent here.
  ASSERT_EQ(keys.size(), 32u);
  EXPECT_EQ(keys.front(), "localId");
  EXPECT_EQ(keys[18], "serverUploadHeaders");
  EXPECT_EQ(keys.back(), "updatedAt");
  auto value = Json::parse(written);
  EXPECT_TRUE(value["serverJobId"].is_null());
  EXPECT_TRUE(value["urlImport"].is_null());
  // The input held the integer 0. The parser reports a float only if the written text has a
  // decimal point or an exponent, so the writer must not shorten the value to a bare `0`.
  EXPECT_TRUE(value["progress"].is_number_float()) << "progress is a float: " << value["progress"];
  const std::string compact = state::write_task(*read, false);
  EXPECT_EQ(compact.find('\n'), std::string::npos);
  // A quote, colon and space in a row would come from the indented layout's key separator; no
  // value in this record contains that sequence.
  EXPECT_EQ(compact.find("\": "), std::string::npos);
  EXPECT_EQ(Json::parse(compact), value) << "both layouts carry the same keys and values";
}

TEST(ClipTaskRecord, ReadingRules) {
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    const char* error;  // empty: reads
  };
  // Null and absent are different things: `hidden` may be missing and then defaults to false, but
  // an explicit null is refused, while the optional `serverJobId` accepts null. `sampleVersion` is
  // tested on both sides of its range, so 4294967295 reads and 4294967296 does not. Unknown keys
  // are skipped at any depth, and the times are not checked for format.
  const std::vector<Case> cases = {
      {"hidden null", [](Json& j) { j["hidden"] = nullptr; }, "invalid type: null, expected a boolean"},
      {"serverJobId null", [](Json& j) { j["serverJobId"] = nullptr; }, ""},
      {"no userId and no status",
       [](Json& j) {
         // With two required keys gone, the error must name `userId`, so which missing field gets
         // reported is fixed too.
         j.erase("userId");
         j.erase("status");
       },
       "missing field `userId`"},
      {"no updatedAt", [](Json& j) { j.erase("updatedAt"); }, "missing field `updatedAt`"},
      {"integer progress", [](Json& j) { j["progress"] = 1; }, ""},
      {"progress text", [](Json& j) { j["progress"] = "1"; }, "expected f64"},
      {"sampleVersion -1", [](Json& j) { j["sampleVersion"] = -1; }, "expected u32"},
      {"sampleVersion 2^32", [](Json& j) { j["sampleVersion"] = 4294967296ull; }, "expected u32"},
      {"sampleVersion max", [](Json& j) { j["sampleVersion"] = 4294967295ull; }, ""},
      {"unknown nested", [](Json& j) { j["extra"] = Json::parse(R"({"a":[1,{"b":null}]})"); }, ""},
      {"createdAt any text", [](Json& j) { j["createdAt"] = "yesterday"; }, ""},
      {"urlImport without sourceUrl", [](Json& j) { j["urlImport"] = Json::object(); }, "missing field `sourceUrl`"},
      {"urlImport only sourceUrl",
       [](Json& j) {
         j["urlImport"] = {{"sourceUrl", "https://x"}};
       },
       ""},
      {"headers not an object", [](Json& j) { j["serverUploadHeaders"] = Json::array(); }, "invalid type"},
      {"status null", [](Json& j) { j["status"] = nullptr; }, "invalid type: null, expected a string"},
      {"preferences wrong", [](Json& j) { j["productionPreferences"] = 3; }, "expected struct ProductionPreferences"},
  };
  for (const auto& c : cases) {
    Json j = minimal_task();
    c.edit(j);
    auto read = state::read_task_text(j.dump(2));
    // An empty error text marks a case that has to read; `continue` then skips the checks below,
    // which need an error to look at.
    if (*c.error == '\0') {
      EXPECT_TRUE(read.has_value()) << c.name << ": " << read.error();
      continue;
    }
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_THAT(read.error().message(), HasSubstr(c.error)) << c.name;
    // The position must be present even for a missing field, where no single token is at fault.
    // Its exact value is left open here because the document is spread over several lines.
    EXPECT_THAT(read.error().message(), HasSubstr(" at line ")) << c.name;
  }
}

TEST(ClipTaskRecord, TextLevelRules) {
  // Written out as text because a `Json` object holds one member per name and could not carry the
  // second `status`. The two values are the same, and the repeat is still refused.
  const std::string dup =
      R"({"localId":"t","userId":"u","serverUrl":"s","sourceVideoPath":"v","previewVideoPath":"p","status":"queued",)"
      R"("status":"queued","progress":0,"message":"m","createdAt":"1","updatedAt":"1"})";
  auto read = state::read_task_text(dup);
  ASSERT_FALSE(read.has_value());
  EXPECT_THAT(read.error().message(), HasSubstr("duplicate field `status`"));

  // The array form lists values in declaration order; 20 values is too short.
  auto short_array = state::read_task_text(array_of_values(minimal_task(), 20).dump());
  ASSERT_FALSE(short_array.has_value());
  EXPECT_THAT(short_array.error().message(), HasSubstr("invalid length 20"));
  // The message quotes the full length of 33, counting the captions reason, even though a 32-value
  // array is also accepted.
  EXPECT_THAT(short_array.error().message(), HasSubstr("struct ClipTask with 33 elements"));

  auto url = state::read_task_text(R"({"localId":"t","userId":"u","serverUrl":"s","sourceVideoPath":"v",)"
                                   R"("previewVideoPath":"p","status":"queued","progress":1,"message":"m",)"
                                   R"("createdAt":"1","updatedAt":"1","urlImport":{"sourceUrl":"https://x"}})");
  ASSERT_TRUE(url.has_value()) << url.error();
  ASSERT_TRUE(url->urlImport.has_value());
  EXPECT_FALSE(url->urlImport->autoAnalyze);
  // One expectation covers three optional members: it fails as soon as one of them is set, even to
  // an empty text.
  EXPECT_FALSE(url->urlImport->sourceType || url->urlImport->outputDir || url->urlImport->errorCode);
  EXPECT_EQ(url->progress, 1.0);
}

TEST(ClipTaskRecord, WritingNormalisesValuesThatJsonCannotHold) {
  Json j = minimal_task();
  j["serverUploadHeaders"] = Json::parse(R"({"z": 1, "a": {"y": 2, "b": 3}})");
  j["extra"] = 1;
  auto read = state::read_task_text(j.dump());
  ASSERT_TRUE(read.has_value()) << read.error();
  // Set on the record after reading, since JSON has no way to spell infinity. It is written as
  // null and reads back as unset, so such a duration does not survive a round trip.
  read->sourceDurationSec = std::numeric_limits<double>::infinity();
  const std::string written = state::write_task(*read, false);
  // Free-form headers come out with their keys sorted at each level: `z, a` becomes `a, z`, and
  // inside `a` the order `y, b` becomes `b, y`.
  EXPECT_THAT(written, HasSubstr(R"("serverUploadHeaders":{"a":{"b":3,"y":2},"z":1})"));
  EXPECT_THAT(written, HasSubstr(R"("sourceDurationSec":null)"));
  EXPECT_EQ(written.find("extra"), std::string::npos);
  auto back = state::read_task_text(written);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_FALSE(back->sourceDurationSec.has_value());

  // An empty header object stays `{}` and does not collapse into null, so the stored text still
  // tells "no headers" from "never set".
  j = minimal_task();
  j["serverUploadHeaders"] = Json::object();
  auto empty = state::read_task_text(j.dump());
  ASSERT_TRUE(empty.has_value());
  EXPECT_THAT(state::write_task(*empty, false), HasSubstr(R"("serverUploadHeaders":{})"));
}

TEST(ClipTaskRecord, FollowsTheCurrentServerOnlyWhenNothingTiesItToTheOldOne) {
  struct Case {
    const char* name;
    std::function<void(ClipTask&)> edit;
    bool follows;
  };
  // Either cloud mode ties a task to its server, and so does a single reservation key, object key,
  // upload method or non-empty header set. Values without content do not count: an upload address
  // of three spaces and an empty header object both leave the task free to follow.
  const std::vector<Case> cases = {
      {"local", [](ClipTask&) {}, true},
      {"custom", [](ClipTask& t) { t.llmMode = "custom"; }, true},
      {"provider", [](ClipTask& t) { t.llmMode = "provider"; }, true},
      {"cloud", [](ClipTask& t) { t.llmMode = "cloud"; }, false},
      {"orvanecloud", [](ClipTask& t) { t.llmMode = "orvanecloud"; }, false},
      {"blank upload url", [](ClipTask& t) { t.serverUploadUrl = "   "; }, true},
      {"reservation", [](ClipTask& t) { t.usageReservationKey = "r1"; }, false},
      {"object key", [](ClipTask& t) { t.serverObjectKey = "k"; }, false},
      {"upload method", [](ClipTask& t) { t.serverUploadMethod = "PUT"; }, false},
      {"empty headers", [](ClipTask& t) { t.serverUploadHeaders = common::json::Value(Json::object()); }, true},
      {"headers",
       [](ClipTask& t) {
         t.serverUploadHeaders = common::json::Value(Json{{"x", "1"}});
       },
       false},
  };
  for (const auto& c : cases) {
    // A fresh default task per case means that at most one tie is present, so a failure points at
    // the one field that was edited.
    ClipTask t;
    c.edit(t);
    EXPECT_EQ(t.can_follow_current_server(), c.follows) << c.name;
  }
}

TEST(AppConfigRecord, ReadingRules) {
  struct Case {
    const char* text;
    const char* error;
  };
  // An error of `*` accepts any message and checks only that reading fails. It is used for arrays
  // of the wrong length: four values for the three notification switches, and one value where the
  // settings need at least two.
  const Case cases[] = {
      {R"({"serverUrl": "s"})", "missing field `userId`"},
      {R"({"userId": "u"})", "missing field `serverUrl`"},
      {R"({})", "missing field `userId`"},
      {R"({"userId": "u", "serverUrl": "s", "proxyMode": "none", "proxyMode": "system"})",
       "duplicate field `proxyMode`"},
      {R"({"userId": "u", "serverUrl": "s", "providerContextTokens": -1})", "expected u64"},
      {R"({"userId": "u", "serverUrl": "s", "providerContextTokens": 1.5})", "expected u64"},
      {R"({"userId": "u", "serverUrl": "s", "orvaneCloudLlmRetryCount": 4294967296})", "expected u32"},
      {R"({"userId": "u", "serverUrl": "s", "localNotifications": null})", "invalid type: null"},
      {R"({"userId": "u", "serverUrl": "s", "localNotifications": [true, true, true, true]})", "*"},
      {R"({"userId": "u", "serverUrl": "s", "enableHardwareDecode": 1})", "expected a boolean"},
      {R"(["u"])", "*"},
      {R"(5)", "invalid type"},
  };
  for (const Case& c : cases) {
    auto read = state::read_config_text(c.text, kDataDir);
    ASSERT_FALSE(read.has_value()) << c.text;
    if (std::string(c.error) != "*") {
      EXPECT_THAT(read.error().message(), HasSubstr(c.error)) << c.text;
    }
  }
}

TEST(AppConfigRecord, DefaultsAndWrittenForm) {
  auto read = state::read_config_text(R"({"userId": "u", "serverUrl": "s", "zzz": {"nested": [1]}})", kDataDir);
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_TRUE(read->has_value());
  // The outer layer says whether reading worked, the inner one whether the document held settings
  // at all. `c` refers into `read`, which has to stay alive as long as `c` is used.
  const AppConfig& c = **read;
  EXPECT_EQ(c.installId.size(), 36u);
  EXPECT_TRUE(c.enableHardwareDecode && c.preventSystemSleep && c.usageAnalytics);
  EXPECT_EQ(c.proxyMode, "none");
  EXPECT_EQ(c.whisperModel, "small");
  EXPECT_EQ(c.recognitionMode, "local");
  EXPECT_EQ(c.localAiBackend, "auto");
  EXPECT_EQ(c.localRecognitionModel, "medium");
  EXPECT_EQ(c.cloudRecognitionModel, "balanced");
  EXPECT_EQ(c.providerContextTokens, 32768u);
  EXPECT_EQ(c.clipStorageLocation, state::default_clip_storage_location(kDataDir));
  EXPECT_FALSE(c.productionDefaults || c.onboarding || c.restartOnboarding);
  // Unset settings are still written, so the count is 24 here and also in the next test, where
  // many more fields are filled.
  EXPECT_EQ(keys_of(state::write_config_ui(c)).size(), 24u);

  // Unlike a task, settings in array form may stop after the two required values; what follows
  // takes its default.
  auto positional = state::read_config_text(R"(["u", "s"])", kDataDir);
  ASSERT_TRUE(positional.has_value()) << positional.error();
  EXPECT_EQ((*positional)->userId, "u");
  EXPECT_EQ((*positional)->providerContextTokens, 32768u);

  // A document of just `null` is a successful read that holds no settings, not an error, so
  // callers have to check both layers.
  auto none = state::read_config_text("null", kDataDir);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  EXPECT_NE(AppConfig::defaults(kDataDir).installId, AppConfig::defaults(kDataDir).installId);
  AppConfig a = AppConfig::defaults(kDataDir), b = AppConfig::defaults(kDataDir);
  // Each call to `defaults` makes a new `installId`, so two default settings become equal only
  // once that field is copied across.
  b.installId = a.installId;
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.serverUrl, state::builtin_service_url());
}

TEST(AppConfigRecord, CloudCredentialsStayInMemoryAndOnboardingKeepsItsMembers) {
  // The cloud fields are filled in so the test can show that they are read but never reach the
  // written form. `onboarding` repeats `z` on purpose: inside this free-form value the last one
  // wins, whereas a repeated key of the settings themselves is an error.
  auto read = state::read_config_text(R"({"userId": "u", "serverUrl": "s",
      "orvaneCloudLlmBaseUrl": "https://llm", "orvaneCloudLlmApiKey": "cloud-secret-1", "orvaneCloudLlmModel": "m",
      "orvaneCloudLlmContextTokens": 40000, "orvaneCloudLlmTimeoutSeconds": 60, "orvaneCloudLlmRetryCount": 3,
      "orvaneCloudAsrBaseUrl": "https://asr", "orvaneCloudAsrApiKey": "cloud-secret-2", "orvaneCloudAsrModel": "w",
      "orvaneCloudAsrTimeoutSeconds": 30, "orvaneCloudAsrRetryCount": 2, "orvaneCloudCandidateMaxPerHour": 9,
      "providerContextTokens": 0, "localNotifications": {"exportReady": true}, "emailNotifications": [true],
      "productionDefaults": null, "onboarding": {"z": 1, "a": {"d": 1, "c": 2}, "z": 3}})",
                                      kDataDir);
  ASSERT_TRUE(read.has_value()) << read.error();
  const AppConfig& c = **read;
  EXPECT_EQ(c.orvaneCloudLlmApiKey, "cloud-secret-1");
  EXPECT_EQ(c.orvaneCloudAsrRetryCount, 2u);
  EXPECT_EQ(c.orvaneCloudCandidateMaxPerHour, 9u);
  // An explicit zero is kept; the default of 32768 applies only when the key is absent.
  EXPECT_EQ(c.providerContextTokens, 0u);
  // Switches that are not mentioned are false in both forms. `exportReady` is the second member,
  // so the object sets the middle one, while the one-value array `[true]` fills the first.
  EXPECT_EQ(c.localNotifications, (state::NotificationPreferences{false, true, false}));
  EXPECT_EQ(c.emailNotifications, (state::NotificationPreferences{true, false, false}));
  const std::string ui = state::write_config_ui(c);
  EXPECT_EQ(ui.find("orvaneCloud"), std::string::npos);
  // Both keys in the input share this prefix, so one search rules out either value turning up
  // under some other name.
  EXPECT_EQ(ui.find("cloud-secret"), std::string::npos);
  EXPECT_THAT(ui, HasSubstr(R"("productionDefaults":null,"onboarding":{"a":{"c":2,"d":1},"z":3},)"));
  const auto keys = keys_of(ui);
  ASSERT_EQ(keys.size(), 24u);
  EXPECT_EQ(keys[15], "providerContextTokens");
  EXPECT_EQ(keys[16], "cloudRecognitionModel");
  EXPECT_EQ(keys.back(), "restartOnboarding");
}

TEST(AppConfigRecord, NotificationArgumentReader) {
  auto none = state::read_notifications_value(Json(nullptr));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto some = state::read_notifications_value(Json{{"shortsReady", true}});
  // The `&&` stops at a failed read, so the inner optional is looked at only when there is one.
  ASSERT_TRUE(some.has_value() && some->has_value());
  EXPECT_TRUE((*some)->shortsReady);
  EXPECT_FALSE(state::read_notifications_value(Json("x")).has_value());
}

}  // namespace

namespace {

// Whole error texts, position included, on one-line documents.
TEST(RecordErrors, ExactTexts) {
  // Wrapping each read in a function that returns just the error text lets settings and
  // preferences, whose results have different types, share one table.
  struct Case {
    std::function<std::optional<std::string>()> read;
    std::string text;
  };
  auto config = [](std::string doc) {
    // The document is captured by copy because the inner function runs after `config` has returned
    // and its parameter is gone.
    return [doc]() -> std::optional<std::string> {
      auto r = state::read_config_text(doc, kDataDir);
      // A successful read turns into an empty optional, which the loop below treats as a failure,
      // since each case here must produce an error.
      return r ? std::nullopt : std::optional<std::string>(r.error().message());
    };
  };
  auto prefs = [](std::string doc) {
    return [doc]() -> std::optional<std::string> {
      auto r = state::read_preferences_text(doc);
      return r ? std::nullopt : std::optional<std::string>(r.error().message());
    };
  };
  // Columns count from 1 and point at the last character consumed. A missing field is noticed at
  // the closing brace, the 17th character of `{"serverUrl":"s"}`. A repeated key is reported at
  // its own closing quote, column 27, before its value is read. A bad number is reported at its
  // last digit, so `-1` in columns 24 and 25 gives 25.
  const std::vector<Case> cases = {
      {config(R"({"serverUrl":"s"})"), "missing field `userId` at line 1 column 17"},
      {config(R"({"userId":"u"})"), "missing field `serverUrl` at line 1 column 14"},
      {prefs(R"({"captions":true,"captions":true})"), "duplicate field `captions` at line 1 column 27"},
      {prefs(R"({"captions":1})"), "invalid type: integer `1`, expected a boolean at line 1 column 13"},
      {prefs(R"({"autoPublishMinScore":-1})"), "invalid value: integer `-1`, expected u32 at line 1 column 25"},
  };
  for (const auto& c : cases) {
    auto error = c.read();
    ASSERT_TRUE(error.has_value()) << c.text;
    EXPECT_EQ(*error, c.text);
  }
}

}  // namespace
