// The highlight record: its rank value, time labels, enrichment (time range, cleaned lists,
// key moments, the decisive-claim guard, titles), and the events of a clip.
#include "smart_clip/highlights/highlight_record.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "smart_clip/understanding/clip_events.hpp"

namespace {

using nlohmann::json;
using smart_clip::highlights::enrich_highlight_detail;

TEST(HighlightRecord, RankValueTakesTheFirstNumber) {
  struct Case {
    json highlight;
    double rank;
  };
  for (const Case& c : {Case{{{"highlight_score", "0.9"}, {"score", 0.4}}, 0.4}, Case{{{"confidence", 0.7}}, 0.7},
                        Case{json::object(), 0}, Case{{{"highlight_score", 1.5}, {"score", 0.2}}, 1.5},
                        Case{{{"highlight_score", nullptr}, {"confidence", 0.3}}, 0.3}, Case{json("text"), 0}})
    EXPECT_EQ(smart_clip::highlights::highlight_score(c.highlight), c.rank) << c.highlight;

  std::vector<json> list{{{"score", 0.5}, {"n", 1}}, {{"score", 0.9}, {"n", 2}}, {{"score", 0.5}, {"n", 3}}};
  smart_clip::highlights::sort_highlights_by_score(list);
  EXPECT_EQ(list[0]["n"], 2);
  EXPECT_EQ(list[1]["n"], 1);  // equal values keep their order
  EXPECT_EQ(list[2]["n"], 3);
}

TEST(HighlightRecord, TimeLabels) {
  struct Case {
    double seconds;
    const char* label;
  };
  for (const Case& c : {Case{75, "1:15"}, Case{3725, "1:02:05"}, Case{3599.5, "1:00:00"}, Case{-4, "0:00"},
                        Case{59.4, "0:59"}, Case{0.5, "0:01"},
                        // Past the largest whole number of seconds the label saturates.
                        Case{1e308, "5124095576030431:00:15"}, Case{-1e308, "0:00"}})
    EXPECT_EQ(smart_clip::highlights::time_label(c.seconds), c.label) << c.seconds;
  EXPECT_EQ(smart_clip::highlights::time_range_label(10, 30), "0:10-0:30");
}

TEST(HighlightRecord, IdentifierLikeTitles) {
  for (const char* text : {"combat_payoff", "Big Fight", "squad-wipe", "", "  "})
    EXPECT_TRUE(smart_clip::highlights::looks_like_internal_highlight_identifier(text)) << text;
  for (const char* text : {"3 kills in 10s", "Clutch!", "Don't stop", "Victoire à l'arrivée"})
    EXPECT_FALSE(smart_clip::highlights::looks_like_internal_highlight_identifier(text)) << text;
}

TEST(HighlightEnrichment, AHighlightWithoutSpanIsLeftAlone) {
  for (json h : {json{{"start_sec", 10}, {"end_sec", 10}, {"title", "x"}}, json{{"start_sec", 10}, {"title", "x"}}})
    EXPECT_EQ(enrich_highlight_detail(h), h);
}

TEST(HighlightEnrichment, ListsAreCleanedIntoTheHighlight) {
  const json h = {{"start_sec", 10},
                  {"end_sec", 40},
                  {"reason", "Clean triple knock"},
                  {"evidence_summary", "Clean triple knock near the ridge."},
                  {"title", "Ridge Fight"},
                  {"timeline",
                   {{{"start_sec", 5}, {"end_sec", 15}, {"description", " push "}, {"note", "kept"}},
                    {{"start_sec", 41}, {"end_sec", 50}, {"event", "outside"}},
                    {{"start_sec", 20}, {"end_sec", 25}, {"event", 3}},
                    {{"start_sec", 20}, {"end_sec", 25}, {"event", "  "}}}},
                  {"source_events", {{{"start_sec", 50}, {"end_sec", 60}, {"event_type", "combat"}}}},
                  {"key_moment_validation", "old"}};
  const json out = enrich_highlight_detail(h);
  EXPECT_EQ(out["time_range"], "0:10-0:40");
  EXPECT_EQ(out["description"], "Clean triple knock near the ridge.");  // the evidence summary begins with the reason
  ASSERT_EQ(out["timeline"].size(), 1u);
  EXPECT_EQ(out["timeline"][0], (json{{"start_sec", 10.0},
                                      {"end_sec", 15.0},
                                      {"description", " push "},
                                      {"event", "push"},
                                      {"note", "kept"},
                                      {"time_range", "0:10-0:15"}}));
  EXPECT_FALSE(out.contains("source_events"));  // nothing valid left
  EXPECT_FALSE(out.contains("key_moments"));
  EXPECT_EQ(out["key_moment_validation"], "old");  // no claim of a decisive outcome
  // "Ridge Fight" and the reason read like identifiers (letters and blanks only); the detail
  // text has a full stop.
  EXPECT_EQ(out["title"], "Clean triple knock near the ridge.");

  const json empty = enrich_highlight_detail(json{{"start_sec", 0}, {"end_sec", 8}, {"highlight_type", "clutch"}});
  EXPECT_EQ(
      empty["timeline"],
      (json::array({json{{"start_sec", 0.0}, {"end_sec", 8.0}, {"event", "clutch"}, {"time_range", "0:00-0:08"}}})));
  EXPECT_EQ(empty["title"], "Clutch Moment");
}

TEST(HighlightEnrichment, KeyMomentsMergeClampAndPickThePrimary) {
  const json h = {{"start_sec", 10},
                  {"end_sec", 40},
                  {"title", "Wipe at 0:35!"},
                  {"key_moment", {{"type", "kill"}, {"time_sec", 20.0}, {"confidence", 0.9}}},
                  {"key_moments",
                   {{{"type", "kill"}, {"time_sec", 20.5}, {"confidence", 0.95}},
                    {{"type", "kill"}, {"time_sec", 26.0}, {"confidence", 1.4}},
                    {{"type", "team_wipe"}, {"time_sec", 5.0}, {"confidence", 0.5}},
                    {{"label", "no time"}}}},
                  {"key_moment_validation", "warning: from the model"}};
  const json out = enrich_highlight_detail(h);
  ASSERT_EQ(out["key_moments"].size(), 3u);
  EXPECT_EQ(out["key_moments"][0],
            (json{{"type", "team_wipe"}, {"time_sec", 10.0}, {"confidence", 0.5}, {"label", "Key moment"}}));
  EXPECT_EQ(out["key_moments"][1]["time_sec"], 20.5);  // 0.5 s apart: the more confident one stays
  EXPECT_EQ(out["key_moments"][2]["confidence"], 1.0);
  EXPECT_EQ(out["key_moment"]["type"], "team_wipe");  // the highest type wins over confidence
  EXPECT_FALSE(out.contains("key_moment_validation"));
  EXPECT_EQ(out["title"], "Wipe at 0:35!");

  json apart = h;
  apart["key_moments"] = json::array({json{{"type", "kill"}, {"time_sec", 20.6}, {"confidence", 0.1}}});
  EXPECT_EQ(enrich_highlight_detail(apart)["key_moments"].size(), 2u);
}

TEST(HighlightEnrichment, AnUnlocalizedDecisiveClaimIsGuarded) {
  const json h = {{"start_sec", 10},
                  {"end_sec", 40},
                  {"confidence", 0.9},
                  {"title", "Triple Kill"},
                  {"reason", "strategy: kill chain"},
                  {"source_events", {{{"start_sec", 12}, {"end_sec", 18}, {"event_type", "combat"}}}}};
  const json out = enrich_highlight_detail(h);
  EXPECT_EQ(out["confidence"], 0.6);
  EXPECT_EQ(out["key_moment_validation"], "warning: decisive outcome could not be localized reliably");
  EXPECT_EQ(out["evidence_summary"], "The available evidence confirms combat, not a precise decisive result.");
  EXPECT_EQ(out["title"], "Combat is visible, but the decisive outcome could not be localized reliably.");
}

TEST(ClipEvents, EventsAreCutToTheClipAndOrderedByTheirKeyMoment) {
  const json h = {{"source_events",
                   {{{"start_sec", 12.0},
                     {"end_sec", 15.0},
                     {"event_type", "kill"},
                     {"bbox", json::array()},
                     {"region", {{"x", 1}}}},
                    {{"start_sec", 5.0}, {"end_sec", 12.0}, {"event_type", "Setup"}, {"confidence", 1}},
                    {{"start_sec", 25.0}, {"end_sec", 30.0}, {"event_type", "late"}}}},
                  {"events", {{{"time_sec", 14.0}, {"type", "ping"}}}},
                  {"timeline",
                   {{{"start_sec", 12.0}, {"end_sec", 15.0}, {"event", "Final kill"}},
                    {{"start_sec", 12.0}, {"end_sec", 15.0}, {"event", "kill"}},
                    {{"start_sec", 11.0},
                     {"end_sec", 19.0},
                     {"event", "Kill"},
                     {"key_moment",
                      {{"time_sec", 30},
                       {
                           "label",
                           "Down",
                       },
                       {"evidence", {"text", 3}},
                       {"confidence", 0.8}}}}}}};
  const auto events = smart_clip::understanding::normalize_clip_events(h, 10, 20);
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0]["type"], "Setup");
  EXPECT_EQ(events[0]["source_start_ms"], 10000);
  EXPECT_EQ(events[0]["source_time_ms"], 10000);
  EXPECT_EQ(events[0]["confidence"], 1.0);
  EXPECT_TRUE(events[0]["confidence"].is_number_float());
  EXPECT_EQ(events[1]["type"], "ping");
  EXPECT_EQ(events[1]["source_end_ms"], 14000);
  EXPECT_EQ(events[2]["type"], "Final kill");
  EXPECT_EQ(events[2]["local_time_ms"], 5000);
  EXPECT_EQ(events[2]["confidence"], nullptr);
  EXPECT_FALSE(events[2]["is_explicit_key_moment"]);
  EXPECT_EQ(events[3]["type"], "kill");  // listed once, with its first occurrence's fields
  EXPECT_EQ(events[3]["event_id"], "event-001");
  EXPECT_FALSE(events[3].contains("bbox"));
  EXPECT_EQ(events[4]["type"], "Kill");
  EXPECT_EQ(events[4]["source_time_ms"], 20000);
  EXPECT_EQ(events[4]["label"], "Down");
  EXPECT_EQ(events[4]["evidence"], (json{"text", "3"}));
  EXPECT_EQ(events[4]["is_explicit_key_moment"], true);
}

}  // namespace
