// The single-clip understanding document and its vocabulary: clip records, transcript,
// key moment, coverage, diagnostics, merging, intent, beats and visual regions.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "media/kestrova_ffi.hpp"
#include "smart_clip/understanding/clip_intent.hpp"
#include "smart_clip/understanding/clip_understanding.hpp"
#include "smart_clip/understanding/visual_regions.hpp"
#include "testing/gameplay_video.hpp"
#include "testing/graph_fixture.hpp"

namespace {

using nlohmann::json;
using namespace smart_clip::understanding;

json build(const std::vector<json>& highlights, const std::vector<json>& candidates = {},
           const json& transcript = json::object(), const std::vector<smart_clip::TimedFrame>& frames = {}) {
  return build_single_clip_understanding(frames, 4, transcript, {}, candidates, highlights);
}

TEST(ClipUnderstanding, DocumentWithoutHighlightsStillDescribesTheSource) {
  json transcript = json::parse(R"({"segments": [{"start_sec": 1, "end": 42.5, "text": "x"}],
                                    "speaker_tracks": [{"id": "s1"}], "local_speaker_id": "s1"})");
  json doc = build_single_clip_understanding({{0, "/nonexistent.jpg"}}, 1, transcript, {json{{"end_sec", 30}}},
                                             {json{{"end", 12}}}, {});
  EXPECT_EQ(doc["schema_version"], "1.0");
  EXPECT_EQ(doc["mode"], "single_clip");
  EXPECT_EQ(doc["clips"], json::array());
  EXPECT_EQ(doc["source"]["duration_ms"], 42500);
  EXPECT_EQ(doc["source"]["speaker_tracks"], json::parse(R"([{"id": "s1"}])"));
  EXPECT_EQ(doc["source"]["local_speaker_id"], "s1");
  EXPECT_EQ(doc["source"]["analysis_proxy"],
            json::parse(R"({"width": null, "height": null, "frame_count": 1, "sampled_frame_count": 1})"));
  json bare = build({});
  EXPECT_EQ(bare["source"]["speaker_tracks"], json::array());
  EXPECT_TRUE(bare["source"]["local_speaker_id"].is_null());
  EXPECT_EQ(bare["source"]["duration_ms"], 0);
}

TEST(ClipUnderstanding, FrameSizeComesFromTheFirstReadableFrame) {
  testing_support::graph_fixture::TempDir tmp;
  const auto video = tmp.path / "v.mp4";
  ASSERT_TRUE(testing_support::make_gameplay_video(video, 2, {}));
  ASSERT_TRUE(media::extract_thumbnail(video, tmp.path / "f.jpg", 1.0, 0).has_value());
  json doc =
      build({}, {}, json::object(), {{0, (tmp.path / "missing.jpg").string()}, {1, (tmp.path / "f.jpg").string()}});
  EXPECT_EQ(doc["source"]["analysis_proxy"]["width"], 320);
  EXPECT_EQ(doc["source"]["analysis_proxy"]["height"], 180);
}

