// Highlight normalisation, stable identifiers, ordering and the candidate-only highlights.
#include "smart_clip/highlights/highlight_record.hpp"
#include "smart_clip/highlights/highlights.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;
using namespace smart_clip::highlights;

// Checks the highlight functions by feeding them small JSON records and comparing the fields that
// come back. The normalisation tests go through one helper that wraps a list of highlights and
// supplies two adjoining sessions, so a case varies only the times, the target length and the
// video duration. The id and order tests instead hand over a vector that the function changes in
// place, then read it back. The remaining tests cover records built straight from a candidate,
// clock labels and the removal of guidance keys from game data.
std::vector<json> sessions_0_300_600() {
  return {json{{"start_sec", 0.0}, {"end_sec", 300.0}}, json{{"start_sec", 300.0}, {"end_sec", 600.0}}};
}

// The sessions stay 0..300 and 300..600 whatever duration is passed, so a case with a shorter
// video changes the clamping limit but not the sessions.
std::vector<json> normalize(json highlights, std::optional<double> target = std::nullopt, double duration = 600) {
  return normalize_highlights(json{{"highlights", std::move(highlights)}}, sessions_0_300_600(), target, duration);
}

// A highlight shorter than the target is widened about its centre, then shifted back inside the
// video. For 590..598 with target 30 the centre is 594, which gives 579..609, and moving that back
// by 9 gives 570..600. With a 20 s video the target cannot fit, so the whole video is the result.
// Without a target, 0.5 s is too short to keep and 1 s is enough.
TEST(HighlightNormalisation, TimesAreClampedDroppedOrWidenedToTheTarget) {
  struct Case {
    double start, end;
    std::optional<double> target;
    double duration;
    // When this is false the two wanted times are placeholders and are not compared.
    bool kept;
    double want_start, want_end;
  } cases[] = {
      {10.0, 10.5, std::nullopt, 600, false, 0, 0},
      {10.0, 11.0, std::nullopt, 600, true, 10.0, 11.0},
      {590.0, 700.0, std::nullopt, 600, true, 590.0, 600.0},  // end beyond the video
      {650.0, 700.0, std::nullopt, 600, false, 0, 0},         // starts after the end
      {-5.0, 3.0, std::nullopt, 600, true, 0.0, 3.0},
      {100.0, 110.0, 30.0, 600, true, 90.0, 120.0},
      {2.0, 8.0, 30.0, 600, true, 0.0, 30.0},
      {590.0, 598.0, 30.0, 600, true, 570.0, 600.0},
      {5.0, 10.0, 30.0, 20, true, 0.0, 20.0},
      {100.25, 140.125, 30.0, 600, true, 100.25, 140.125},  // long enough: unrounded
  };
  for (const auto& c : cases) {
    auto out = normalize(json::array({{{"start_sec", c.start}, {"end_sec", c.end}}}), c.target, c.duration);
    // This has to be an ASSERT, because the lines below index out[0], which does not exist if a
    // highlight was wrongly dropped.
    ASSERT_EQ(out.size(), c.kept ? 1u : 0u) << c.start << ".." << c.end;
    if (!c.kept) continue;
    EXPECT_DOUBLE_EQ(out[0]["start_sec"].get<double>(), c.want_start) << c.start;
    EXPECT_DOUBLE_EQ(out[0]["end_sec"].get<double>(), c.want_end) << c.start;
  }
}

