#include "video_spec.hpp"

#include <gtest/gtest.h>

namespace kestrova::render {
namespace {

TEST(VideoSpecReader, ReadsSegmentsLayoutCaptionsTitleAndWindows) {
  auto spec = parse_video_spec(R"({
    "format": "9:16", "fps": 30, "outputResolution": {"width": 720, "height": 1280},
    "segments": [
      {"id": "seg-001", "sourceMediaId": "main", "sourceStartMs": 1000, "sourceEndMs": 3000, "title": "Boss fight",
       "reframe": {"strategy": "cover", "frames": [
         {"id": "facecam", "zIndex": 2, "fit": "cover", "sourceRegion": {"x": 0.7, "y": 0.0, "width": 0.3, "height": 0.3},
          "outputRect": {"x": 0.61, "y": 0.05, "width": 0.34, "height": 0.145}},
         {"id": "gameplay", "zIndex": 1, "fit": "cover", "sourceRegion": {"x": "0.25", "y": 0, "width": "0.5", "height": 1},
          "outputRect": {"x": 0.0, "y": 0.0, "width": 1.0, "height": 1.0}}]}},
      {"sourceStartMs": 5000.9, "sourceEndMs": 6000}],
    "captions": [{"presetId": "popular-04-every-hand", "enabled": true, "items": [
      {"text": "  hello there ", "startMs": 100, "endMs": 900},
      {"text": "", "startMs": 1000, "endMs": 1200},
      {"text": "off", "startMs": 1000, "endMs": 1200, "enabled": false}]}],
    "elements": [{"type": "intro_title", "text": "Boss fight", "startMs": 0, "endMs": 2200,
                  "position": {"x": 0.5, "y": 0.22}, "style": {"fontSize": 76, "uppercase": true}}],
    "audioCensorWindows": [{"startMs": 1500, "endMs": 1800}, {"startMs": 500, "endMs": 700}, {"startMs": 650, "endMs": 900}]
  })");
  ASSERT_TRUE(spec) << spec.error().message();
  ASSERT_EQ(spec->segments.size(), 2u);
  EXPECT_EQ(spec->segments[1].start_ms, 5000);
  EXPECT_EQ(spec->duration_ms(), 3000);
  ASSERT_TRUE(spec->segments[0].has_layout);
  ASSERT_EQ(spec->segments[0].layout.frames.size(), 2u);
  EXPECT_EQ(spec->segments[0].layout.frames[0].id, "gameplay");  // drawn first: lower z
  EXPECT_DOUBLE_EQ(spec->segments[0].layout.frames[0].source.x, 0.25);
  EXPECT_FALSE(spec->segments[1].has_layout);
  ASSERT_EQ(spec->captions.size(), 1u);
  ASSERT_EQ(spec->captions[0].items.size(), 1u);
  EXPECT_EQ(spec->captions[0].items[0].text, "hello there");
  ASSERT_EQ(spec->titles.size(), 1u);
  EXPECT_DOUBLE_EQ(spec->titles[0].y, 0.22);
  ASSERT_EQ(spec->censor_windows.size(), 2u);  // sorted and merged
  EXPECT_EQ(spec->censor_windows[0].start_ms, 500);
  EXPECT_EQ(spec->censor_windows[0].end_ms, 900);
  EXPECT_EQ(spec->width, 720);
  EXPECT_EQ(spec->height, 1280);
}

TEST(VideoSpecReader, RefusesSegmentsThatCannotBeRendered) {
  struct Case {
    const char* name;
    const char* spec;
    const char* message;
  };
  const Case cases[] = {
      {"not json", "{", "not a JSON object"},
      {"no segments", R"({"segments": []})", "no segments"},
      {"zero length", R"({"segments": [{"sourceStartMs": 1000, "sourceEndMs": 1000}]})", "zero length"},
      {"end before start", R"({"segments": [{"sourceStartMs": 2000, "sourceEndMs": 1000}]})", "zero length"},
      {"out of order",
       R"({"segments": [{"sourceStartMs": 5000, "sourceEndMs": 6000}, {"sourceStartMs": 1000, "sourceEndMs": 2000}]})",
       "out of order"},
      {"overlapping",
       R"({"segments": [{"sourceStartMs": 1000, "sourceEndMs": 3000}, {"sourceStartMs": 2500, "sourceEndMs": 4000}]})",
       "overlaps"},
      {"no times", R"({"segments": [{"sourceStartMs": "1"}]})", "no source start and end"},
      {"other source", R"({"segments": [{"sourceMediaId": "b", "sourceStartMs": 0, "sourceEndMs": 10}]})",
       "unknown source"},
      {"bad size",
       R"({"segments": [{"sourceStartMs": 0, "sourceEndMs": 10}], "outputResolution": {"width": 0, "height": 10}})",
       "invalid output resolution"},
  };
  for (const Case& c : cases) {
    auto spec = parse_video_spec(c.spec);
    ASSERT_FALSE(spec) << c.name;
    EXPECT_NE(spec.error().message().find(c.message), std::string::npos) << c.name << ": " << spec.error().message();
  }
  // A spec nested 200,000 deep (400 kB) is refused as such, not read.
  const std::string deep = "{\"segments\": " + std::string(200'000, '[') + std::string(200'000, ']') + "}";
  auto spec = parse_video_spec(deep);
  ASSERT_FALSE(spec);
  EXPECT_EQ(spec.error().message(), "Video spec nests deeper than 127 levels");
}

// A segment whose facecam moves carries a layout plan: it is read as its stretches one after the
// other, each with the plan's layout (none for a null one: the whole picture) and the segment's
// own layout where the plan says nothing; a plan out of order or past the segment is refused.
TEST(VideoSpecReader, ASegmentWithALayoutPlanIsReadAsItsStretches) {
  const std::string facecam = R"({"strategy": "cover", "frames": [
      {"id": "gameplay", "zIndex": 1, "sourceRegion": {"x": 0, "y": 0, "width": 1, "height": 1},
       "outputRect": {"x": 0, "y": 0, "width": 1, "height": 1}},
      {"id": "facecam", "zIndex": 2, "sourceRegion": {"x": 0.7, "y": 0.0, "width": 0.3, "height": 0.3},
       "outputRect": {"x": 0.61, "y": 0.05, "width": 0.34, "height": 0.145}}]})";
  auto spec_with = [&](const std::string& plan) {
    return R"({"segments": [{"id": "clip-1", "title": "Move", "sourceStartMs": 10000, "sourceEndMs": 20000,
        "reframe": )" +
           facecam.substr(0, facecam.size() - 1) + R"(, "layoutPlan": )" + plan + R"(}},
        {"id": "clip-2", "sourceStartMs": 20000, "sourceEndMs": 21000}]})";
  };
  auto spec = parse_video_spec(spec_with(R"([{"startMs": 2000, "endMs": 6000, "reframe": )" + facecam +
                                         R"(}, {"startMs": 6000, "endMs": 9000, "reframe": null}])"));
  ASSERT_TRUE(spec) << spec.error();
  struct Stretch {
    int64_t start, end;
    size_t frames;  // 0: no layout of its own
  };
  const std::vector<Stretch> expected = {
      {10000, 12000, 2}, {12000, 16000, 2}, {16000, 19000, 0}, {19000, 20000, 2}, {20000, 21000, 0}};
  ASSERT_EQ(spec->segments.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(spec->segments[i].start_ms, expected[i].start);
    EXPECT_EQ(spec->segments[i].end_ms, expected[i].end);
    EXPECT_EQ(spec->segments[i].has_layout, expected[i].frames > 0);
    EXPECT_EQ(spec->segments[i].layout.frames.size(), expected[i].frames);
    EXPECT_EQ(spec->segments[i].id, i < 4 ? "clip-1" : "clip-2");
  }
  EXPECT_EQ(spec->duration_ms(), 11000) << "the stretches hold the segment's time, no more";

  struct Bad {
    const char* plan;
    const char* message;
  } bad[] = {
      {R"([{"startMs": 5000, "endMs": 6000}, {"startMs": 4000, "endMs": 5000}])", "out of order"},
      {R"([{"startMs": 5000, "endMs": 11000}])", "reaches outside the segment"},
      {R"([{"startMs": 5000, "endMs": 5000}])", "without a start before its end"},
      {R"([7])", "without a start before its end"},
  };
  for (const Bad& b : bad) {
    auto refused = parse_video_spec(spec_with(b.plan));
    ASSERT_FALSE(refused) << b.plan;
    EXPECT_NE(refused.error().message().find(b.message), std::string::npos) << refused.error().message();
    EXPECT_TRUE(refused.error().message().starts_with("Segment 1 (clip-1)")) << refused.error().message();
  }
}