TEST(ClipUnderstanding, ClipRecordsTakeTimesScoresAndDefaults) {
  struct Case {
    json highlight;
    uint64_t start, end, duration;
    double score;
  };
  for (const Case& c : std::vector<Case>{
           {{{"start_sec", 10}, {"end_sec", 20.25}, {"highlight_score", 1.3}}, 10000, 20250, 10250, 1.0},
           {{{"start_sec", 10}, {"score", 0.123456}}, 10000, 10000, 0, 0.1235},
           {{{"start_sec", 10}, {"end_sec", 5}, {"score", -0.2}}, 10000, 5000, 0, 0.0},
       }) {
    json clip = build({c.highlight})["clips"][0];
    EXPECT_EQ(clip["source_start_ms"], c.start) << c.highlight;
    EXPECT_EQ(clip["source_end_ms"], c.end) << c.highlight;
    EXPECT_EQ(clip["duration_ms"], c.duration) << c.highlight;
    EXPECT_EQ(clip["score"], c.score) << c.highlight;
    EXPECT_TRUE(clip["clip_id"].is_null());
  }
  json clip =
      build({json{{"id", "h1"}, {"title", "T"}, {"description", "D"}, {"start_sec", 0}, {"end_sec", 10}}})["clips"][0];
  EXPECT_EQ(clip["clip_id"], "h1");
  EXPECT_EQ(clip["summary"], "D");
  EXPECT_EQ(clip["intent"], "generic_highlight");
  EXPECT_EQ(clip["signals"], json::object());
  EXPECT_EQ(clip["precision"], json::object());
  EXPECT_EQ(clip["caption_refinement"], json::object());
  EXPECT_TRUE(clip["key_moment"].is_null());
  // Every missing kind of evidence is named, alphabetically, facecam never.
  EXPECT_EQ(clip["diagnostics"], json::parse(R"(["beats_unavailable", "editing_actions_unavailable",
            "events_unavailable", "gameplay_region_unavailable", "key_moment_unavailable",
            "motion_profile_unavailable", "reaction_windows_unavailable", "target_roi_unavailable",
            "transcript_unavailable", "visual_regions_unavailable"])"));
}

TEST(ClipUnderstanding, TheBestOverlappingCandidateSuppliesSignalsAndScore) {
  std::vector<json> candidates = {
      {{"start_sec", 0}, {"end_sec", 10}, {"score", 0.3}, {"signals", {{"n", 1}}}},
      {{"start_sec", 5}, {"end_sec", 15}, {"score", 0.6}, {"signals", {{"n", 2}}}},
      {{"start_sec", 20}, {"end_sec", 30}, {"signals", {{"n", 3}}}},
  };
  json clip = build({json{{"start_sec", 5}, {"end_sec", 10}}}, candidates)["clips"][0];
  EXPECT_EQ(clip["signals"]["n"], 2);  // equal overlap: the later one
  EXPECT_EQ(clip["score"], 0.6);
  EXPECT_FALSE(best_overlapping_candidate(candidates, 15, 20).has_value());  // touching only
  EXPECT_FALSE(best_overlapping_candidate({}, 0, 1).has_value());
}

TEST(ClipUnderstanding, KeyEventIsChosenByExplicitnessPriorityConfidenceAndTime) {
  std::vector<json> events = {
      {{"type", "kill"},
       {"is_explicit_key_moment", true},
       {"confidence", 0.8},
       {"source_time_ms", 2000},
       {"label", "a"}},
      {{"type", "kill"},
       {"is_explicit_key_moment", true},
       {"confidence", 0.8},
       {"source_time_ms", 3000},
       {"label", "b"}},
      {{"type", "final kill"}, {"confidence", 1}, {"source_time_ms", 9000}},
  };
  EXPECT_EQ(clip_key_moment(events)["label"], "b");
  events[1]["source_time_ms"] = 2000;
  events.push_back(events[1]);
  events.back()["label"] = "c";
  EXPECT_EQ(clip_key_moment(events)["label"], "c");  // a complete tie: the later one

  json seven = clip_key_moment({json{{"type", "kill"}, {"key_moment_type", 7}}});
  EXPECT_EQ(seven["type"], "key_moment");
  EXPECT_EQ(seven["label"], "Key moment");
  EXPECT_EQ(seven["evidence"], json::array());
  EXPECT_FALSE(seven.contains("bbox"));
  EXPECT_TRUE(clip_key_moment({json{{"type", "team wipe"}}}).is_null());
  EXPECT_TRUE(clip_key_moment({}).is_null());
  EXPECT_EQ(clip_key_moment({json{{"type", "x"}, {"is_explicit_key_moment", true}, {"bbox", json::object()}}})["bbox"],
            json::object());
}

