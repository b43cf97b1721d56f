// Window merging, event clusters and distinct selection, on the worked examples.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "smart_clip/discovery/candidate_fields.hpp"
#include "smart_clip/discovery/candidate_records_codec.hpp"
#include "smart_clip/discovery/candidate_selection.hpp"
#include "smart_clip/discovery/event_cluster.hpp"
#include "smart_clip/discovery/window_merge.hpp"
#include "smart_clip/numeric.hpp"

using nlohmann::json;
using namespace smart_clip::discovery;

namespace {

// The candidates of documents, and the document a candidate writes.
Candidate typed(const json& document) { return read_candidate(document); }
std::vector<Candidate> typed(const std::vector<json>& documents) { return read_candidates(documents); }
json doc(const Candidate& candidate) { return write_candidate(candidate); }
json doc(const std::optional<Candidate>& candidate) { return candidate ? write_candidate(*candidate) : json(); }

// The event cluster of member documents, as the document it writes.
std::optional<json> clustered(const std::vector<json>& members) {
  auto event = build_event_cluster(typed(members));
  if (!event) return std::nullopt;
  return doc(*event);
}

// The selection out of a pool of documents, as the documents it writes.
std::vector<json> selected(const std::vector<json>& pool, const json& sessions, uint64_t max_per_hour) {
  std::vector<json> out;
  for (const Candidate& c : select_distinct_candidates(typed(pool), sessions, max_per_hour)) out.push_back(doc(c));
  return out;
}

}  // namespace

TEST(Percentile, NearestRankTable) {
  struct Case {
    std::vector<double> values;
    double q;
    double expected;
  } cases[] = {
      {{}, 0.5, 0},      {{7}, 0.9, 7},    {{1, 2, 3, 4}, 0.5, 3}, {{1, 2, 3, 4}, 0.75, 3}, {{4, 3, 2, 1}, 0.9, 4},
      {{1, 2}, 0.25, 1}, {{1, 2}, 0.5, 2}, {{0, 0, 1}, 0.5, 0},    {{5, 1, 3}, -1, 1},      {{5, 1, 3}, 7, 5},
  };
  for (const auto& c : cases) EXPECT_EQ(smart_clip::percentile(c.values, c.q), c.expected) << c.q;
}

TEST(CandidateFields, AnchorMetricAndTypes) {
  EXPECT_EQ(candidate_anchor(typed(json::parse(R"({"start_sec":10,"end_sec":20,"signals":{"anchor_sec":12.5}})"))),
            12.5);
  EXPECT_EQ(candidate_anchor(typed(json::parse(R"({"start_sec":10,"end_sec":20,"signals":{"anchor_sec":"12.5"}})"))),
            15);
  EXPECT_EQ(candidate_anchor(typed(json::parse(R"({"start_sec":8})"))), 8);
  EXPECT_EQ(candidate_anchor(typed(json::parse("[1,2]"))), 0);
  Candidate c = typed(json::parse(R"({"score":0.4,"signals":{"score":0.9}})"));
  EXPECT_EQ(candidate_measure(c, Measure::Score), 0.4);
  EXPECT_EQ(candidate_measure(c, Measure::VisualChangeProminence), 0);
  EXPECT_TRUE(candidate_signal_types(
                  typed(json::parse(R"({"signals":{"event_cluster_signal_types":"x","point_signal_types":["a"]}})")))
                  .empty());
  EXPECT_EQ(candidate_signal_types(typed(json::parse(R"({"signals":{"point_signal_types":["a",3,"b"]}})"))).size(), 2u);
}

TEST(LanePeakMerge, WeightedAnchorOfTheWorkedExample) {
  json a = json::parse(R"({"score":0.1,"signals":{"anchor_sec":100.0,"visual_motion_prominence":0.6}})");
  json b = json::parse(R"({"score":0.2,"signals":{"anchor_sec":101.0}})");
  auto merged = merge_lane_peak_cluster({{typed(a), Measure::VisualMotionProminence}, {typed(b), Measure::Score}});
  ASSERT_TRUE(merged);
  const json s = doc(merged)["signals"];
  EXPECT_EQ(s["anchor_sec"], 100.25);
  EXPECT_EQ(s["visual_motion_prominence"], 0.6);  // the representative is the first candidate
  EXPECT_EQ(s["point_signal_types"], json::parse(R"(["score","visual_motion_prominence"])"));
  EXPECT_TRUE(s["point_signal_diversity"].is_number_float());
  EXPECT_EQ(s["point_signal_diversity"], 2.0);
  EXPECT_FALSE(merge_lane_peak_cluster({}));
  // All metrics at or below zero weigh 0.001 each: plain mean, last entry represents.
  json c = json::parse(R"({"score":0,"tag":"c","signals":{"anchor_sec":10.0}})");
  json d = json::parse(R"({"score":0,"tag":"d","signals":{"anchor_sec":11.0}})");
  json mean = doc(merge_lane_peak_cluster({{typed(c), Measure::Score}, {typed(d), Measure::Score}}));
  EXPECT_EQ(mean["signals"]["anchor_sec"], 10.5);
  EXPECT_EQ(mean["tag"], "d");
}

