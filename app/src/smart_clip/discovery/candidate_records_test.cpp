// The candidate pool's records and their JSON: every key the pool file holds, nulls for
// measures that are not finite, and the same text after a read and a second write.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <set>

#include "common/json/json_record.hpp"
#include "smart_clip/discovery/candidate_fields.hpp"
#include "smart_clip/discovery/candidate_records_codec.hpp"

using namespace smart_clip::discovery;
using nlohmann::ordered_json;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

PoolCandidate point() {
  PoolCandidate c;
  c.start_sec = 12.5;
  c.end_sec = 48.5;
  c.score = 0.4321;
  c.session_index = 1;
  c.reason = "generic highlight signals: visual_change; strategy: sliding_window";
  c.signals.audio_energy = 0.25;
  c.signals.visual_change = kNaN;
  c.signals.anchor_sec = 30.5;
  ProminenceSignals& p = c.signals.prominence.emplace();
  p.audio_reliability = kNaN;
  p.merged_peak_count = 1.0;
  p.peak_start_sec = p.peak_end_sec = 30.5;
  p.peak_anchors_sec = {30.5};
  p.base_window_seconds = 36;
  p.session_start_sec = 0;
  p.session_end_sec = 600;
  p.weighted_score = 0.4321;
  c.game_name = common::json::Value(ordered_json(nullptr));
  c.genre = common::json::Value(ordered_json("generic"));
  c.tags = common::json::Value(ordered_json::array({"fps", "arena"}));
  c.evidence_asr_text = "no way";
  return c;
}

PoolCandidate anchor() {
  PoolCandidate c;
  c.start_sec = 0;
  c.end_sec = 30;
  c.score = 0.3;
  c.signals.anchor_sec = 15.0;
  c.signals.anchor_score = 0.3;
  c.game_name = common::json::Value(ordered_json("Some Game"));
  c.genre = common::json::Value(ordered_json(7));
  c.tags = common::json::Value(ordered_json::array());
  return c;
}

}  // namespace

TEST(CandidateRecords, PoolKeysAndNulls) {
  struct Case {
    const char* name;
    PoolCandidate candidate;
    size_t signal_keys;
    bool prominence;
  } cases[] = {{"prominence point", point(), 46, true}, {"emotion anchor", anchor(), 22, false}};
  for (const auto& c : cases) {
    ordered_json doc = common::json::write_json(c.candidate);
    EXPECT_EQ(doc.size(), 10u) << c.name;
    EXPECT_EQ(doc["signals"].size(), c.signal_keys) << c.name;
    EXPECT_EQ(doc["signals"].contains("weighted_score"), c.prominence) << c.name;
    EXPECT_EQ(doc["signals"].contains("anchor_score"), !c.prominence) << c.name;
    EXPECT_TRUE(doc["session_index"].is_number_unsigned()) << c.name;
    EXPECT_TRUE(doc["signals"]["anchor_sec"].is_number_float()) << c.name;
  }
  ordered_json doc = common::json::write_json(point());
  EXPECT_TRUE(doc["signals"]["visual_change"].is_null());
  EXPECT_TRUE(doc["signals"]["audio_reliability"].is_null());
  EXPECT_TRUE(doc["game_name"].is_null());
  EXPECT_EQ(doc["tags"], ordered_json::array({"fps", "arena"}));
  EXPECT_EQ(doc["signals"]["peak_anchors_sec"], ordered_json::array({30.5}));
}

TEST(CandidateRecords, RoundTripKeepsTheText) {
  for (const PoolCandidate& c : {point(), anchor()}) {
    std::vector<PoolCandidate> pool = {c, c};
    std::string first = common::json::write_pretty(pool);
    auto back = common::json::read_text<std::vector<PoolCandidate>>(first);
    ASSERT_TRUE(back) << back.error().message;
    ASSERT_EQ(back->size(), 2u);
    EXPECT_EQ(common::json::write_pretty(*back), first);
    EXPECT_EQ((*back)[0].signals.prominence.has_value(), c.signals.prominence.has_value());
    EXPECT_EQ((*back)[0].signals.anchor_score, c.signals.anchor_score);
  }
  auto back = common::json::read_value<PoolCandidate>(common::json::write_json(point()));
  ASSERT_TRUE(back);
  EXPECT_TRUE(std::isnan(back->signals.visual_change));
  EXPECT_TRUE(std::isnan(back->signals.prominence->audio_reliability));
  EXPECT_EQ(back->signals.prominence->base_window_seconds, 36);
}

