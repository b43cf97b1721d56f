// The fixed texts and schemas of the understanding requests, byte for byte.
#include "smart_clip/understanding/understanding_prompts.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/crypto/sha256.hpp"

namespace {

namespace understanding = smart_clip::understanding;

TEST(UnderstandingPrompts, TextsHaveTheirGoldenBytes) {
  struct Case {
    const char* name;
    std::string_view text;
    size_t size;
    const char* sha256;
  };
  const Case cases[] = {
      {"localization system", understanding::kEventLocalizationSystem, 199,
       "9167cbb21d4b9ff94c1cc7aa8a09ca34fb20dfacb2ccb1f1e61b40891ba42e13"},
      {"localization instruction", understanding::kEventLocalizationInstruction, 152,
       "f547a7c84209ab8921173c760e0ce0619d84184bab9cd4be43466b0035190657"},
      {"repair system", understanding::kKeyMomentRepairSystem, 121,
       "c626f486760c452dcfd95fdd843455d896d3243b06dd2f6a885f7662f3ba9dcd"},
      {"repair instruction", understanding::kKeyMomentRepairInstruction, 265,
       "4b5fabb506f24c6522ec166f5f1cc6e43a976e7d065f922622339381368c905d"},
      {"scoring system", understanding::kHighlightScoringSystem, 1006,
       "a2fa0916d25fd4b6735ddcfc2bdcba75b59deae9de45e2fa8f88f7115eaa318c"},
      {"scoring instruction", understanding::kHighlightScoringInstruction, 3207,
       "2f840a41141842e0655e86a5e3468fb97d8d5d505d54258ea171c0aebff45fd6"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.text.size(), c.size) << c.name;
    EXPECT_EQ(common::crypto::sha256_hex(c.text), c.sha256) << c.name;
  }
  EXPECT_EQ(understanding::kHighlightScoringSystem.substr(0, 62),
            "You generate a game highlight script from long-video context. ");
  EXPECT_TRUE(understanding::kHighlightScoringInstruction.ends_with(
      "Assign lower scores to static UI, setup, low-action, or uncertain moments instead of rejecting or inventing "
      "candidates."));
  EXPECT_EQ(understanding::kScoringCandidateLabel,
            "Visual evidence for candidate {} ({}s-{}s). Score only events visible inside this window.");
  EXPECT_EQ(understanding::kFrameTimestampsPrefix, "Attached frame timestamps in order: ");
}

TEST(UnderstandingPrompts, PlaceholdersAreFilledLeftToRightOnly) {
  EXPECT_EQ(understanding::fill_prompt("a {} b {} c", {"{}", "x"}), "a {} b x c");
  EXPECT_EQ(understanding::fill_prompt("a {} b {}", {"1"}), "a 1 b {}");
}

TEST(UnderstandingPrompts, SchemasHaveTheirGoldenBytes) {
  EXPECT_EQ(
      understanding::event_localization_schema().dump(),
      R"({"properties":{"events":{"items":{"properties":{"asr_evidence":{"type":"string"},"confidence":{"type":"number"},"end_sec":{"type":"number"},"event_type":{"type":"string"},"key_moment":{"anyOf":[{"properties":{"confidence":{"type":"number"},"evidence":{"items":{"type":"string"},"type":"array"},"label":{"type":"string"},"time_sec":{"type":"number"},"type":{"type":"string"}},"required":["time_sec","type","label","confidence","evidence"],"type":"object"},{"type":"null"}]},"start_sec":{"type":"number"},"visual_evidence":{"type":"string"}},"required":["start_sec","end_sec","event_type","visual_evidence","asr_evidence","confidence"],"type":"object"},"type":"array"}},"required":["events"],"type":"object"})");
  EXPECT_EQ(
      understanding::key_moment_repair_schema().dump(),
      R"({"properties":{"repairs":{"items":{"properties":{"confidence":{"type":"number"},"event_index":{"type":"integer"},"event_type":{"type":"string"},"evidence":{"items":{"type":"string"},"type":"array"},"is_decisive_event":{"type":"boolean"},"time_sec":{"anyOf":[{"type":"number"},{"type":"null"}]}},"required":["event_index","is_decisive_event","event_type","time_sec","confidence","evidence"],"type":"object"},"type":"array"}},"required":["repairs"],"type":"object"})");
  EXPECT_EQ(
      understanding::highlight_scoring_schema().dump(),
      R"({"properties":{"highlights":{"items":{"properties":{"candidate_index":{"type":"integer"},"confidence":{"type":"number"},"description":{"type":"string"},"end_sec":{"type":"number"},"evidence_summary":{"type":"string"},"highlight_score":{"type":"number"},"highlight_type":{"type":"string"},"reason":{"type":"string"},"score":{"type":"number"},"session_index":{"type":"integer"},"source_events":{"items":{"type":"object"},"type":"array"},"start_sec":{"type":"number"},"timeline":{"items":{"properties":{"end_sec":{"type":"number"},"event":{"type":"string"},"start_sec":{"type":"number"}},"required":["start_sec","end_sec","event"],"type":"object"},"maxItems":5,"minItems":2,"type":"array"},"title":{"type":"string"}},"required":["start_sec","end_sec","highlight_score","confidence","title","description","reason","evidence_summary","timeline","highlight_type","session_index"],"type":"object"},"type":"array"},"summary":{"type":"string"}},"required":["summary","highlights"],"type":"object"})");
}

}  // namespace
