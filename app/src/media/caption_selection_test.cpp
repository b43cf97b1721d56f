// The caption preset chosen from the clips' understanding records.
#include "media/caption_selection.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace media;

namespace {

// A segment of `words` words spread over `ms` milliseconds, each timed when `timed`.
nlohmann::json segment(int words, double ms, bool timed) {
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < words; ++i) {
    nlohmann::json w{{"word", "w"}};
    if (timed) w.update({{"source_start_ms", i * 10}, {"source_end_ms", i * 10 + 5}});
    list.push_back(w);
  }
  return nlohmann::json{{"words", list}, {"source_start_ms", 0}, {"source_end_ms", ms}};
}

std::string_view pick(std::vector<nlohmann::json> entries) {
  std::vector<const nlohmann::json*> refs;
  for (const auto& e : entries) refs.push_back(&e);
  return select_preset(refs);
}

}  // namespace

TEST(CaptionPreset, DecisionTable) {
  const nlohmann::json facecam{{"facecam", {{{"x", 0}}}}};
  struct Case {
    const char* name;
    std::vector<nlohmann::json> entries;
    std::string_view preset;
  } cases[] = {
      {"empty", {}, kHookBubble},
      {"energetic elimination, timed 2 wps",
       {{{"score", 0.9}, {"key_moment", {{"label", "elimination"}}}, {"transcript", {segment(4, 2000, true)}}}},
       kEveryHand},
      {"same without timing at 1.2 wps",
       {{{"score", 0.9}, {"key_moment", {{"label", "elimination"}}}, {"transcript", {segment(6, 5000, false)}}}},
       kSingbackGreen},
      {"facecam reaction", {{{"visual_regions", facecam}, {"intent", "reaction"}}}, kEveryGlobe},
      {"reaction without facecam", {{{"intent", "reaction"}}}, kHookBubble},
      {"discovery, no word timing", {{{"summary", "Item_Discovery"}}}, kSingbackGreen},
      {"discovery, fast timed speech",
       {{{"summary", "discovery"}, {"transcript", {segment(8, 2000, true)}}}},
       kSingbackItalic},
      {"discovery with action, timed 2 wps",
       {{{"summary", "dramatic setup"},
         {"score", 0.75},
         {"intent", "impact"},
         {"transcript", {segment(4, 2000, true)}}}},
       kEveryHand},
      {"fast timed speech at exactly 3.2", {{{"transcript", {segment(16, 5000, true)}}}}, kSingbackItalic},
      {"slow speech at exactly 1.6", {{{"transcript", {segment(8, 5000, false)}}}}, kSingbackGreen},
      {"timed words without a speech span",
       {{{"transcript", {nlohmann::json{{"words", {{{"word", "a"}, {"source_start_ms", 0}, {"source_end_ms", 5}}}}}}}}},
       kSingbackGreen},
      {"score 0.74 is not energetic",
       {{{"score", 0.74}, {"intent", "elimination"}, {"transcript", {segment(4, 2000, true)}}}},
       kHookBubble},
      {"motion intensity makes energy",
       {{{"score", "high"},
         {"motion_profile", {{{"intensity", 0.8}}}},
         {"intent", "elimination"},
         {"transcript", {segment(4, 2000, true)}}}},
       kEveryHand},
      {"pooled: energy in one clip, label in another",
       {{{"score", 0.8}, {"transcript", {segment(2, 1000, true)}}},
        {{"intent", "elimination"}, {"transcript", {segment(2, 1000, true)}}}},
       kEveryHand},
      {"' kill' at the start of a field",
       {{{"score", 0.8}, {"intent", "Kill streak"}, {"transcript", {segment(4, 2000, true)}}}},
       kEveryHand},
      {"'skill' is no kill",
       {{{"score", 0.8}, {"intent", "skill"}, {"transcript", {segment(4, 2000, true)}}}},
       kHookBubble},
      {"accented capitals are not folded",
       {{{"score", 0.8}, {"intent", "ÉLIMINATION"}, {"transcript", {segment(4, 2000, true)}}}},
       kHookBubble},
      {"event type that is a number hides event_type",
       {{{"score", 0.8},
         {"events", {{{"type", 3}, {"event_type", "combat_payoff"}}}},
         {"transcript", {segment(4, 2000, true)}}}},
       kHookBubble},
      {"event_type without type, in capitals",
       {{{"score", 0.8}, {"events", {{{"event_type", "COMBAT_PAYOFF"}}}}, {"transcript", {segment(4, 2000, true)}}}},
       kEveryHand},
  };
  for (const auto& c : cases) EXPECT_EQ(pick(c.entries), c.preset) << c.name;
}

TEST(CaptionPreset, WordCounts) {
  struct Case {
    nlohmann::json segment;
    double words;
    double span;
  } cases[] = {
      {{{"text", "東京大学"}}, 2, 0},
      {{{"text", "word 東京大学"}}, 2, 0},
      {{{"text", "東京大"}}, 2, 0},
      {{{"words", nlohmann::json::array()}, {"text", "a long text that is not read"}}, 0, 0},
      {{{"text", "one two three"}, {"local_start_ms", 100}, {"local_end_ms", 600}}, 3, 500},
      {{{"text", "x"}, {"source_start_ms", "bad"}, {"local_start_ms", 500}, {"source_end_ms", 900}}, 1, 900},
      {{{"words", {{{"word", "  "}}, {{"text", "ok"}}, {{"word", 3}, {"text", "ignored"}}}}}, 1, 0},
  };
  for (const auto& c : cases) {
    nlohmann::json entry{{"transcript", {c.segment}}};
    ClipSignals s = gather({&entry});
    EXPECT_EQ(s.word_count, c.words) << c.segment.dump();
    EXPECT_EQ(s.speech_span_ms, c.span) << c.segment.dump();
  }
}
