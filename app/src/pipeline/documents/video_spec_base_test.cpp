// The base render specification's segments and speaker tracks.
#include "pipeline/documents/video_spec_base.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

TEST(VideoSpecSegments, TimesIdsTitlesAndClips) {
  const std::string fifty(50, 'x');
  json highlights = {
      {{"start_sec", 12.3456}, {"end_sec", 14.0}, {"title", fifty}},
      {{"id", "h2"}, {"start_sec", 20.0}, {"end_sec", 19.0}, {"title", ""}, {"reason", std::string(60, 'r')}},
      {{"highlight_id", "h2"}, {"start_sec", -3.0}, {"end_sec", "soon"}, {"description", "ignored here"}},
      {{"id", 7}, {"start_sec", 30.0}, {"end_sec", 31.0}, {"description", "\u00E9\u00E9 described"}},
  };
  json full = {{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}};
  json other = {{"clip_id", "other"},
                {"visual_regions", {{"gameplay", json::array({{{"bbox", full}, {"confidence", 0.9}}})}}}};
  json understanding = {{"clips", json::array({other, {{"clip_id", "h2"}}})}};
  json segments = pipeline::documents::build_video_spec_segments(highlights, understanding, "auto");
  ASSERT_EQ(segments.size(), 4u);
  EXPECT_EQ(segments[0]["id"], "seg-001");
  EXPECT_EQ(segments[0]["sourceStartMs"], 12346);
  EXPECT_EQ(segments[0]["sourceEndMs"], 14000);
  EXPECT_EQ(segments[0]["targetDurationMs"], 1654);
  EXPECT_EQ(segments[0]["title"], std::string(36, 'x'));
  EXPECT_EQ(segments[0]["subtitle"], "");
  EXPECT_EQ(segments[0]["reframe"]["layoutPreset"], "blurred") << "paired with the first clip by position";
  EXPECT_EQ(segments[0]["palette"]["accent"], "#FACC15");
  EXPECT_EQ(segments[0]["effects"], json::array());
  EXPECT_EQ(segments[0]["sourceMediaId"], "main");

  EXPECT_EQ(segments[1]["id"], "h2");
  EXPECT_EQ(segments[1]["targetDurationMs"], 0) << "an end before the start";
  EXPECT_EQ(segments[1]["title"], "") << "an empty title stays empty";
  EXPECT_EQ(segments[1]["subtitle"], std::string(48, 'r'));
  EXPECT_FALSE(segments[1].contains("reframe")) << "its clip has no regions";

  // The third refers to the second: its record gives the id, its own entry the times.
  EXPECT_EQ(segments[2]["id"], "h2");
  EXPECT_EQ(segments[2]["sourceStartMs"], 0);
  EXPECT_EQ(segments[2]["sourceEndMs"], 0);
  EXPECT_EQ(segments[2]["title"], "") << "the entry has no title: the record's empty one is taken";
  EXPECT_EQ(segments[2]["subtitle"], std::string(48, 'r'));

  EXPECT_EQ(segments[3]["id"], "seg-004");
  EXPECT_EQ(segments[3]["title"], "\u00E9\u00E9 described") << "characters, not bytes";
  EXPECT_FALSE(segments[3].contains("reframe")) << "no clip at position 3";
}

TEST(VideoSpecSegments, IntensityFromTheFirstScorePresent) {
  struct Case {
    json record;
    json entry;
    int64_t expected;
  };
  const Case cases[] = {
      {{{"score", 0.9}}, json::object(), 5},
      {{{"score", 0.75}}, json::object(), 4},
      {{{"score", 0.55}}, json::object(), 3},
      {{{"score", 0.549}}, json::object(), 2},
      {{{"score", "0.95"}}, json::object(), 3},
      {{{"highlight_score", 0.8}}, {{"score", 0.1}}, 4},
      {json::object(), {{"score", 0.95}}, 5},
      {json::object(), json::object(), 3},
      {{{"score", nullptr}, {"highlight_score", 0.99}}, json::object(), 3},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pipeline::documents::video_spec_intensity(c.record, c.entry), c.expected) << c.record;
}

json segments_over(std::vector<std::pair<double, double>> ranges) {
  json highlights = json::array();
  for (auto [s, e] : ranges) highlights.push_back({{"start_sec", s}, {"end_sec", e}});
  return pipeline::documents::build_video_spec_segments(highlights, json::object(), "auto");
}

TEST(VideoSpecSpeakerTracks, TracksAreMappedOntoTheOutputTimeline) {
  json segments = segments_over({{4.0, 6.0}, {8.0, 12.0}});
  json transcript = {
      {"speaker_tracks",
       {{{"speaker_id", "host"}, {"segments", {{{"start_sec", 5.0}, {"end_sec", 9.0}, {"text", "hi"}}}}},
        {{"speakerId", "outside"}, {"segments", {{{"start_sec", 20.0}, {"end_sec", 21.0}}}}},
        {{"label", "Guest"}, {"enabled", false}, {"segments", {{{"startSec", 10.0}, {"endSec", 11.0}}}}}}}};
  json tracks = pipeline::documents::build_video_spec_speaker_tracks(transcript, segments);
  ASSERT_EQ(tracks.size(), 2u) << "the track outside every segment is dropped";
  EXPECT_EQ(tracks[0]["id"], "speaker-track-1");
  EXPECT_EQ(tracks[0]["speakerId"], "host");
  EXPECT_EQ(tracks[0]["label"], "host");
  EXPECT_EQ(tracks[0]["segments"], (json{{{"endMs", 2000}, {"startMs", 1000}, {"text", "hi"}},
                                         {{"endMs", 3000}, {"startMs", 2000}, {"text", "hi"}}}));
  EXPECT_EQ(tracks[0]["durationMs"], 2000);
  EXPECT_EQ(tracks[0]["enabled"], true);
  EXPECT_EQ(tracks[0]["isLocal"], false);
  EXPECT_EQ(tracks[1]["id"], "speaker-track-2") << "the dropped track does not count";
  EXPECT_EQ(tracks[1]["speakerId"], "unknown");
  EXPECT_EQ(tracks[1]["label"], "Guest");
  EXPECT_EQ(tracks[1]["enabled"], false);
  EXPECT_EQ(tracks[1]["segments"][0], (json{{"endMs", 5000}, {"startMs", 4000}, {"text", ""}}));
}

TEST(VideoSpecSpeakerTracks, LocalTracksAloneWhenOneIsLocal) {
  json segments = segments_over({{0.0, 10.0}});
  json transcript = {
      {"speaker_tracks",
       {{{"id", "a"}, {"is_local", true}, {"enabled", false}, {"segments", {{{"start_sec", 1.0}, {"end_sec", 2.0}}}}},
        {{"id", "b"}, {"isLocal", false}, {"segments", {{{"start_sec", 1.0}, {"end_sec", 2.0}}}}},
        {{"id", "c"}, {"is_local", "yes"}, {"segments", {{{"start_sec", 1.0}, {"end_sec", 2.0}}}}}}}};
  json tracks = pipeline::documents::build_video_spec_speaker_tracks(transcript, segments);
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(tracks[0]["id"], "a");
  EXPECT_EQ(tracks[0]["isLocal"], true);
  EXPECT_EQ(tracks[0]["enabled"], true);

  EXPECT_EQ(pipeline::documents::build_video_spec_speaker_tracks(json{{"segments", json::array()}}, segments),
            json::array());
  EXPECT_EQ(pipeline::documents::build_video_spec_speaker_tracks(json{{"speaker_tracks", "x"}}, segments),
            json::array());
}

}  // namespace