TEST(CandidateRecords, ReadErrorsNameTheField) {
  ordered_json doc = common::json::write_json(point());
  doc.erase("reason");
  auto missing = common::json::read_value<PoolCandidate>(doc);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `reason`");
  doc = common::json::write_json(anchor());
  doc["session_index"] = "0";
  auto wrong = common::json::read_value<PoolCandidate>(doc);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "invalid type: string \"0\", expected u64");
}

TEST(CandidateRecords, StageRecordsRoundTripAndOverlay) {
  EventClusterSignals cluster;
  cluster.anchor_sec = 101.5;
  cluster.peak_anchors_sec = {100.0, 103.0};
  cluster.merged_peak_count = 2.0;
  cluster.event_cluster_rank_score = 0.4123;
  cluster.event_cluster_signal_types = {"score", "visual_motion_prominence"};
  RefinedFields refined;
  refined.start_sec = 10;
  refined.end_sec = 50.5;
  refined.score = refined.refined_score = refined.coarse_score = 0.7;
  refined.reason = "pool; refined_candidate_window: 2 coarse window(s)";
  refined.refine_source_windows = {{10, 30, 0.7, common::json::Value(ordered_json("multi_lane"))},
                                   {31, 50.5, 0.2, common::json::Value(ordered_json(nullptr))}};
  RefineSignals signals;
  signals.peak_anchors_sec = {20.0, 40.0};
  signals.refine_member_count = 2;
  std::string texts[] = {common::json::write_pretty(cluster), common::json::write_pretty(refined),
                         common::json::write_pretty(signals)};
  auto c = common::json::read_text<EventClusterSignals>(texts[0]);
  auto r = common::json::read_text<RefinedFields>(texts[1]);
  auto s = common::json::read_text<RefineSignals>(texts[2]);
  ASSERT_TRUE(c && r && s);
  EXPECT_EQ(common::json::write_pretty(*c), texts[0]);
  EXPECT_EQ(common::json::write_pretty(*r), texts[1]);
  EXPECT_EQ(common::json::write_pretty(*s), texts[2]);
  EXPECT_EQ(ordered_json::parse(texts[2])["refine_policy_version"], "candidate-refine-v1");
  EXPECT_TRUE(ordered_json::parse(texts[2])["refine_member_count"].is_number_unsigned());

  // Written over a document: its own fields stay, the record's replace theirs.
  nlohmann::json document = {{"start_sec", 1.0}, {"tag", "kept"}, {"signals", {{"anchor_sec", 3.0}, {"x", 1}}}};
  overlay(document, refined);
  overlay(document["signals"], cluster);
  EXPECT_EQ(document["tag"], "kept");
  EXPECT_EQ(document["start_sec"], 10.0);
  EXPECT_EQ(document["refine_source_windows"][0]["selection_phase"], "multi_lane");
  EXPECT_TRUE(document["refine_source_windows"][1]["selection_phase"].is_null());
  EXPECT_EQ(document["signals"]["x"], 1);
  EXPECT_EQ(document["signals"]["anchor_sec"], 101.5);
  EXPECT_EQ(document["signals"].size(), 2u + 22u);  // x and anchor_sec, then the 22 cluster fields
  // A value that is not finite stays so in memory.
  cluster.event_cluster_motion_noise = kNaN;
  overlay(document["signals"], cluster);
  EXPECT_TRUE(std::isnan(document["signals"]["event_cluster_motion_noise"].get<double>()));
}