TEST(ClipUnderstanding, TranscriptSegmentsAreNumberedAndWordsClipped) {
  json transcript = json::parse(R"({"segments": [
    {"start": 9, "end": 11, "text": "a", "speaker": "S1", "is_local_speaker": true,
     "words": [{"word": " hi ", "start": 9, "end": 10.5}, {"text": "yo", "start": 10.5, "end": 12},
               {"word": 5, "text": "no", "start": 10, "end": 11}, {"word": "late", "start": 13, "end": 14}]},
    {"start": 12, "end": 12, "text": "empty"},
    {"start": 14, "end": 15, "text": 3}]})");
  json segments = normalize_clip_transcript(transcript, 10, 20);
  ASSERT_EQ(segments.size(), 2u) << segments.dump();
  EXPECT_EQ(segments[0]["segment_id"], "asr-001");
  EXPECT_EQ(segments[0]["granularity"], "word");
  EXPECT_EQ(segments[0]["speaker"], "S1");
  EXPECT_EQ(segments[0]["local_start_ms"], 0);
  EXPECT_EQ(segments[0]["words"], json::parse(R"([{"word": "hi", "source_start_ms": 10000, "source_end_ms": 10500},
            {"word": "yo", "source_start_ms": 10500, "source_end_ms": 11000}])"));
  EXPECT_EQ(segments[1]["segment_id"], "asr-002");
  EXPECT_EQ(segments[1]["text"], "");
  EXPECT_EQ(segments[1]["granularity"], "segment");
  EXPECT_FALSE(segments[1].contains("words"));
}

TEST(ClipUnderstanding, EventsOfTheHighlightGiveKeyMomentBeatsIntentAndCoverage) {
  json highlight = json::parse(R"({"id": "h", "start_sec": 10, "end_sec": 20, "highlight_type": "play",
    "source_events": [{"type": "kill", "start_sec": 12, "end_sec": 13,
                       "key_moment": {"time_sec": 12.5, "confidence": 0.9, "label": "Shot"}}],
    "motion_profile": [{"x": 1}], "reaction_windows": "bad"})");
  json clip = build({highlight})["clips"][0];
  ASSERT_EQ(clip["events"].size(), 1u) << clip.dump();
  EXPECT_EQ(clip["key_moment"]["label"], "Shot");
  EXPECT_EQ(clip["key_moment"]["source_time_ms"], 12500);
  EXPECT_EQ(clip["intent"], "combat_payoff");
  EXPECT_EQ(clip["beats"].size(), 1u);
  EXPECT_EQ(clip["motion_profile"], json::parse(R"([{"x": 1}])"));
  EXPECT_EQ(clip["reaction_windows"], json::array());
  EXPECT_TRUE(clip["evidence_coverage"]["events"]);
  EXPECT_TRUE(clip["evidence_coverage"]["key_moment"]);
  EXPECT_FALSE(clip["evidence_coverage"]["beats"]);  // one beat is not enough
  EXPECT_EQ(clip["diagnostics"], json::parse(R"(["beats_unavailable", "editing_actions_unavailable",
            "gameplay_region_unavailable", "reaction_windows_unavailable", "target_roi_unavailable",
            "transcript_unavailable", "visual_regions_unavailable"])"));
}

TEST(ClipUnderstanding, MergingReplacesPreparedTwinsOnly) {
  json doc =
      build({json{{"id", "a"}, {"start_sec", 0}, {"end_sec", 5}}, json{{"id", 7}, {"start_sec", 5}, {"end_sec", 9}},
             json{{"id", "b"}, {"start_sec", 9}, {"end_sec", 12}}});
  json prepared = {
      {"schema_version", "0"},
      {"clips",
       {{{"clip_id", "a"}, {"v", 1}}, {{"clip_id", "a"}, {"v", 2}}, {{"clip_id", 7}, {"v", 3}}, {{"clip_id", "z"}}}}};
  merge_prepared_clip_understanding(doc, prepared);
  EXPECT_EQ(doc["clips"][0], json::parse(R"({"clip_id": "a", "v": 2})"));
  EXPECT_EQ(doc["clips"][1]["clip_id"], 7);
  EXPECT_FALSE(doc["clips"][1].contains("v"));
  EXPECT_EQ(doc["clips"][2]["clip_id"], "b");
  EXPECT_EQ(doc["clips"].size(), 3u);
  EXPECT_EQ(doc["schema_version"], "1.0");
}