TEST(HighlightNormalisation, ScoresTextsDefaultsAndOnlyKnownKeys) {
  auto out = normalize(json::array({
      {{"start_sec", 10},
       {"end_sec", 20},
       {"highlight_score", 1.7},
       {"confidence", -3},
       {"title", "  Big play \n"},
       {"reason", "why"},
       {"asr_validation", "x"},
       {"key_moment", {{"time_sec", 12}}},
       {"share_copy",
        {{"title", " Hi "}, {"description", "d"}, {"hashtags", {"gg", "#gg", " ", 7, "#gg", "a", "b", "c", "d"}}}}},
      {{"start_sec", 30},
       {"end_sec", 40},
       {"score", -0.2},
       {"highlight_score", "0.9"},
       {"id", "mine"},
       {"description", " text "},
       {"share_copy", {{"title", "t"}, {"description", "  "}}}},
      {{"start_sec", "1"}, {"end_sec", 40}},  // not a number: dropped
      {{"start_sec", 50}, {"end_sec", 60}},
  }));
  // Four entries go in and three come out, so out[2] is the fourth entry.
  ASSERT_EQ(out.size(), 3u);
  // The first entry gives no score, so it takes highlight_score, with 1.7 clamped to 1.
  EXPECT_EQ(out[0]["score"], 1.0);
  EXPECT_EQ(out[0]["highlight_score"], 1.0);
  EXPECT_EQ(out[0]["confidence"], 0.0);
  EXPECT_EQ(out[0]["title"], "Big play");
  EXPECT_EQ(out[0]["description"], "why");  // no description: the reason
  EXPECT_EQ(out[0]["highlight_type"], "gameplay");
  EXPECT_EQ(out[0]["evidence_summary"], "");
  EXPECT_EQ(out[0]["timeline"], json::array());
  EXPECT_EQ(out[0]["id"], "clip-001");
  EXPECT_FALSE(out[0].contains("asr_validation"));
  EXPECT_EQ(out[0]["key_moment"], (json{{"time_sec", 12}}));
  // Tags gain a leading # before duplicates are removed, so "gg" and "#gg" become one; the blank
  // tag and the number 7 are dropped.
  EXPECT_EQ(out[0]["share_copy"],
            (json{{"title", "Hi"}, {"description", "d"}, {"hashtags", {"#gg", "#a", "#b", "#c", "#d"}}}));
  EXPECT_EQ(out[1]["score"], 0.0);
  // The string "0.9" does not count as a number, so the value follows score, which was clamped
  // from -0.2 to 0.
  EXPECT_EQ(out[1]["highlight_score"], 0.0);
  EXPECT_EQ(out[1]["id"], "mine");
  EXPECT_EQ(out[1]["description"], "text");
  EXPECT_EQ(out[1]["reason"], "");
  // A description that is blank after trimming discards the whole share_copy, even though its
  // title is usable.
  EXPECT_FALSE(out[1].contains("share_copy"));
  EXPECT_EQ(out[2]["id"], "clip-004");  // the position in the model's list
  EXPECT_EQ(out[2]["score"], 0.0);
  // The last entry gave only its times, so this is the full set of keys a record carries by
  // default. The list is alphabetical because nlohmann::json iterates object keys in sorted order.
  const std::vector<std::string> keys = {
      "candidate_index", "confidence",     "description", "end_sec", "evidence_summary",
      "highlight_score", "highlight_type", "id",          "reason",  "score",
      "session_index",   "start_sec",      "timeline",    "title"};
  std::vector<std::string> have;
  for (auto it = out[2].begin(); it != out[2].end(); ++it) have.push_back(it.key());
  EXPECT_EQ(have, keys);
  // A reply without a highlights list gives an empty result rather than an error.
  EXPECT_TRUE(normalize_highlights(json{{"raw", 1}}, {}, std::nullopt, 600).empty());
}

TEST(HighlightNormalisation, SessionIsKeptOrChosenByOverlap) {
  struct Case {
    // Null here means the key is left out of the highlight altogether.
    json session_index;
    double start, end;
    uint64_t want;
  } cases[] = {
      {1, 10, 20, 1},                // valid index kept
      {"1", 10, 20, 0},              // a string is not an index
      {json(nullptr), 290, 320, 1},  // more inside the second session
      {5, 280, 320, 1},              // out of range; equal overlap: the later session
      {json(nullptr), 590, 599, 1},
  };
  for (const auto& c : cases) {
    json h{{"start_sec", c.start}, {"end_sec", c.end}};
    if (!c.session_index.is_null()) h["session_index"] = c.session_index;
    auto out = normalize(json::array({h}));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]["session_index"], c.want) << c.session_index.dump() << " " << c.start;
  }
  auto none = normalize_highlights(json{{"highlights", {{{"start_sec", 10}, {"end_sec", 20}}}}}, {}, std::nullopt, 60);
  // With no sessions to choose from, the index falls back to 0.
  EXPECT_EQ(none.at(0)["session_index"], 0u);
}

// The id is the one-based number of the candidate, and later highlights on the same candidate get
// -02, -03 and so on in list order. An id already present is overwritten. A highlight that
// overlaps no candidate is named by its start and end in milliseconds, ten digits each, plus a
// counter that runs across all such highlights. A missing end takes the start, as in
// 160000-160000. The candidate without a start is passed over; read as 0..200 it would have
// claimed 120..130.
TEST(HighlightIds, FollowTheCandidateTheyOverlapMost) {
  std::vector<json> candidates = {json{{"start_sec", 0}, {"end_sec", 30}}, json{{"start_sec", 30}, {"end_sec", 60}},
                                  json{{"start_sec", 60}, {"end_sec", 90}}, json{{"end_sec", 200}}};
  std::vector<json> highlights = {
      json{{"start_sec", 0}, {"end_sec", 20}},
      json{{"start_sec", 5}, {"end_sec", 25}},
      json{{"start_sec", 50}, {"end_sec", 70}},  // second and third equally: the earlier
      json{{"start_sec", 12.3456}, {"end_sec", 20}, {"id", "x"}},
      json{{"start_sec", 120}, {"end_sec", 130}},
      json{{"start_sec", 12.3456}, {"end_sec", 20}},
      json{{"start_sec", 140}, {"end_sec", 150}},
      json{{"start_sec", 160}},
  };
  std::vector<json> no_overlap_first = {json{{"start_sec", 1000}, {"end_sec", 1010}}};
  assign_stable_highlight_ids(highlights, candidates);
  std::vector<std::string> ids;
  for (const auto& h : highlights) ids.push_back(h["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{
                     "clip-001", "clip-001-02", "clip-002", "clip-001-03", "clip-window-0000120000-0000130000-01",
                     "clip-001-04", "clip-window-0000140000-0000150000-02", "clip-window-0000160000-0000160000-03"}));
  std::vector<json> lone = {json{{"start_sec", 12.3456}, {"end_sec", 20}}};
  assign_stable_highlight_ids(lone, {});
  // 12.3456 s is 12345.6 ms, which rounds to 12346.
  EXPECT_EQ(lone[0]["id"], "clip-window-0000012346-0000020000-01");
}

