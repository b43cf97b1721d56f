// Refinement of ranked candidates: grouping limits, merged fields and the node's errors.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pipeline/nodes/candidate_refine.hpp"

using nlohmann::json;
using namespace pipeline::nodes;

namespace {
json candidate(uint64_t session, double start, double end, double score, const char* reason = "r") {
  return {{"session_index", session}, {"start_sec", start}, {"end_sec", end},
          {"score", score},           {"reason", reason},   {"signals", {{"candidate_selection_phase", "multi_lane"}}}};
}
// The candidate with its peaks at `anchors` and, when given, its scan window length.
json peaked(json c, std::vector<double> anchors, double window = 0) {
  c["signals"]["peak_anchors_sec"] = anchors;
  if (window > 0) c["signals"]["base_window_seconds"] = window;
  return c;
}
std::vector<json> refine(std::vector<json> list, RefineLimits limits = effective_refine_limits(84, 12, 2, 1)) {
  auto r = refine_candidates(std::move(list), limits, json::object(), {});
  EXPECT_TRUE(r) << r.error();
  return r.value_or(std::vector<json>{});
}
}  // namespace

TEST(CandidateRefine, LimitsTable) {
  struct Case {
    double window, gap;
    uint64_t members, budget;
    double e_window, e_gap;
    uint64_t e_members, e_budget;
  } cases[] = {{0.5, -5, 0, 0, 1, 0, 1, 1}, {500, 90, 20, 7, 120, 60, 8, 7}, {84, 12, 2, 15, 84, 12, 2, 15}};
  for (const auto& c : cases) {
    RefineLimits l = effective_refine_limits(c.window, c.gap, c.members, c.budget);
    EXPECT_EQ(l.max_window_seconds, c.e_window);
    EXPECT_EQ(l.merge_gap_seconds, c.e_gap);
    EXPECT_EQ(l.max_members, c.e_members);
    EXPECT_EQ(l.vision_frame_budget, c.e_budget);
  }
}

TEST(CandidateRefine, GroupsAndMergedFields) {
  EXPECT_TRUE(refine({}).empty());
  auto merged = refine({candidate(0, 12, 20, 0.7, "second"), candidate(0, 0, 10, 0.4, "first")});
  ASSERT_EQ(merged.size(), 1u);
  const json& m = merged[0];
  EXPECT_EQ(m["start_sec"], 0.0);
  EXPECT_EQ(m["end_sec"], 20.0);
  EXPECT_EQ(m["score"], 0.7);
  EXPECT_EQ(m["refined_score"], 0.7);
  EXPECT_EQ(m["coarse_score"], 0.7);
  EXPECT_EQ(m["reason"], "second; refined_candidate_window: 2 coarse window(s)");
  EXPECT_EQ(m["signals"]["refine_score_mean"], 0.55);
  EXPECT_EQ(m["signals"]["refine_member_count"], 2);
  EXPECT_EQ(m["signals"]["refine_policy_version"], "candidate-refine-v1");
  EXPECT_EQ(m["signals"]["peak_anchors_sec"], json::parse("[5.0,16.0]"));
  EXPECT_EQ(m["refine_source_windows"][0],
            json::parse(R"({"start_sec":0.0,"end_sec":10.0,"score":0.4,"selection_phase":"multi_lane"})"));
  EXPECT_EQ(m["evidence_asr_text"], "");

  struct Case {
    std::vector<json> list;
    RefineLimits limits;
    size_t groups;
  } cases[] = {
      {{candidate(0, 0, 10, 0.5), candidate(1, 11, 20, 0.5)}, effective_refine_limits(84, 12, 2, 1), 2},  // sessions
      {{candidate(0, 0, 10, 0.5), candidate(0, 11, 20, 0.5)}, effective_refine_limits(84, 12, 0, 1), 2},  // members 1
      {{candidate(0, 0, 10, 0.5), candidate(0, 23, 30, 0.5)}, effective_refine_limits(84, 12, 2, 1), 2},  // gap 13
      {{peaked(candidate(0, 0, 10, 0.5), {10}), peaked(candidate(0, 22, 30, 0.5), {22})},
       effective_refine_limits(84, 12, 2, 1),
       1},  // gap 12
      {{candidate(0, 0, 40, 0.5), candidate(0, 45, 90, 0.5)}, effective_refine_limits(84, 12, 2, 1), 2},  // window 90
      {{candidate(0, 0, 10, 0.5), candidate(0, 5, 12, 0.5), candidate(0, 11, 20, 0.5)},
       effective_refine_limits(84, 12, 2, 1),
       2},
  };
  for (const auto& c : cases) EXPECT_EQ(refine(c.list, c.limits).size(), c.groups);
}

// Two moments whose peaks lie further apart than one clip holds together (half the scan
// window: 15 s of 30) stay two candidates however much their windows overlap, so that each
// becomes a clip; closer peaks are one moment.
TEST(CandidateRefine, MomentsFurtherApartThanOneClipHoldsStayApart) {
  struct Case {
    double first_peak, second_peak, window;
    size_t groups;
  } cases[] = {
      {22.5, 50.5, 0, 2},   // bursts 28 s apart in 30 s windows
      {243, 263, 0, 2},     // 20 s apart
      {100, 115, 0, 1},     // 15 s: one clip holds both
      {100, 115.5, 0, 2},   // just beyond
      {100, 120, 40, 1},    // a 40 s window holds 20 s of peaks
  };
  for (const auto& c : cases) {
    const double w = c.window > 0 ? c.window : 30;
    auto list = refine({peaked(candidate(0, c.first_peak - w / 2, c.first_peak + w / 2, 0.5), {c.first_peak}, c.window),
                        peaked(candidate(0, c.second_peak - w / 2, c.second_peak + w / 2, 0.6), {c.second_peak},
                               c.window)});
    EXPECT_EQ(list.size(), c.groups) << c.first_peak << " and " << c.second_peak;
  }
}

TEST(CandidateRefine, ScoresAnchorsAndDefaults) {
  json high = candidate(0, 0, 10, 1.5);
  EXPECT_EQ(refine({high})[0]["score"], 1.0);
  EXPECT_EQ(refine({high})[0]["coarse_score"], 1.5);
  EXPECT_EQ(refine({candidate(0, 0, 10, -0.5)})[0]["score"], 0.0);
  json a = candidate(0, 0, 10, 0.5), b = candidate(0, 5, 12, 0.5, "later");
  a["signals"]["peak_anchors_sec"] = json::parse("[10.0, 10.0001]");
  b["signals"]["peak_anchors_sec"] = json::parse("[10.002]");
  json both = refine({a, b})[0];
  EXPECT_EQ(both["reason"], "later; refined_candidate_window: 2 coarse window(s)");  // equal scores: the later
  EXPECT_EQ(both["signals"]["peak_anchors_sec"], json::parse("[10.0,10.002]"));
  json bare = {{"start_sec", 8}};
  json one = refine({bare})[0];
  EXPECT_EQ(one["end_sec"], 8.0);
  EXPECT_EQ(one["reason"], "; refined_candidate_window: 1 coarse window(s)");
  // A candidate that cannot take the refine fields fails the node.
  EXPECT_FALSE(refine_candidates({json(3)}, effective_refine_limits(84, 12, 2, 1), json::object(), {}));
  EXPECT_FALSE(refine_candidates({json{{"signals", "x"}}}, effective_refine_limits(84, 12, 2, 1), json::object(), {}));
}
