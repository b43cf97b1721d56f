// Cleaning of speech-recognition text and answers.
#include "speech/asr_sanitizer.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using speech::is_usable_asr_text;
using speech::normalize_asr_text;
using speech::sanitize_asr_payload;

TEST(AsrSanitizer, NormalisesWhiteSpace) {
  EXPECT_EQ(normalize_asr_text("  a\tb\n c  "), "a b c");
  EXPECT_EQ(normalize_asr_text("x\u00a0\u3000y"), "x y");
  EXPECT_EQ(normalize_asr_text(" \n "), "");
}

TEST(AsrSanitizer, UsableTextTable) {
  struct Case {
    const char* text;
    bool usable;
  } cases[] = {
      {"Thank you.", true},
      {"...", false},
      {"", false},
      {"   ", false},
      {"aaaa", false},
      {"aaa", true},
      {"ha ha ha ha", false},
      {"hahaha", true},
      {"abcabcabcabc", false},
      {"abcabcabc", true},
      {"1111", false},
      {"2024", true},
      {"caf\u00e9", true},
      {"caf\u00c3\u00a9", false},  // "café" read one byte per character
      {"na\u00efve", true},
      {"it\u00e2\u20acs", false},
      {"\u00f0\u0178 smile", false},
      {"bad \ufffd char", false},
      {"zero\u200bwidth", false},
      {"\ufeffbom", false},
      {"c1\u0085control", true},  // U+0085 is white space, so normalising removes it
      {"c1\u0090control", false},
      {"private\ue000use", false},
      {"rtl\u202emark", false},
      {"bell\x07", false},
      {"emoji 🎉 fine", true},
      {"東京タワー", true},
      {"ÄÄÄÄ", false},
      {"İİİİ", false},  // full lower-case mapping: each becomes two characters
  };
  for (const auto& c : cases) EXPECT_EQ(is_usable_asr_text(c.text), c.usable) << c.text;
}

TEST(AsrSanitizer, WordsAndSegments) {
  auto [kept, dropped] =
      speech::sanitize_asr_words({nlohmann::json{{"word", " hello "}}, nlohmann::json(3),
                                  nlohmann::json{{"text", "world"}}, nlohmann::json{{"word", 5}, {"text", "ignored"}}});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_TRUE(dropped);
  EXPECT_EQ(kept[0]["word"], "hello");
  EXPECT_EQ(kept[1]["text"], "world");
  EXPECT_FALSE(kept[1].contains("word"));
  EXPECT_FALSE(speech::sanitize_asr_words({nlohmann::json{{"word", " ok "}}}).second);

  nlohmann::json answer = {{"text", "ignored"},
                           {"language", "en"},
                           {"segments",
                            {{{"text", "keep me"}, {"words", {{{"word", "..."}}}}, {"id", 1}},
                             {{"text", "\ufffd"}, {"words", {{{"word", "good"}}, {{"word", "words"}}}}},
                             {{"text", "aaaa"}},
                             "not an object"}}};
  nlohmann::json clean = sanitize_asr_payload(answer);
  ASSERT_EQ(clean["segments"].size(), 2u);
  EXPECT_EQ(clean["segments"][0]["text"], "keep me");
  EXPECT_EQ(clean["segments"][0]["words"], nlohmann::json::array());
  EXPECT_EQ(clean["segments"][0]["id"], 1);
  EXPECT_EQ(clean["segments"][1]["text"], "good words");
  EXPECT_EQ(clean["text"], "keep me good words");
  EXPECT_EQ(clean["language"], "en");
}

TEST(AsrSanitizer, OverallTextKeptOnlyWhenSegmentsUnchanged) {
  nlohmann::json same = {{"text", "  one  two "}, {"segments", {{{"text", "one"}}, {{"text", "two"}}}}};
  EXPECT_EQ(sanitize_asr_payload(same)["text"], "one  two");
  nlohmann::json changed = {{"text", "one  two"}, {"segments", {{{"text", "one "}}, {{"text", "two"}}}}};
  EXPECT_EQ(sanitize_asr_payload(changed)["text"], "one two");
}

TEST(AsrSanitizer, PayloadWithoutSegments) {
  struct Case {
    nlohmann::json in;
    nlohmann::json text;
    nlohmann::json words;
  } cases[] = {
      {{{"text", " fine text "}, {"words", {{{"word", "aaaa"}}}}}, "fine text", nlohmann::json::array()},
      {{{"text", "\ufffd"}, {"words", {{{"word", "zzzz"}}}}}, "", nlohmann::json::array()},
      {{{"text", "a b c"}, {"words", {{{"word", "a"}}, {{"word", "\u200b"}}, {{"word", "c"}}}}},
       "a c",
       {{{"word", "a"}}, {{"word", "c"}}}},
      {{{"text", "plain"}}, "plain", nullptr},
  };
  for (const auto& c : cases) {
    nlohmann::json out = sanitize_asr_payload(c.in);
    EXPECT_EQ(out["text"], c.text) << c.in.dump();
    if (c.words.is_null())
      EXPECT_FALSE(out.contains("words"));
    else
      EXPECT_EQ(out["words"], c.words) << c.in.dump();
  }
  EXPECT_EQ(sanitize_asr_payload(nullptr), (nlohmann::json{{"text", ""}}));
  EXPECT_EQ(sanitize_asr_payload(nlohmann::json("text")), nlohmann::json("text"));
  EXPECT_EQ(sanitize_asr_payload(nlohmann::json{{"segments", "odd"}, {"text", "x y"}})["segments"], "odd");
}