TEST(ClipIntent, ClassifiersFollowTheirTables) {
  EXPECT_EQ(event_priority("Final KILL"), 100);
  EXPECT_EQ(event_priority("team wipe"), 0);
  EXPECT_EQ(clip_beat_role("final kill"), "payoff");
  EXPECT_EQ(clip_beat_role("window"), "payoff");
  EXPECT_EQ(clip_beat_role("Dialog"), "quote");
  EXPECT_EQ(clip_beat_role("nothing"), "context");
  struct Case {
    json highlight;
    const char* intent;
  };
  for (const Case& c : std::vector<Case>{
           {{{"highlight_type", "clutch"}, {"reason", "funny loot"}}, "clutch_moment"},
           {{{"highlight_type", "play"}, {"reason", "found loot"}}, "item_discovery"},
           {{{"highlight_type", "kill"}, {"reason", "funny"}}, "combat_payoff"},
           {{{"highlight_type", 5}, {"type", "clutch"}}, "generic_highlight"},
           {{{"type", "Reaction"}}, "reaction_quote"},
           {json::object(), "generic_highlight"},
       })
    EXPECT_EQ(infer_clip_intent(c.highlight, {}), c.intent) << c.highlight;
  EXPECT_EQ(infer_clip_intent(json{{"highlight_type", "play"}}, {json{{"type", "epic fail"}}}), "funny_moment");
}

TEST(ClipIntent, BeatsComeFromTheTimelineOrTheEvents) {
  json highlight = json::parse(R"({"timeline": [{"end_sec": 12}, {"start_sec": 11, "event": "engage"},
    {"start_sec": 2, "end_sec": 10, "label": "early"}, {"start_sec": 1, "end_sec": 4}, {"start_sec": 18, "end_sec": 30,
     "event_type": 3}]})");
  json beats = normalize_clip_beats(highlight, {}, 10, 20);
  ASSERT_EQ(beats.size(), 3u) << beats.dump();
  EXPECT_EQ(beats[0]["beat_id"], "beat-002");
  EXPECT_EQ(beats[0]["role"], "setup");
  EXPECT_EQ(beats[1]["beat_id"], "beat-003");  // ends exactly at the clip start: kept, empty
  EXPECT_EQ(beats[1]["source_start_ms"], 10000);
  EXPECT_EQ(beats[1]["source_end_ms"], 10000);
  EXPECT_EQ(beats[2]["label"], "beat");
  EXPECT_EQ(beats[2]["source_end_ms"], 20000);
  EXPECT_EQ(beats[2]["local_end_ms"], 10000);

  std::vector<json> events = {json{{"type", "kill"}, {"source_start_ms", 15000}, {"source_end_ms", 25000}},
                              json{{"source_start_ms", 12.5}, {"label", "x"}}};
  json from_events = normalize_clip_beats(json{{"timeline", json::array()}}, events, 10, 20);
  ASSERT_EQ(from_events.size(), 2u);
  EXPECT_EQ(from_events[0]["role"], "payoff");
  EXPECT_EQ(from_events[0]["local_end_ms"], 10000);  // capped at the clip's duration
  EXPECT_EQ(from_events[1]["source_start_ms"], 0);
  EXPECT_EQ(from_events[1]["local_start_ms"], 0);
  EXPECT_EQ(from_events[1]["label"], "x");
  EXPECT_EQ(from_events[1]["role"], "context");  // of the type "event", not of the label
}