TEST(EventWindowMerge, CompatibilityTable) {
  auto window = [](double s, double e) {
    return json{{"start_sec", s}, {"end_sec", e}, {"score", 0.1}, {"signals", {{"anchor_sec", (s + e) / 2}}}};
  };
  struct Case {
    double s1, e1, s2, e2;
    size_t expected_count;
  } cases[] = {
      {0, 10, 7, 17, 1},                                                // overlap fails, nearness passes
      {0, 10, 6, 26, 2},                                                // neither
      {0, 10, 10, 20, 2},                                               // touching
      {0, 30, 22.5, 52.5, 2}, {0, 30, 22.4, 52.4, 1}, {5, 5, 5, 5, 2},  // zero-length windows never merge
  };
  for (const auto& c : cases) {
    auto a = window(c.s1, c.e1), b = window(c.s2, c.e2);
    // Keep the peak test out of the way: both peaks at the shared centre.
    a["signals"]["peak_start_sec"] = a["signals"]["peak_end_sec"] = 10.0;
    b["signals"]["peak_start_sec"] = b["signals"]["peak_end_sec"] = 10.0;
    EXPECT_EQ(merge_compatible_event_windows(typed(std::vector<json>{a, b})).size(), c.expected_count) << c.s2;
  }
  // Peaks further apart than one clip holds together (half the narrower base window) are two
  // moments, however close their windows: 15 s of peaks in 30 s windows fuse, 16 s do not.
  for (auto [second_peak, expected] : {std::pair{15.0, 1u}, std::pair{16.0, 2u}}) {
    json p = window(0, 30), q = window(3, 33);
    p["signals"]["peak_start_sec"] = p["signals"]["peak_end_sec"] = 0.0;
    q["signals"]["peak_start_sec"] = q["signals"]["peak_end_sec"] = second_peak;
    EXPECT_EQ(merge_compatible_event_windows(typed(std::vector<json>{p, q})).size(), expected) << second_peak;
  }
  // Peak span 31 s with base windows 30 and 40: kept apart.
  json a = window(0, 30), b = window(5, 35);
  a["signals"]["peak_start_sec"] = a["signals"]["peak_end_sec"] = 0.0;
  b["signals"]["peak_start_sec"] = b["signals"]["peak_end_sec"] = 31.0;
  a["signals"]["base_window_seconds"] = 30;
  b["signals"]["base_window_seconds"] = 40;
  EXPECT_EQ(merge_compatible_event_windows(typed(std::vector<json>{a, b})).size(), 2u);
}

TEST(EventWindowMerge, WorkedFusion) {
  json first = json::parse(R"({"start_sec":100,"end_sec":130,"score":0.6,"reason":"first",
    "signals":{"peak_start_sec":110,"peak_end_sec":112,"peak_anchors_sec":[110,112],
    "event_cluster_signal_types":["score"],"merged_peak_count":2.0,"event_cluster_rank_score":0.5,
    "base_window_seconds":30,"session_start_sec":0,"session_end_sec":600}})");
  json second = json::parse(R"({"start_sec":105,"end_sec":135,"score":0.7,"reason":"second","tag":"second",
    "signals":{"peak_start_sec":118,"peak_end_sec":120,"peak_anchors_sec":[118,120],
    "event_cluster_signal_types":["visual_change_prominence"],"merged_peak_count":1.0,
    "event_cluster_rank_score":0.55,"base_window_seconds":30,"session_start_sec":0,"session_end_sec":600}})");
  auto merged = merge_compatible_event_windows(typed(std::vector<json>{first, second}));
  ASSERT_EQ(merged.size(), 1u);
  const json m = doc(merged[0]);
  EXPECT_EQ(m["tag"], "second");
  EXPECT_EQ(m["start_sec"], 100.0);
  EXPECT_EQ(m["end_sec"], 130.0);
  EXPECT_EQ(m["score"], 0.7);
  EXPECT_EQ(m["reason"], "second; merged_peak_window");
  const json& s = m["signals"];
  EXPECT_EQ(s["anchor_sec"], 115.0);
  EXPECT_EQ(s["peak_start_sec"], 110.0);
  EXPECT_EQ(s["peak_end_sec"], 120.0);
  EXPECT_EQ(s["peak_anchors_sec"], json::parse("[110.0,112.0,118.0,120.0]"));
  EXPECT_EQ(s["event_cluster_signal_types"], json::parse(R"(["score","visual_change_prominence"])"));
  EXPECT_EQ(s["merged_peak_count"], 3.0);
  EXPECT_EQ(s["window_seconds"], 30.0);
  EXPECT_EQ(s["event_cluster_duration_seconds"], 10.0);
  EXPECT_EQ(s["event_cluster_rank_score"], 0.55);
  // Merged again, the suffix stays single.
  EXPECT_EQ(doc(merge_event_candidates(merged[0], merged[0]))["reason"], "second; merged_peak_window");
  EXPECT_EQ(doc(merge_event_candidates(typed(m), typed(m)))["reason"], "second; merged_peak_window");
}