TEST(VideoSpecReader, NamesTheFaultySegmentByNumberAndId) {
  struct Case {
    const char* spec;
    const char* message;
  };
  const Case cases[] = {
      {R"({"segments": [{"sourceStartMs": 0, "sourceEndMs": 10}, 7]})", "Segment 2 is not an object"},
      {R"({"segments": [{"id": "seg-009", "sourceMediaId": "b", "sourceStartMs": 0, "sourceEndMs": 10}]})",
       "Segment 1 names an unknown source: b"},
      {R"({"segments": [{"id": "seg-009", "sourceStartMs": 10, "sourceEndMs": 10}]})",
       "Segment 1 (seg-009) has zero length"},
      {R"({"segments": [{"sourceStartMs": 1000, "sourceEndMs": 3000}, {"id": "b", "sourceStartMs": 2500,
         "sourceEndMs": 4000}]})",
       "Segment 2 (b) overlaps the segment ahead of it (starts at 2.500 s, before 3.000 s)"},
  };
  for (const Case& c : cases) {
    auto spec = parse_video_spec(c.spec);
    ASSERT_FALSE(spec) << c.spec;
    EXPECT_EQ(spec.error().message(), c.message);
  }
}

TEST(VideoSpecReader, ReadsCaptionPositionsTitlesAndTheSourceLengthWithTheirDefaults) {
  auto spec = parse_video_spec(R"({
    "fps": 500,
    "segments": [{"sourceStartMs": 0, "sourceEndMs": 10}],
    "sourceMedia": [{"id": "other", "durationMs": 5}, {"id": "main", "durationMs": 61000.2}],
    "captions": [
      {"overrides": {"positionX": 25, "positionY": 0.8}, "items": [{"text": "a", "startMs": 0, "endMs": 5}]},
      {"items": [{"text": "b", "startMs": 0, "endMs": 5}]},
      {"enabled": false, "items": [{"text": "c", "startMs": 0, "endMs": 5}]},
      {"items": [{"text": "d", "startMs": 5, "endMs": 5}]}],
    "elements": [
      {"type": "intro_title", "text": " Go ", "startMs": 300},
      {"type": "intro_title", "text": "late", "startMs": 500, "endMs": 400},
      {"type": "sticker", "text": "no"},
      {"type": "intro_title", "text": "styled", "style": {"fontSize": 2, "uppercase": false, "color": "#00FF00",
       "strokeWidth": 99}}]
  })");
  ASSERT_TRUE(spec) << spec.error().message();
  EXPECT_EQ(spec->fps, 30);  // out of range: the default stays
  EXPECT_EQ(spec->source_duration_ms, 61001);
  ASSERT_EQ(spec->captions.size(), 2u);  // the disabled track and the one without a caption are left out
  EXPECT_TRUE(spec->captions[0].has_position_x);
  EXPECT_DOUBLE_EQ(spec->captions[0].position_x, 0.25);  // a percentage
  EXPECT_DOUBLE_EQ(spec->captions[0].position_y, 0.8);
  EXPECT_FALSE(spec->captions[1].has_position_x);
  EXPECT_DOUBLE_EQ(spec->captions[1].position_x, 0.5);
  ASSERT_EQ(spec->titles.size(), 2u);
  EXPECT_EQ(spec->titles[0].text, "Go");
  EXPECT_EQ(spec->titles[0].end_ms, 2500);  // 2.2 s unless it ends itself
  EXPECT_TRUE(spec->titles[0].uppercase);
  EXPECT_EQ(spec->titles[1].font_size, 8);
  EXPECT_FALSE(spec->titles[1].uppercase);
  EXPECT_EQ(spec->titles[1].color, "#00FF00");
  EXPECT_EQ(spec->titles[1].stroke_color, "#090B10");
  EXPECT_EQ(spec->titles[1].stroke_width, 40);
  EXPECT_TRUE(spec->censor_windows.empty());
}