// The pool file's `signals` keep their written order, and a window's measures are the
// activity measures it was scanned with (emotion_change is the audio dynamics).
TEST(CandidateRecords, WindowMeasuresComeFromTheActivityInTheFilesOrder) {
  smart_clip::AudioActivity audio{0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7};
  smart_clip::VisualActivity visual;
  double next = 1.0;
  for (double* v : {&visual.visual_change, &visual.visual_motion, &visual.visual_global_motion,
                    &visual.visual_global_motion_consistency, &visual.visual_stable_global_motion,
                    &visual.visual_dynamics, &visual.visual_motion_range, &visual.visual_motion_delta,
                    &visual.visual_direction_change, &visual.visual_local_motion, &visual.visual_color_change,
                    &visual.visual_color_burst, &visual.visual_saturation_change, &visual.visual_activity})
    *v = next++;
  PoolCandidate c = point();
  c.signals = pool_signals_of(audio, visual);
  c.signals.prominence.emplace();
  ordered_json doc = common::json::write_json(c)["signals"];
  const std::vector<std::pair<std::string, double>> expected = {
      {"audio_energy", 0.1},
      {"emotion_change", 0.5},
      {"audio_dynamics", 0.5},
      {"audio_burst", 0.6},
      {"audio_dynamic_range", 0.2},
      {"audio_delta", 0.3},
      {"audio_attack", 0.4},
      {"audio_activity", 0.7},
      {"visual_change", 1},
      {"visual_motion", 2},
      {"visual_dynamics", 6},
      {"visual_local_motion", 10},
      {"visual_global_motion", 3},
      {"visual_global_motion_consistency", 0},  // the prominence point's own
      {"visual_stable_global_motion", 0},
      {"visual_motion_range", 7},
      {"visual_motion_delta", 8},
      {"visual_direction_change", 9},
      {"visual_color_change", 11},
      {"visual_color_burst", 12},
      {"visual_saturation_change", 13},
      {"visual_activity", 14},
      {"audio_activity_prominence", 0},
  };
  auto it = doc.begin();
  for (const auto& [key, value] : expected) {
    ASSERT_NE(it, doc.end());
    EXPECT_EQ(it.key(), key);
    EXPECT_DOUBLE_EQ(it.value().get<double>(), value) << key;
    ++it;
  }
}

// A candidate writes its document back as it came: integers, unknown keys, nulls and values of
// another type than the one read stay byte for byte, and such a value reads as absent.
TEST(CandidateRecords, CandidateKeepsItsDocument) {
  const char* texts[] = {
      R"({"start_sec":10,"end_sec":40.0,"score":null,"tag":{"x":[1,"y"]},"session_index":0,"reason":7,)"
      R"("signals":{"anchor_sec":"25","peak_anchors_sec":[20,"x",30.5],"point_signal_types":"lane",)"
      R"("event_cluster_signal_types":["score",3],"visual_motion_prominence":0.25,"extra":-1}})",
      R"({"signals":5,"session_index":-1})",
      "[1,2]",
      "null",
      "{}",
  };
  for (const char* text : texts) {
    nlohmann::json document = nlohmann::json::parse(text);
    EXPECT_EQ(write_candidate(read_candidate(document)).dump(), document.dump()) << text;
  }
  Candidate c = read_candidate(nlohmann::json::parse(texts[0]));
  EXPECT_EQ(c.source.start_sec, 10.0);
  EXPECT_EQ(c.source.end_sec, 40.0);
  EXPECT_FALSE(c.source.score);
  EXPECT_FALSE(c.source.reason);
  EXPECT_FALSE(c.source.anchor_sec);
  EXPECT_EQ(c.source.session_index, 0u);
  EXPECT_EQ(c.source.visual_motion_prominence, 0.25);
  EXPECT_EQ(c.source.peak_anchors_sec, (std::vector<double>{20, 30.5}));
  EXPECT_EQ(c.source.point_signal_types, std::vector<std::string>{});
  EXPECT_EQ(c.source.event_cluster_signal_types, std::vector<std::string>{"score"});
  EXPECT_FALSE(read_candidate(nlohmann::json::parse(texts[1])).source.session_index);
}

