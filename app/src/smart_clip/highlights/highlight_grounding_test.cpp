// Grounding of scored highlights and the selection rules of the highlight script.
#include "smart_clip/highlights/highlight_grounding.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "smart_clip/highlights/highlight_record.hpp"
#include "smart_clip/highlights/highlight_selection.hpp"

namespace {

using nlohmann::json;
using smart_clip::highlights::ground_highlight;

json window(double start, double end) { return json{{"start_sec", start}, {"end_sec", end}}; }

json timeline_of(std::vector<json> events, double start, double end) {
  return json{{"candidates", {{{"candidate", window(start, end)}, {"events", events}}}}};
}

json transcript(std::vector<std::tuple<double, double, std::string>> segments) {
  json list = json::array();
  for (auto& [s, e, text] : segments) list.push_back(json{{"start", s}, {"end", e}, {"text", text}});
  return json{{"segments", list}};
}

TEST(GroundingText, QuotedPhrasesAndComparisonForm) {
  EXPECT_EQ(smart_clip::highlights::normalize_grounding_text("  Héllo, WORLD!! 42x "), "h llo world 42x");
  EXPECT_EQ(smart_clip::highlights::quoted_phrases(R"(He said "go now" and "push" but didn't wait)"),
            (std::vector<std::string>{"go now", "push"}));
  EXPECT_EQ(smart_clip::highlights::quoted_phrases(R"(it's "   " then 'a' and "open)"),
            (std::vector<std::string>{"s \"   \" then"}));
}

TEST(Grounding, WindowsGetAMinimumLengthInsideTheCandidate) {
  const json none = timeline_of({}, 0, 0);
  auto h = ground_highlight(window(100, 104), {window(95, 140)}, none, json::object(), 0.4, 2);
  ASSERT_TRUE(h);
  EXPECT_EQ((*h)["start_sec"], 100.0);
  EXPECT_EQ((*h)["end_sec"], 108.0);
  EXPECT_EQ((*h)["session_index"], 2);
  EXPECT_TRUE((*h)["timeline"].is_array());
  EXPECT_FALSE(h->contains("source_events"));  // written as [], then removed by enrichment as empty

  auto capped = ground_highlight(window(10, 12), {window(0, 11)}, none, json::object(), 0.4, 0);
  ASSERT_TRUE(capped);
  EXPECT_EQ((*capped)["start_sec"], 3.0);
  EXPECT_EQ((*capped)["end_sec"], 11.0);

  EXPECT_FALSE(ground_highlight(window(10, 12), {}, none, json::object(), 0.4, 0));  // an empty batch
  // Outside its candidate by more than half: dropped.
  EXPECT_FALSE(ground_highlight(window(0, 50), {window(100, 110)}, none, json::object(), 0.4, 0));
}

TEST(Grounding, NearbyEventsWidenTheWindowAndBecomeBeats) {
  const json events = timeline_of({json{{"start_sec", 133}, {"end_sec", 135}, {"event_type", "elimination"}},
                                   json{{"start_sec", 133}, {"end_sec", 135}, {"event_type", "elimination"}},
                                   json{{"start_sec", 179}, {"end_sec", 180}, {"event_type", "escape"}}},
                                  60, 200);
  json h = window(100, 108);
  h["description"] = "old";
  auto out = ground_highlight(h, {window(60, 200)}, events, json::object(), 0.4, 0);
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)["end_sec"], 135.0);  // 25 s after its end: taken in; the escape 44 s later is not
  ASSERT_EQ((*out)["source_events"].size(), 1u);
  EXPECT_EQ((*out)["description"], "elimination");
  bool beat = false;
  for (const auto& item : (*out)["timeline"]) beat |= item["event"] == "elimination";
  EXPECT_TRUE(beat);
}

TEST(Grounding, QuotedSpeechIsCheckedInsideTheWindow) {
  const json none = timeline_of({}, 0, 0);
  const json speech = transcript({{40, 44, "they are right behind us"}});
  struct Case {
    const char* name;
    std::string reason;
    const char* validation;  // none: confirmed
    double confidence;
    double score;
  };
  const Case cases[] = {
      {"quoted and spoken", R"(Streamer yells "right behind us")", nullptr, 0.9, 0.8},
      {"quoted elsewhere, visual wording", R"(Crosshair on target while he says "we won the game")",
       "warning: quoted ASR not found in output highlight window", 0.6, 0.8},
      {"quoted elsewhere, no visual wording", R"(He says "we won the game")",
       "downgraded: quoted ASR not found in output highlight window", 0.4, 0.64},
      {"nothing quoted", "A calm rotation", nullptr, 0.9, 0.8},
  };
  for (const Case& c : cases) {
    json h = window(40, 50);
    h["reason"] = c.reason;
    h["highlight_score"] = 0.8;
    h["confidence"] = 0.9;
    h["asr_validation"] = "stale";
    auto out = ground_highlight(h, {window(30, 60)}, none, speech, 0.65, 0);
    ASSERT_TRUE(out) << c.name;
    if (c.validation)
      EXPECT_EQ((*out)["asr_validation"], c.validation) << c.name;
    else
      EXPECT_FALSE(out->contains("asr_validation")) << c.name;
    EXPECT_DOUBLE_EQ((*out)["confidence"].get<double>(), c.confidence) << c.name;
    EXPECT_DOUBLE_EQ((*out)["highlight_score"].get<double>(), c.score) << c.name;
  }
  // A phrase spoken 20 s before the highlight pulls its start back by 12 s only.
  json h = window(80, 90);
  h["reason"] = R"(Callout "right behind us")";
  auto out = ground_highlight(h, {window(30, 100)}, none, transcript({{55, 60, "they are right behind us"}}), 0.4, 0);
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)["start_sec"], 68.0);
}

