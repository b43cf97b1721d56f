// The clip-finding result: candidate order, the JSON file reader, the raw value of a script
// and the three assemblies (candidate-only, priority snapshot, final with the priority merge).
#include "smart_clip/highlights/clip_finding_result.hpp"

#include <gtest/gtest.h>

#include "testing/graph_fixture.hpp"

namespace {

using nlohmann::json;
using namespace smart_clip::highlights;

std::vector<int> order_of(const std::vector<json>& list, const char* key = "n") {
  std::vector<int> out;
  for (const auto& item : list) out.push_back(item[key]);
  return out;
}

TEST(ClipFindingResult, CandidateOrderIsScoreThenStartAndOtherwiseStable) {
  std::vector<json> candidates = {
      json{{"n", 1}, {"score", 0.7}, {"start_sec", 50}},  json{{"n", 2}, {"start_sec", 10}},
      json{{"n", 3}, {"score", 0.7}, {"start_sec", 20}},  json{{"n", 4}, {"score", 0}, {"start_sec", 5}},
      json{{"n", 5}, {"score", 0.9}, {"start_sec", 99u}}, json{{"n", 6}, {"score", "0.99"}, {"start_sec", 10}},
      json{{"n", 7}, {"score", 0.7}, {"start_sec", 20}},
  };
  sort_candidates(candidates);
  EXPECT_EQ(order_of(candidates), (std::vector<int>{5, 3, 7, 1, 4, 2, 6}));
}

TEST(ClipFindingResult, LoadJsonGivesNothingForUnreadableOrSeveralDocuments) {
  testing_support::graph_fixture::TempDir dir;
  struct Case {
    const char* bytes;
    std::optional<json> want;
  } cases[] = {{"", std::nullopt},
               {" {\"a\": 1}\n", json{{"a", 1}}},
               {"[1] [2]", std::nullopt},
               {"{\"a\":", std::nullopt},
               {"3", json(3)}};
  for (const auto& c : cases) {
    testing_support::graph_fixture::write_file(dir.path / "doc.json", c.bytes);
    EXPECT_EQ(smart_clip::understanding::load_json(dir.path / "doc.json"), c.want) << c.bytes;
  }
  EXPECT_EQ(smart_clip::understanding::load_json(dir.path / "missing.json"), std::nullopt);
}

TEST(ClipFindingResult, RawValueOfAScript) {
  EXPECT_EQ(highlight_raw_of(json{{"highlights", json::array()}}), json::object());
  EXPECT_EQ(highlight_raw_of(json{{"raw", nullptr}}), json(nullptr));
  EXPECT_EQ(highlight_raw_of(json{{"raw", {{"x", 1}}}}), (json{{"x", 1}}));
  EXPECT_EQ(highlight_raw_of(json::array()), json::object());
}

struct RunData {
  std::vector<smart_clip::TimedFrame> frames;
  json transcript = json::object();
  std::vector<json> sessions = {json{{"start_sec", 0.0}, {"end_sec", 600.0}, {"highlight_guidance", "g"}}};
  std::vector<json> public_sessions = {json{{"start_sec", 0.0}, {"end_sec", 600.0}}};
  std::string game = "generic";
  std::vector<json> candidates;
  AssemblyInputs inputs() const {
    return {frames, 4, transcript, sessions, public_sessions, game, 600.0, std::nullopt, candidates};
  }
};

std::vector<json> five_candidates() {
  std::vector<json> out;
  for (int i = 0; i < 5; ++i)
    out.push_back(json{{"start_sec", 100.0 * i}, {"end_sec", 100.0 * i + 30}, {"score", 0.9 - 0.1 * i}});
  return out;
}

// The scan's windows of a video with a burst in each candidate's window, the earlier ones longer.
std::vector<json> pool_of_five_bursts() {
  std::vector<json> pool;
  for (int s = 0; s < 600; ++s) {
    const int i = s / 100, into = s % 100;
    const double score = i < 5 && into >= 10 && into < 10 + 8 - i ? 0.8 : 0.05;
    pool.push_back(json{{"score", score},
                        {"start_sec", s},
                        {"end_sec", s + 30},
                        {"signals", {{"anchor_sec", s + 0.5}, {"signal_window_seconds", 3.0}}}});
  }
  return pool;
}

TEST(ClipFindingResult, CandidateOnlyResultKeepsAllCandidatesAndMarksItsDocuments) {
  RunData run;
  run.candidates = five_candidates();
  const std::vector<json> pool = pool_of_five_bursts();
  LocalSmartClipOutput out = candidate_only_result(run.inputs(), pool, 2);
  EXPECT_EQ(out.status, "completed");
  EXPECT_EQ(out.candidates.size(), 5u);
  ASSERT_EQ(out.highlights.size(), 2u);
  EXPECT_EQ(out.highlights[0]["id"], "clip-001");
  EXPECT_EQ(out.highlights[1]["id"], "clip-002");
  EXPECT_EQ(out.event_timeline,
            (json{{"schema_version", "local-smart-clip-v3"}, {"candidate_only", true}, {"candidates", json::array()}}));
  EXPECT_EQ(out.highlight_raw, (json{{"candidate_only", true}}));
  EXPECT_EQ(out.sessions, run.public_sessions);
  json stored = out.serialize();
  EXPECT_EQ(stored["reason"], json(nullptr));
  EXPECT_EQ(stored.size(), 9u);
  EXPECT_EQ(candidate_only_result(run.inputs(), pool, 10).highlights.size(), 5u);
  EXPECT_EQ(candidate_only_result(run.inputs(), pool, std::nullopt).highlights.size(), 5u) << "one per candidate";
  EXPECT_TRUE(candidate_only_result(run.inputs(), {}, std::nullopt).highlights.empty()) << "no activity, no moment";
}

json script_of(std::vector<json> highlights, std::optional<json> raw = std::nullopt) {
  json s{{"highlights", std::move(highlights)}};
  if (raw) s["raw"] = *raw;
  return s;
}

TEST(ClipFindingResult, PrioritySnapshotHoldsThePriorityCandidatesOrNothing) {
  RunData run;
  run.candidates = five_candidates();
  json timeline{{"schema_version", "local-smart-clip-v3"}, {"candidates", json::array()}};
  EXPECT_FALSE(priority_snapshot(run.inputs(), 3, timeline, script_of({})).has_value());
  EXPECT_FALSE(
      priority_snapshot(run.inputs(), 3, timeline, script_of({json{{"start_sec", 1}, {"end_sec", 1.5}}})).has_value());
  auto snapshot =
      priority_snapshot(run.inputs(), 3, timeline,
                        script_of({json{{"start_sec", 105}, {"end_sec", 125}, {"score", 0.8}}}, json(nullptr)));
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->status, "running");
  EXPECT_EQ(snapshot->candidates.size(), 3u);
  EXPECT_EQ(snapshot->highlights.at(0)["id"], "clip-002");
  EXPECT_EQ(snapshot->event_timeline, timeline);
  EXPECT_EQ(snapshot->highlight_raw, json(nullptr));
}