// The stage records go over the document in stage order, as each stage wrote its fields over
// the one before: the written candidate is the document with each record laid over it in turn.
TEST(CandidateRecords, CandidateStagesOverTheDocument) {
  nlohmann::json document = nlohmann::json::parse(
      R"({"start_sec":10,"end_sec":40,"score":0.5,"reason":"pool","tag":"kept",)"
      R"("signals":{"anchor_sec":25.0,"visual_motion_prominence":0.25,"point_signal_types":["old"]}})");
  Candidate c = read_candidate(document);
  PointSignals point{21.0, 21.0, 21.0, {21.0}, {"score"}, 1.0};
  Candidate::Cluster cluster;
  cluster.fields = {12.0, 42.0, "pool; event_cluster"};
  cluster.signals.anchor_sec = 22.0;
  cluster.signals.strongest_peak_sec = kNaN;
  cluster.signals.peak_anchors_sec = {21.0, 23.0};
  Candidate::Merged merged;
  merged.fields = {11.0, 41.0, 0.75, "pool; event_cluster; merged_peak_window"};
  merged.signals.anchor_sec = 23.0;
  SelectionSignals selection{"temporal_coverage", std::nullopt, 150.0};
  CandidateEvidence evidence{"no way", {11.5, kNaN}};
  c.point = point;
  c.cluster = cluster;
  c.merged = merged;
  c.selection = selection;
  c.evidence = evidence;

  nlohmann::json expected = document;
  overlay(expected["signals"], point);
  overlay(expected, cluster.fields);
  overlay(expected["signals"], cluster.signals);
  overlay(expected, merged.fields);
  overlay(expected["signals"], merged.signals);
  overlay(expected["signals"], selection);
  overlay(expected, evidence);
  nlohmann::json written = write_candidate(c);
  EXPECT_EQ(written.dump(), expected.dump());
  EXPECT_EQ(written["tag"], "kept");
  EXPECT_EQ(written["signals"]["point_signal_types"], nlohmann::json::parse(R"(["score"])"));
  EXPECT_EQ(written["signals"]["anchor_sec"], 23.0);
  EXPECT_TRUE(written["evidence_frame_timestamps_sec"][1].is_null());
  EXPECT_EQ(written["signals"]["visual_motion_prominence"], 0.25);

  // A document whose `signals` is no object gets one for the records' signals.
  Candidate odd = read_candidate(nlohmann::json::parse(R"({"signals":[1],"score":1})"));
  odd.selection = selection;
  EXPECT_EQ(write_candidate(odd).dump(), R"({"score":1,"signals":{"candidate_selection_bucket_seconds":150.0,)"
                                         R"("candidate_selection_phase":"temporal_coverage"}})");
}

// A candidate's values are the fields of the latest stage that wrote them, else the document's.
TEST(CandidateFields, TheLatestStageWins) {
  Candidate c = read_candidate(nlohmann::json::parse(
      R"({"start_sec":10,"end_sec":40,"score":0.5,"reason":"pool","signals":{"anchor_sec":25.0,)"
      R"("strongest_peak_sec":24.0,"point_signal_types":["score"],"event_cluster_rank_score":0.2}})"));
  struct Expected {
    const char* stage;
    double start, score, anchor, peak_start, strongest, rank;
    std::vector<double> anchors;
    std::set<std::string> types;
    std::string reason;
  };
  auto check = [&](const Expected& e) {
    EXPECT_EQ(candidate_start(c), e.start) << e.stage;
    EXPECT_EQ(candidate_score(c), e.score) << e.stage;
    EXPECT_EQ(candidate_anchor(c), e.anchor) << e.stage;
    EXPECT_EQ(candidate_peak_start(c), e.peak_start) << e.stage;
    EXPECT_EQ(candidate_strongest_peak(c), e.strongest) << e.stage;
    EXPECT_EQ(candidate_measure(c, Measure::EventClusterRankScore), e.rank) << e.stage;
    EXPECT_EQ(candidate_peak_anchors(c), e.anchors) << e.stage;
    EXPECT_EQ(candidate_signal_types(c), e.types) << e.stage;
    EXPECT_EQ(candidate_reason(c), e.reason) << e.stage;
  };
  check({"document", 10, 0.5, 25, 25, 24, 0.2, {25}, {"score"}, "pool"});
  c.point = PointSignals{21.0, 20.0, 22.0, {20.0, kNaN, 22.0}, {"visual_motion_prominence"}, 1.0};  // null: none
  check({"fused", 10, 0.5, 21, 20, 24, 0.2, {20, 22}, {"visual_motion_prominence"}, "pool"});
  c.cluster.emplace();
  c.cluster->fields = {12.0, 42.0, "pool; event_cluster"};
  c.cluster->signals.anchor_sec = c.cluster->signals.peak_start_sec = 22.0;
  c.cluster->signals.strongest_peak_sec = kNaN;  // the peak anchor nearest the anchor instead
  c.cluster->signals.peak_anchors_sec = {21.0, 23.0};
  c.cluster->signals.event_cluster_rank_score = 0.4;
  check({"clustered", 12, 0.5, 22, 22, 21, 0.4, {21, 23}, {}, "pool; event_cluster"});
  c.merged.emplace();
  c.merged->fields = {11.0, 41.0, 0.75, "merged"};
  c.merged->signals.anchor_sec = c.merged->signals.peak_start_sec = 23.0;
  c.merged->signals.event_cluster_rank_score = 0.6;
  c.merged->signals.event_cluster_signal_types = {"score", "visual_change_prominence"};
  check({"merged", 11, 0.75, 23, 23, 23, 0.6, {23}, {"score", "visual_change_prominence"}, "merged"});
}