// The rank value comes from whichever score field holds a number. Record 4 has a string as
// highlight_score, so it ranks by its score of 0.4 and not by 0.95. Records 1 and 3 tie at 0.5 and
// keep their input order, and record 5 has no value and goes last.
TEST(HighlightOrder, IsStableByRankValue) {
  std::vector<json> highlights = {json{{"score", 0.5}, {"n", 1}}, json{{"highlight_score", 0.9}, {"n", 2}},
                                  json{{"confidence", 0.5}, {"n", 3}},
                                  json{{"highlight_score", "0.95"}, {"score", 0.4}, {"n", 4}}, json{{"n", 5}}};
  sort_highlights_by_score(highlights);
  std::vector<int> order;
  for (const auto& h : highlights) order.push_back(h["n"]);
  EXPECT_EQ(order, (std::vector<int>{2, 1, 3, 4, 5}));
}

// The times and the score come from the arguments, not from the candidate: 0.2 gives way to 1.0,
// and 60..100 is labelled as 65..95.
TEST(CandidateOnlyHighlights, RecordFields) {
  const std::vector<json> out = {candidate_only_highlight(json{{"start_sec", 3725.4},
                                                               {"end_sec", 3755.4},
                                                               {"score", 0.2},
                                                               {"session_index", "s"},
                                                               {"signals", {{"a", 1}}},
                                                               {"reason", "loud"}},
                                                          3725.4, 3755.4, 1.0),
                                 candidate_only_highlight(json{{"start_sec", 60}, {"end_sec", 100}}, 65, 95, 0.5)};
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]["time_range"], "1:02:05-1:02:35");
  EXPECT_EQ(out[0]["title"], "Candidate at 1:02:05");
  EXPECT_EQ(out[0]["score"], 1.0);
  EXPECT_EQ(out[0]["highlight_score"], 1.0);
  EXPECT_EQ(out[0]["confidence"], 1.0);
  EXPECT_EQ(out[0]["reason"], "loud");
  EXPECT_EQ(out[0]["evidence_summary"], "loud");
  // The session index is copied as it stands, even a string, unlike in normalisation.
  EXPECT_EQ(out[0]["session_index"], "s");
  EXPECT_EQ(out[0]["candidate_signals"], (json{{"a", 1}}));
  EXPECT_EQ(out[0]["candidate_only"], true);
  EXPECT_EQ(out[0]["highlight_type"], "candidate");
  // The record leaves here without an id; assign_stable_highlight_ids is what writes one.
  EXPECT_FALSE(out[0].contains("id"));
  EXPECT_EQ(out[1]["time_range"], "1:05-1:35");
  EXPECT_EQ(out[1]["reason"], "Selected from the strongest available candidate signals.");
  EXPECT_EQ(out[1]["session_index"], 0);
  EXPECT_EQ(out[1]["candidate_signals"], json::object());
  EXPECT_EQ(out[1]["timeline"], json::array());
  EXPECT_EQ(out[1]["source_events"], json::array());
  EXPECT_EQ(out[1]["description"], "Selected for candidate review from audio and visual activity signals.");
}

// Seconds are rounded before being split into units, so 59.5 reads 1:00 and not 0:60. Hours appear
// from 3600 s on, and only then are minutes padded to two digits. Negative times read as 0:00.
TEST(CandidateOnlyHighlights, ClockTimes) {
  struct Case {
    double seconds;
    const char* want;
  } cases[] = {{7, "0:07"},       {750, "12:30"},      {59.5, "1:00"}, {3599.4, "59:59"},
               {3600, "1:00:00"}, {3725.4, "1:02:05"}, {-3, "0:00"},   {36000, "10:00:00"}};
  for (const auto& c : cases) EXPECT_EQ(time_label(c.seconds), c.want) << c.seconds;
}

// An element that is not an object passes through unchanged and keeps its place in the list.
TEST(PublicGameView, DropsGuidanceKeysOfObjectsOnly) {
  auto out = public_game_view({json{{"game_name", "g"},
                                    {"highlight_guidance", "x"},
                                    {"highlight_strategy_json", {}},
                                    {"editing_guidance", "e"},
                                    {"highlight_prompt_supplement", "p"}},
                               json(3)});
  EXPECT_EQ(out[0], (json{{"game_name", "g"}}));
  EXPECT_EQ(out[1], json(3));
}

}  // namespace