TEST(EventWindowMerge, FusionWindowsAndAnchors) {
  struct Case {
    const char* first;
    const char* second;
    double start, end, window_seconds;
  } cases[] = {
      {R"({"start_sec":0,"end_sec":30,"signals":{"peak_start_sec":10,"peak_end_sec":10,"session_start_sec":0,"session_end_sec":3600}})",
       R"({"start_sec":0,"end_sec":30,"signals":{"peak_start_sec":10,"peak_end_sec":10,"session_start_sec":0,"session_end_sec":3600}})",
       0.0, 30.0, 30.0},
      {R"({"start_sec":100,"end_sec":110})", R"({"start_sec":105,"end_sec":118})", 100, 118, 18.0},
  };
  for (const auto& c : cases) {
    json m = doc(merge_event_candidates(typed(json::parse(c.first)), typed(json::parse(c.second))));
    EXPECT_EQ(m["start_sec"], c.start);
    EXPECT_EQ(m["end_sec"], c.end);
    EXPECT_EQ(m["signals"]["window_seconds"], c.window_seconds);
  }
  json a = json::parse(R"({"signals":{"peak_anchors_sec":[5.0,5.0004,7.0]}})");
  json b = json::parse(R"({"signals":{"peak_anchors_sec":[5.0008,9.0]}})");
  EXPECT_EQ(doc(merge_event_candidates(typed(a), typed(b)))["signals"]["peak_anchors_sec"],
            json::parse("[5.0,7.0,9.0]"));
}