TEST(Selection, KeepThresholdsAndCoverageTargets) {
  struct Case {
    const char* strategy;
    double threshold;
  };
  for (const Case& c : {Case{"Sliding_Window", 0.4}, Case{"AUTO", 0.4}, Case{"legacy_generic", 0.4}, Case{"  ", 0.4},
                        Case{"emotion_anchor", 0.65}, Case{"rolling_window", 0.65}})
    EXPECT_EQ(smart_clip::highlights::keep_threshold_for_strategy(c.strategy), c.threshold) << c.strategy;
  EXPECT_EQ(smart_clip::highlights::coverage_target(3, 1200), 3u);
  EXPECT_EQ(smart_clip::highlights::coverage_target(5, 1), 1u);
  EXPECT_EQ(smart_clip::highlights::coverage_target(5, 301), 2u);
  EXPECT_EQ(smart_clip::highlights::coverage_target(0, 5000), 0u);
  EXPECT_EQ(smart_clip::highlights::coverage_target(5, std::nan("")), 1u);
}

TEST(Selection, OverlapsMergeAndTheBestStay) {
  json a = window(10, 20), b = window(19, 30), c = window(30, 40);
  a["highlight_score"] = 0.5;
  a["reason"] = "push";
  b["highlight_score"] = 0.9;
  b["reason"] = "the push and the wipe";
  c["highlight_score"] = 0.4;  // equal to the threshold: kept
  json dropped = window(50, 60);
  dropped["confidence"] = 0.9;  // keep value 0
  std::vector<json> pool;
  auto selected = smart_clip::highlights::select_session_highlights({a, b, c, dropped}, {}, 0, 0.4, pool);
  ASSERT_EQ(selected.size(), 2u);
  EXPECT_EQ(selected[0]["start_sec"], 10.0);
  EXPECT_EQ(selected[0]["end_sec"], 30.0);
  EXPECT_EQ(selected[0]["time_range"], "0:10-0:30");
  EXPECT_EQ(selected[0]["reason"], "the push and the wipe");
  EXPECT_EQ(selected[0]["highlight_score"], 0.9);
  EXPECT_EQ(selected[1]["start_sec"], 30.0);  // touching is not overlapping
  EXPECT_EQ(pool.size(), 4u);

  json x = window(0, 5), y = window(3, 9);
  x["reason"] = "first";
  y["reason"] = "second";
  EXPECT_EQ(smart_clip::highlights::merge_highlights(x, y)["reason"], "first; second");
  EXPECT_FALSE(smart_clip::highlights::merge_highlights(x, y).contains("score"));
}

TEST(Selection, SessionsAreCappedAtTenUnlessMoreAreStrong) {
  for (auto [strong, kept] : {std::pair{11, 11u}, std::pair{3, 10u}}) {
    std::vector<json> grounded;
    for (int i = 0; i < 12; ++i) {
      json h = window(i * 20, i * 20 + 10);
      h["highlight_score"] = i < strong ? 0.9 : 0.5;
      grounded.push_back(h);
    }
    std::vector<json> pool;
    EXPECT_EQ(smart_clip::highlights::select_session_highlights(grounded, {}, 0, 0.4, pool).size(), kept);
  }
}

TEST(Selection, FallbacksCoverWhatTheModelLeftAndFillTheMinimum) {
  json weak = window(0, 30);
  weak["highlight_score"] = 0.2;  // dropped by the filter, yet it covers its candidate
  json uncovered = window(100, 130);
  uncovered["score"] = 1.7;
  uncovered["evidence_summary"] = "  ";
  uncovered["reason"] = "ignored: the evidence summary key decides";
  json no_end = json{{"start_sec", 200}};
  std::vector<json> pool;
  auto selected =
      smart_clip::highlights::select_session_highlights({weak}, {window(0, 30), uncovered, no_end}, 1, 0.4, pool);
  EXPECT_TRUE(selected.empty());
  ASSERT_EQ(pool.size(), 2u);
  const json& fallback = pool[1];
  EXPECT_EQ(fallback["highlight_score"], 1.0);
  EXPECT_EQ(fallback["confidence"], 1.0);
  EXPECT_EQ(fallback["description"], "Selected from the strongest available local highlight signals.");
  EXPECT_EQ(fallback["reason"], "Retained to satisfy the minimum clip coverage for the source duration.");
  EXPECT_EQ(fallback["highlight_type"], "candidate");
  EXPECT_EQ(fallback["session_index"], 1);
  EXPECT_EQ(fallback["time_range"], "1:40-2:10");

  std::vector<json> final_list;
  smart_clip::highlights::apply_minimum_coverage(final_list, pool, 3, 700);  // a target of 3, two windows to give
  ASSERT_EQ(final_list.size(), 2u);
  EXPECT_EQ(final_list[0]["start_sec"], 100);
  EXPECT_EQ(final_list[1]["start_sec"], 0.0);

  std::vector<json> full{window(500, 510)};
  smart_clip::highlights::apply_minimum_coverage(full, pool, 3, 1);  // already at the target of 1
  EXPECT_EQ(full.size(), 1u);
}

TEST(Selection, SameWindowTest) {
  EXPECT_TRUE(smart_clip::highlights::highlights_represent_same_window(window(0, 10), window(5, 20)));
  EXPECT_FALSE(smart_clip::highlights::highlights_represent_same_window(window(0, 10), window(6, 20)));
  EXPECT_FALSE(smart_clip::highlights::highlights_represent_same_window(window(5, 5), window(0, 10)));
}

}  // namespace