TEST(VideoSpecReader, ChecksSegmentsAgainstTheSourceLength) {
  auto spec = parse_video_spec(R"({"segments": [{"id": "seg-002", "sourceStartMs": 1000, "sourceEndMs": 9000}]})");
  ASSERT_TRUE(spec);
  EXPECT_TRUE(check_against_source(*spec, 9000));
  EXPECT_TRUE(check_against_source(*spec, 8980));  // container rounding
  auto past = check_against_source(*spec, 8000);
  ASSERT_FALSE(past);
  EXPECT_NE(past.error().message().find("past the end of the source"), std::string::npos) << past.error().message();
  EXPECT_NE(past.error().message().find("seg-002"), std::string::npos);
}

TEST(VideoSpecReader, OutputSizeFollowsSpecOrFormat) {
  struct Case {
    const char* spec;
    int source_w, source_h, width, height;
  };
  const Case cases[] = {
      {R"({"segments": [{"sourceStartMs": 0, "sourceEndMs": 10}]})", 1920, 1080, 1080, 1920},
      {R"({"format": "16:9", "segments": [{"sourceStartMs": 0, "sourceEndMs": 10}]})", 1280, 720, 1280, 720},
      {R"({"format": "1:1", "segments": [{"sourceStartMs": 0, "sourceEndMs": 10}]})", 3840, 2160, 1080, 1080},
      {R"({"format": "original", "segments": [{"sourceStartMs": 0, "sourceEndMs": 10}]})", 641, 361, 640, 360},
      {R"({"outputResolution": {"width": 541, "height": 960}, "segments": [{"sourceStartMs": 0, "sourceEndMs": 10}]})",
       1920, 1080, 540, 960},
  };
  for (const Case& c : cases) {
    auto spec = parse_video_spec(c.spec);
    ASSERT_TRUE(spec) << c.spec;
    Size size = output_size(*spec, c.source_w, c.source_h);
    EXPECT_EQ(size.width, c.width) << c.spec;
    EXPECT_EQ(size.height, c.height) << c.spec;
  }
}

}  // namespace
}  // namespace kestrova::render
