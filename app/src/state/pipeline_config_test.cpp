#include "state/pipeline_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace {

using state::ProductionPreferences;
using ::testing::HasSubstr;

TEST(ProductionPreferences, MissingKeysTakeTheirReadDefaults) {
  ProductionPreferences record_default;
  struct Case {
    const char* text;
    bool profanity;
  };
  for (const Case& c : {Case{"{}", false}, Case{"[]", false}, Case{R"({"profanityFilter": true})", true}}) {
    auto read = state::read_preferences_text(c.text);
    ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error();
    ProductionPreferences expected = record_default;
    expected.profanityFilter = c.profanity;
    EXPECT_EQ(*read, expected) << c.text;
  }
  EXPECT_TRUE(record_default.profanityFilter);
  EXPECT_TRUE(record_default.introTitle && record_default.captions && record_default.autoRender);
  EXPECT_EQ(record_default.autoPublishWithinDays, 7u);
  EXPECT_EQ(record_default.autoPublishMinScore, 80u);
}

TEST(ProductionPreferences, ReadingRulesOfStoredText) {
  struct Case {
    const char* text;
    const char* error;  // empty: reads
  };
  const Case cases[] = {
      {R"({"captions": true, "captions": true})", "duplicate field `captions`"},
      {R"({"version": null})", "invalid type: null, expected a string"},
      {R"({"autoPublishWithinDays": -1})", "expected u32"},
      {R"({"autoPublishWithinDays": 1.5})", "expected u32"},
      {R"({"autoPublishWithinDays": 4294967296})", "expected u32"},
      {R"({"autoPublishWithinDays": 0, "autoPublishMinScore": 1000})", ""},
      {R"({"introTitle": "yes"})", "expected a boolean"},
      {R"({"autoPublishAccountIds": ["a", 1]})", "expected a string"},
      {R"({"captionPositionX": "left"})", "expected f64"},
      {"null", "invalid type: null, expected struct ProductionPreferences"},
      {"[\"1.3\",\"a\",\"b\",\"c\",\"d\",\"e\",null,\"f\",true,true,true,\"\",\"\",\"\",null,null,true,\"auto\","
       "false,false,[],{},7,80,\"extra\"]",
       "*"},
  };
  for (const Case& c : cases) {
    auto read = state::read_preferences_text(c.text);
    if (*c.error == '\0') {
      EXPECT_TRUE(read.has_value()) << c.text << ": " << read.error();
      continue;
    }
    ASSERT_FALSE(read.has_value()) << c.text;
    if (std::string(c.error) != "*") {
      EXPECT_THAT(read.error().message(), HasSubstr(c.error)) << c.text;
    }
    EXPECT_THAT(read.error().message(), HasSubstr(" at line ")) << c.text;
  }
}

TEST(ProductionPreferences, ValuesAreKeptAsGiven) {
  auto read = state::read_preferences_text(
      R"({"version": "0.9", "ResultMode": "x", "outputQuality": null, "captionPositionX": 1e300,
          "captionPositionY": null, "unknown": {"deep": [1, {"a": 2}]}, "autoPublishWithinDays": 0,
          "autoPublishVisibilityByAccount": {"b": "private", "a": "public", "b": "unlisted"}})");
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->version, "0.9");
  EXPECT_EQ(read->resultMode, "highlight_clips") << "keys match case-sensitively";
  EXPECT_FALSE(read->outputQuality.has_value());
  EXPECT_EQ(read->captionPositionX, 1e300);
  EXPECT_FALSE(read->captionPositionY.has_value());
  EXPECT_EQ(read->autoPublishWithinDays, 0u);
  EXPECT_EQ(read->autoPublishVisibilityByAccount.at("b"), "unlisted");

  const std::string written = state::write_preferences(*read, false);
  EXPECT_EQ(written.find("outputQuality"), std::string::npos);
  EXPECT_THAT(written, HasSubstr(R"("captionPositionX":1e300)"));
  EXPECT_THAT(written, HasSubstr(R"("captionPositionY":null)"));
  EXPECT_EQ(written.find("unknown"), std::string::npos);
}

TEST(ProductionPreferences, WritesEveryKeyInOrderAndReadsBack) {
  ProductionPreferences prefs;
  auto keys_of = [](const ProductionPreferences& p) {
    auto value = nlohmann::ordered_json::parse(state::write_preferences(p, true));
    std::vector<std::string> keys;
    for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
    return keys;
  };
  const std::vector<std::string> expected = {"version",
                                             "resultMode",
                                             "analysisMode",
                                             "sourceLanguage",
                                             "clipLength",
                                             "reframe",
                                             "reframeLayout",
                                             "introTitle",
                                             "captions",
                                             "profanityFilter",
                                             "captionTemplateId",
                                             "captionTemplateVersion",
                                             "captionPresetId",
                                             "captionPositionX",
                                             "captionPositionY",
                                             "autoRender",
                                             "autoRenderStrategy",
                                             "autoPublish",
                                             "autoPublishDefaultOptOut",
                                             "autoPublishAccountIds",
                                             "autoPublishVisibilityByAccount",
                                             "autoPublishWithinDays",
                                             "autoPublishMinScore"};
  EXPECT_EQ(keys_of(prefs), expected);

  prefs.outputQuality = "1080p";
  prefs.captionPositionX = 0.25;
  prefs.captionPositionY = std::numeric_limits<double>::quiet_NaN();
  prefs.autoPublishAccountIds = {"z", "a"};
  prefs.autoPublishVisibilityByAccount = {{"z", "public"}, {"a", "private"}};
  auto keys = keys_of(prefs);
  ASSERT_EQ(keys.size(), 24u);
  EXPECT_EQ(keys[6], "outputQuality");

  auto back = state::read_preferences_text(state::write_preferences(prefs, true));
  ASSERT_TRUE(back.has_value()) << back.error();
  ProductionPreferences expected_back = prefs;
  expected_back.captionPositionY.reset();  // not finite: written as null
  EXPECT_EQ(*back, expected_back);

  ProductionPreferences copy = prefs;
  copy.autoPublishAccountIds.push_back("new");
  copy.autoPublishVisibilityByAccount["new"] = "public";
  EXPECT_EQ(prefs.autoPublishAccountIds.size(), 2u);
  EXPECT_EQ(prefs.autoPublishVisibilityByAccount.size(), 2u);
}

TEST(ProductionPreferences, ParsedValuesReadWithTheSameRules) {
  // A parsed value holds one member per key: the last one wins, no duplicate error.
  auto value = nlohmann::json::parse(R"({"captions": true, "captions": false})");
  auto read = state::read_preferences_value(value);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_FALSE(read->captions);
  EXPECT_FALSE(read->profanityFilter);

  auto wrong = state::read_preferences_value(nlohmann::json::parse(R"({"reframe": 5})"));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_THAT(wrong.error().message(), HasSubstr("expected a string"));
  EXPECT_EQ(wrong.error().message().find(" at line "), std::string::npos);
  EXPECT_FALSE(state::read_preferences_value(nlohmann::json(nullptr)).has_value());

  // The in-memory form has sorted keys.
  auto sorted = state::preferences_to_value(ProductionPreferences{});
  EXPECT_EQ(sorted.begin().key(), "analysisMode");
  EXPECT_EQ(sorted.size(), 23u);
}

}  // namespace
