// The vocabulary of localized events: canonical types, key moments and their labels.
#include "smart_clip/understanding/event_types.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;
using smart_clip::understanding::canonical_event_type;
using smart_clip::understanding::normalize_event_key_moment;

TEST(EventTypes, CanonicalTypesComeFromTheExactTable) {
  struct Case {
    const char* text;
    const char* type;
  };
  for (const Case& c :
       {Case{"  Kill ", "elimination"}, Case{"TEAM-WIPE", "squad_wipe"}, Case{"team wipe", "squad_wipe"},
        Case{"Player Down", "death"}, Case{"down", "knock"}, Case{"player_eliminated", "death"},
        Case{"eliminate", "elimination"}, Case{"kills", "other"}, Case{"", "other"}, Case{"Combat_Payoff", "combat"},
        Case{"downed", "other"}, Case{"lobby", "ui"}, Case{"\u3000idle\u3000", "idle"}, Case{"Headshot", "other"}})
    EXPECT_EQ(canonical_event_type(c.text), c.type) << c.text;
}

TEST(EventTypes, KeyMomentLabels) {
  EXPECT_EQ(smart_clip::understanding::key_moment_label("squad_wipe"), "Squad wipe");
  EXPECT_EQ(smart_clip::understanding::key_moment_label("elimination"), "Elimination");
  EXPECT_EQ(smart_clip::understanding::key_moment_label("kill"), "Key moment");
  EXPECT_EQ(smart_clip::understanding::key_moment_label("Knock"), "Key moment");
}

TEST(EventTypes, KeyMomentsAreDerivedClampedAndDefaulted) {
  const json raw = {{"visual_evidence", " enemy drops "}, {"asr_evidence", "got him"}};
  auto moment = normalize_event_key_moment(raw, "elimination", 10, 14, 0.7);
  ASSERT_TRUE(moment);
  EXPECT_EQ(*moment, (json{{"time_sec", 14.0},
                           {"type", "kill"},
                           {"label", "Key moment"},
                           {"confidence", 0.7},
                           {"evidence", {"enemy drops", "got him"}}}));
  EXPECT_FALSE(normalize_event_key_moment(raw, "combat", 10, 14, 0.7));
  EXPECT_EQ((*normalize_event_key_moment(raw, "Player Down", 10, 14, 0.7))["type"], "knock");

  json spaced = {{"key_moment", {{"type", " "}, {"time_sec", 99}}}};
  EXPECT_EQ((*normalize_event_key_moment(spaced, "squad_wipe", 10, 14, 0.5))["time_sec"], 14.0);
  EXPECT_EQ((*normalize_event_key_moment(spaced, "squad_wipe", 10, 14, 0.5))["type"], "squad_wipe");

  json odd = {{"key_moment", {{"type", "Clutch Save"}, {"time_sec", 11.23456}}}};
  auto kept = normalize_event_key_moment(odd, "other", 10, 14, 0.5);
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)["type"], "Clutch Save");
  EXPECT_EQ((*kept)["label"], "Key moment");
  EXPECT_EQ((*kept)["time_sec"], 11.235);

  for (json verified : {json(true), json(false)}) {
    json event = {{"key_moment_verified", verified}, {"key_moment", {{"type", "kill"}}}};
    EXPECT_FALSE(normalize_event_key_moment(event, "elimination", 10, 14, 0.9));
  }

  struct Case {
    json confidence;
    double expected;
  };
  for (const Case& c : {Case{1.7, 1.0}, Case{-0.2, 0.0}, Case{nullptr, 0.55}, Case{"0.9", 0.55}}) {
    json event = {{"key_moment", {{"time_sec", 12}, {"confidence", c.confidence}}}};
    EXPECT_EQ((*normalize_event_key_moment(event, "knock", 10, 14, 0.55))["confidence"], c.expected) << c.confidence;
  }
}

TEST(EventTypes, NumbersAreJsonNumbersOnly) {
  EXPECT_FALSE(smart_clip::understanding::number(json{{"x", "3"}}, "x"));
  EXPECT_EQ(smart_clip::understanding::number(json{{"x", 3}}, "x"), 3.0);
  EXPECT_EQ(smart_clip::understanding::number(json{{"x", -2}}, "x"), -2.0);
  EXPECT_FALSE(smart_clip::understanding::number(json{{"y", 3}}, "x"));
  EXPECT_FALSE(smart_clip::understanding::number(json::array(), "x"));
}

}  // namespace