TEST(DuplicateTest, ContainmentAnchorsAndTypes) {
  json selected = json::parse(
      R"([{"start_sec":10,"end_sec":20,"signals":{"peak_anchors_sec":[15.0],"event_cluster_signal_types":["score"]}}])");
  std::vector<Candidate> sel = typed(std::vector<json>(selected.begin(), selected.end()));
  struct Case {
    const char* candidate;
    bool duplicate;
  } cases[] = {
      {R"({"start_sec":12,"end_sec":18,"signals":{"anchor_sec":16.9}})", true},
      {R"({"start_sec":12,"end_sec":18,"signals":{"anchor_sec":17.1}})", false},
      {R"({"start_sec":12,"end_sec":18,"signals":{"anchor_sec":16,"point_signal_types":["visual"]}})", false},
      {R"({"start_sec":12,"end_sec":18,"signals":{"anchor_sec":16,"event_cluster_signal_types":"visual"}})", true},
      {R"({"start_sec":9,"end_sec":18,"signals":{"anchor_sec":16}})", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(duplicates_selected_event(typed(json::parse(c.candidate)), sel), c.duplicate) << c.candidate;
  EXPECT_FALSE(duplicates_selected_event(typed(json::parse(cases[0].candidate)), {}));
}

TEST(EventCluster, WorkedExamples) {
  EXPECT_FALSE(clustered({}));
  json one = json::parse(R"({"start_sec":85,"end_sec":115,"score":0.5,"reason":"pool",
     "signals":{"anchor_sec":100.0,"base_window_seconds":30,"visual_motion_prominence":0.4,"visual_stable_global_motion":0.1}})");
  auto e = clustered({one});
  ASSERT_TRUE(e);
  const json& s = (*e)["signals"];
  EXPECT_EQ((*e)["start_sec"], 85);
  EXPECT_EQ((*e)["end_sec"], 115);
  EXPECT_EQ((*e)["reason"], "pool; event_cluster");
  EXPECT_EQ(s["event_cluster_point_count_score"], 0.3155);
  EXPECT_EQ(s["event_cluster_active_duration_seconds"], 3.0);
  EXPECT_EQ(s["event_cluster_point_density"], 1.0);
  EXPECT_EQ(s["event_cluster_signal_diversity"], 0.2);
  EXPECT_EQ(s["event_cluster_top_three_mean"], 0.5);
  EXPECT_EQ(s["event_cluster_rank_score"], 0.3473);
  EXPECT_EQ(s["merged_peak_count"], 1.0);
  EXPECT_EQ(s["event_cluster_motion_salience"], 0.4);

  // Session bounds [0, 600], base window 10, peak span 100..104.
  auto bounded = [](double anchor, double base) {
    return json{
        {"score", 0.3},
        {"start_sec", anchor - 5},
        {"end_sec", anchor + 5},
        {"signals",
         {{"anchor_sec", anchor}, {"base_window_seconds", base}, {"session_start_sec", 0}, {"session_end_sec", 600}}}};
  };
  auto span = clustered({bounded(100, 10), bounded(104, 10)});
  EXPECT_EQ((*span)["start_sec"], 97.0);
  EXPECT_EQ((*span)["end_sec"], 107.0);
  EXPECT_EQ((*span)["signals"]["event_cluster_active_duration_seconds"], 7.0);
  EXPECT_EQ((*span)["signals"]["event_cluster_duration_seconds"], 4.0);
  EXPECT_EQ((*span)["signals"]["event_cluster_point_density"], 0.8571);
  EXPECT_EQ((*span)["signals"]["merged_peak_count"], 2.0);
  // The strongest peak is the best-scored member's anchor (the last of equal best), not the middle.
  EXPECT_EQ((*span)["signals"]["anchor_sec"], 102.0);
  EXPECT_EQ((*span)["signals"]["strongest_peak_sec"], 104.0);
  json louder = bounded(100, 10);
  louder["score"] = 0.9;
  EXPECT_EQ((*clustered({louder, bounded(104, 10)}))["signals"]["strongest_peak_sec"], 100.0);

  struct Edge {
    double anchor;
    double start, end;
  } edges[] = {{2, 0.0, 30.0}, {598, 570.0, 600.0}};
  for (const auto& edge : edges) {
    auto c = clustered({bounded(edge.anchor, 30)});
    EXPECT_EQ((*c)["start_sec"], edge.start);
    EXPECT_EQ((*c)["end_sec"], edge.end);
  }
  // Near-equal anchors count once; eight distinct anchors give the full point-count score.
  auto near = clustered({bounded(10.0, 30), bounded(10.0005, 30)});
  EXPECT_EQ((*near)["signals"]["peak_anchors_sec"], json::parse("[10.0]"));
  std::vector<json> eight;
  for (int i = 0; i < 8; ++i) eight.push_back(bounded(100 + i, 30));
  EXPECT_EQ((*clustered(eight))["signals"]["event_cluster_point_count_score"], 1.0);
  // A peak span of 28 s with base window 30: the active duration is the whole limit.
  auto wide = clustered({bounded(100, 30), bounded(128, 30)});
  EXPECT_EQ((*wide)["signals"]["event_cluster_active_duration_seconds"], 30.0);
  // A window limit below 3 s keeps the active duration at the limit instead of failing.
  auto small = clustered({bounded(100, 2)});
  EXPECT_EQ((*small)["signals"]["event_cluster_active_duration_seconds"], 2.0);
  // A lone member without activity but full motion noise clamps its rank at 0.
  json noisy = json::parse(R"({"score":0,"signals":{"anchor_sec":5,"visual_stable_global_motion":1.0}})");
  EXPECT_EQ((*clustered({noisy}))["signals"]["event_cluster_rank_score"], 0.0);
}

namespace {

// A pool of one session: a quiet background with sharp, well separated bursts.
std::vector<json> burst_pool(double session_seconds, const std::vector<double>& bursts, double reliability) {
  std::vector<json> pool;
  for (double t = 0; t + 1 <= session_seconds; t += 1) {
    double peak = 0.05;
    for (double b : bursts)
      if (std::abs(t - b) < 1.5) peak = 0.9 - 0.2 * std::abs(t - b);
    json s = {{"anchor_sec", t + 1.5},
              {"peak_start_sec", t + 1.5},
              {"peak_end_sec", t + 1.5},
              {"peak_anchors_sec", {t + 1.5}},
              {"audio_reliability", reliability},
              {"base_window_seconds", 30.0},
              {"session_start_sec", 0.0},
              {"session_end_sec", session_seconds},
              {"visual_motion_prominence", peak},
              {"visual_change_prominence", peak},
              {"visual_acceleration_prominence", peak},
              {"visual_effect_prominence", peak},
              {"audio_visual_prominence", peak}};
    double start = std::max(0.0, std::min(t + 1.5 - 15, session_seconds - 30));
    pool.push_back(
        {{"start_sec", start}, {"end_sec", start + 30}, {"score", peak}, {"session_index", 0}, {"signals", s}});
  }
  return pool;
}

}  // namespace

TEST(DistinctSelection, QuotaTable) {
  struct Case {
    double session_seconds;
    uint64_t per_hour;
    size_t bursts;
    size_t expected;
    size_t multi_lane;
  } cases[] = {
      {600, 6, 10, 2, 1},   // a 10-minute session has quota 2: one multi-lane pick
      {3600, 5, 12, 5, 3},  // one hour at 5 per hour: quota 5, 3 from the multi-lane phase
      {5400, 6, 14, 9, 6},  // 90 minutes at 6 per hour: quota 9
      {600, 0, 10, 2, 1},   // a limit of 0 behaves as 1
  };
  for (const auto& c : cases) {
    std::vector<double> bursts;
    for (size_t i = 0; i < c.bursts; ++i) bursts.push_back(30 + i * (c.session_seconds - 60) / c.bursts);
    json sessions = json::array({{{"start_sec", 0.0}, {"end_sec", c.session_seconds}}});
    auto chosen = selected(burst_pool(c.session_seconds, bursts, 0.5), sessions, c.per_hour);
    ASSERT_EQ(chosen.size(), c.expected) << c.session_seconds;
    size_t lanes = 0;
    for (const auto& e : chosen) {
      if (e["signals"]["candidate_selection_phase"] == "multi_lane") {
        ++lanes;
        EXPECT_TRUE(e["signals"].contains("candidate_selection_lane"));
      } else {
        EXPECT_EQ(e["signals"]["candidate_selection_phase"], "temporal_coverage");
        EXPECT_EQ(e["signals"]["candidate_selection_bucket_seconds"], 150.0);
      }
    }
    EXPECT_EQ(lanes, c.multi_lane);
    for (size_t i = 1; i < chosen.size(); ++i)
      EXPECT_LE(chosen[i - 1]["start_sec"].get<double>(), chosen[i]["start_sec"].get<double>());
  }
}

TEST(DistinctSelection, EmptyInputsAndMembership) {
  json sessions = json::array({{{"start_sec", 0.0}, {"end_sec", 600.0}}});
  EXPECT_TRUE(selected(burst_pool(600, {100}, 0.5), json::array(), 30).empty());
  EXPECT_TRUE(selected({}, sessions, 30).empty());
  // A candidate whose session index is not an unsigned integer is in no session.
  for (const char* index : {"1.0", "\"0\"", "-1", "0.0"}) {
    json c = json::parse(std::string(R"({"start_sec":10,"end_sec":40,"score":0.9,"session_index":)") + index + "}");
    EXPECT_TRUE(selected({c}, sessions, 30).empty()) << index;
  }
  // Members without any lane peak above the thresholds still give the best member.
  std::vector<json> flat;
  for (int i = 0; i < 5; ++i)
    flat.push_back(
        {{"start_sec", i * 40.0}, {"end_sec", i * 40.0 + 30}, {"score", i == 2 ? 0.1 : 0.05}, {"session_index", 0}});
  auto chosen = selected(flat, sessions, 30);
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_EQ(chosen[0]["score"], 0.1);
}

TEST(DistinctSelection, ReproducibleAcrossRuns) {
  std::vector<double> bursts = {50, 200, 350, 500, 650, 800, 950, 1100};
  json sessions = json::array({{{"start_sec", 0.0}, {"end_sec", 1200.0}}});
  auto first = selected(burst_pool(1200, bursts, 0.1), sessions, 30);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(json(selected(burst_pool(1200, bursts, 0.1), sessions, 30)), json(first));
  // Unreliable audio: the sixth selection lane is the visual-change lane.
  for (const auto& e : first)
    EXPECT_NE(e["signals"].value("candidate_selection_lane", ""), "event_cluster_audio_visual_prominence");
}