TEST(VisualRegions, BoxesAreClampedConvertedOrDropped) {
  EXPECT_EQ(*normalize_bbox(json{{"x", 0.9}, {"y", 0.2}, {"width", 0.5}, {"height", 0.3}}),
            json::parse(R"({"x": 0.9, "y": 0.2, "width": 0.1, "height": 0.3})"));
  EXPECT_FALSE(normalize_bbox(json{{"x", 1.2}, {"y", 0}, {"width", 0.1}, {"height", 0.1}}));
  EXPECT_FALSE(normalize_bbox(json{{"x", 0}, {"y", 0}, {"width", 0.1}}));
  EXPECT_FALSE(normalize_bbox(json{{"x", std::nan("")}, {"y", 0}, {"width", std::nan("")}, {"height", 0.1}}));
  EXPECT_EQ((*normalize_bbox(json{{"x", -0.1}, {"y", 0.5}, {"width", 0.4}, {"height", 0.2}}))["x"], 0.0);

  json px = {{"bbox", {{"x", 960}, {"y", 0}, {"width", 480}, {"height", 108}, {"unit", "PX"}}}};
  EXPECT_EQ(*normalize_source_bbox(px, FrameSize{1920, 1080}),
            json::parse(R"({"x": 0.5, "y": 0.0, "width": 0.25, "height": 0.1})"));
  EXPECT_FALSE(normalize_source_bbox(px, std::nullopt));
  EXPECT_FALSE(normalize_source_bbox(px, FrameSize{0, 0}));
  EXPECT_EQ(
      (*normalize_source_bbox(json{{"x", 1.0}, {"y", 0}, {"width", 0.2}, {"height", 0.1}}, std::nullopt))["width"],
      0.0);
  EXPECT_TRUE(normalize_source_bbox(json{{"x", 0.1}, {"y", 0}, {"width", 0.2}, {"height", 0.1}, {"unit", "percent"}},
                                    std::nullopt));

  auto region = [](double confidence) {
    return json{{"bbox", {{"x", 0}, {"y", 0}, {"width", 0.5}, {"height", 0.5}}}, {"confidence", confidence}};
  };
  EXPECT_EQ(normalize_single_region(region(0.69995), 1, 2).size(), 1u);
  EXPECT_EQ(normalize_single_region(region(0.69994), 1, 2).size(), 0u);
  EXPECT_EQ(visual_region_iou(region(1), region(1)), 1.0);
  json touching = {{"bbox", {{"x", 0.5}, {"y", 0}, {"width", 0.5}, {"height", 0.5}}}};
  EXPECT_EQ(visual_region_iou(region(1), touching), 0.0);
  EXPECT_EQ(visual_region_iou(region(1), json::object()), 0.0);
  EXPECT_EQ(precision_layout_value(json{{"facecam", nullptr}, {"webcam", {{"a", 1}}}}, kFacecamLayoutKeys),
            json::parse(R"({"a": 1})"));
  EXPECT_TRUE(precision_layout_value(json::array(), kFacecamLayoutKeys).is_null());
}

TEST(VisualRegions, ClipRegionsComeFromTheHighlightAndItsEvents) {
  json highlight = json::parse(R"({"visual_regions": {
      "target": {"x": 0.1, "y": 0.1, "width": 0.2, "height": 0.2, "confidence": 0.5},
      "gameplay": [{"bbox": {"x": 0, "y": 0, "width": 1, "height": 1}, "start_sec": 12, "end_sec": 13},
                   {"bbox": {"x": 0, "y": 0, "width": 0, "height": 1}}]}})");
  std::vector<json> events = {
      json{{"event_id", "event-001"},
           {"source_start_ms", 11000},
           {"bbox", {{"x", 1}, {"y", 1}, {"width", 5}, {"height", 5}, {"unit", "px"}}}},
      json{{"bbox", {{"x", 0.2}, {"y", 0.2}, {"width", 0.1}, {"height", 0.1}}}, {"confidence", 0.9}}};
  json regions = normalize_clip_visual_regions(highlight, events, std::nullopt, 10, 20);
  EXPECT_FALSE(regions.contains("facecam"));
  ASSERT_EQ(regions["gameplay"].size(), 1u);
  EXPECT_EQ(regions["gameplay"][0]["source_start_ms"], 12000);
  ASSERT_EQ(regions["target"].size(), 2u);
  EXPECT_EQ(regions["target"][0]["source_start_ms"], 10000);
  EXPECT_EQ(regions["target"][0]["confidence"], 0.5);
  EXPECT_TRUE(regions["target"][1]["event_id"].is_null());
  EXPECT_EQ(regions["target"][1]["confidence"], 0.9);
}

}  // namespace