TEST(ClipFindingResult, FinalResultMergesThePriorityHighlights) {
  RunData run;
  run.candidates = five_candidates();
  json timeline{{"schema_version", "local-smart-clip-v3"}, {"candidates", json::array()}};
  // Priority: one on candidate 1 (clip-001), one overlapping aggregate's window on candidate 3
  // under another id, one on candidate 5 that matches nothing.
  LocalSmartClipOutput priority;
  priority.highlights = {json{{"id", "clip-001"}, {"start_sec", 0}, {"end_sec", 20}, {"score", 0.3}, {"n", 1}},
                         json{{"id", "other"}, {"start_sec", 202}, {"end_sec", 222}, {"score", 0.95}, {"n", 2}},
                         json{{"id", "clip-005"}, {"start_sec", 400}, {"end_sec", 420}, {"score", 0.1}, {"n", 3}}};
  json aggregate = script_of({json{{"start_sec", 2}, {"end_sec", 22}, {"score", 0.5}},
                              json{{"start_sec", 200}, {"end_sec", 220}, {"score", 0.6}},
                              json{{"start_sec", 300}, {"end_sec", 320}, {"score", 0.7}}});
  LocalSmartClipOutput out = final_result(run.inputs(), timeline, aggregate, &priority);
  std::vector<std::string> ids;
  for (const auto& h : out.highlights) ids.push_back(h["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"other", "clip-004", "clip-001", "clip-005"}));
  EXPECT_EQ(out.highlights[2]["n"], 1);  // the priority record replaced the aggregate one
  EXPECT_EQ(out.status, "completed");
  EXPECT_EQ(out.candidates.size(), 5u);
  EXPECT_EQ(out.highlight_raw, json::object());

  LocalSmartClipOutput alone = final_result(run.inputs(), timeline, aggregate, nullptr);
  EXPECT_EQ(alone.highlights.size(), 3u);
}

}  // namespace
