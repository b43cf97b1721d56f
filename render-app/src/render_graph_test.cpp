#include "render_graph.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace kestrova::render {
namespace {

VideoSpec spec_of(const char* text) {
  auto spec = parse_video_spec(text);
  EXPECT_TRUE(spec) << spec.error().message();
  return spec ? *spec : VideoSpec{};
}

TEST(RenderGraph, CutsEachSegmentAndJoinsThemInOrder) {
  VideoSpec spec = spec_of(
      R"({"segments": [{"sourceStartMs": 1000, "sourceEndMs": 2000}, {"sourceStartMs": 4000, "sourceEndMs": 4500}],
          "audioCensorWindows": [{"startMs": 200, "endMs": 400}]})");
  SourceInfo source{1920, 1080, 1.4, 10000, true};
  GraphPlan plan;
  plan.output = {1080, 1920};
  std::string graph = build_filter_graph(spec, source, plan);
  // The container's start time moves the cut.
  EXPECT_NE(graph.find("[s0v]trim=start=2.400000:end=3.400000"), std::string::npos) << graph;
  EXPECT_NE(graph.find("[s1a]atrim=start=5.400000:end=5.900000"), std::string::npos) << graph;
  EXPECT_NE(graph.find("concat=n=2:v=1:a=1[vc][ac]"), std::string::npos) << graph;
  EXPECT_NE(graph.find("between(t\\,0.200000\\,0.400000)"), std::string::npos) << graph;
  EXPECT_NE(graph.find("sin(2*PI*960*t)"), std::string::npos);
}

TEST(RenderGraph, OverrideAudioCountsFromItsOrigin) {
  VideoSpec spec = spec_of(R"({"segments": [{"sourceStartMs": 10000, "sourceEndMs": 12000}]})");
  SourceInfo source{1920, 1080, 0.0, 60000, true};
  GraphPlan plan;
  plan.output = {1080, 1920};
  plan.audio = GraphPlan::Audio::override_file;
  plan.audio_origin_ms = 4000;
  std::string graph = build_filter_graph(spec, source, plan);
  EXPECT_NE(graph.find("[s0a]atrim=start=6.000000:end=8.000000"), std::string::npos) << graph;
}

TEST(RenderGraph, FacecamStackDrawsEachFrameIntoItsRectangle) {
  VideoSpec spec = spec_of(R"({"segments": [{"sourceStartMs": 0, "sourceEndMs": 1000, "reframe": {"strategy": "cover",
      "frames": [
        {"id": "facecam", "zIndex": 2, "fit": "cover", "sourceRegion": {"x": 0.75, "y": 0.0, "width": 0.25, "height": 0.25},
         "outputRect": {"x": 0.0, "y": 0.0, "width": 1.0, "height": 0.32}},
        {"id": "gameplay", "zIndex": 1, "fit": "cover", "sourceRegion": {"x": 0.0, "y": 0.0, "width": 1.0, "height": 1.0},
         "outputRect": {"x": 0.0, "y": 0.32, "width": 1.0, "height": 0.68}}]}}]})");
  SourceInfo source{1920, 1080, 0.0, 10000, true};
  std::string chain = layout_chain(spec.segments[0], source, {1080, 1920}, "in", "out", "g");
  // A black canvas, the gameplay below, the facecam on top.
  EXPECT_NE(chain.find("split=3[gbg][gf0][gf1]"), std::string::npos) << chain;
  EXPECT_NE(chain.find("drawbox=t=fill:c=black"), std::string::npos) << chain;
  // Gameplay: 1080x1306 at y 614, cut from the middle of the 1920x1080 source at that aspect.
  EXPECT_NE(chain.find("scale=1080:1306[gp0]"), std::string::npos) << chain;
  EXPECT_NE(chain.find("overlay=x=0:y=614"), std::string::npos) << chain;
  // Facecam: the 480x270 corner at 1080:614 aspect.
  EXPECT_NE(chain.find("crop=474:270:1442:0,scale=1080:614[gp1]"), std::string::npos) << chain;
  EXPECT_NE(chain.find("overlay=x=0:y=0:format=yuv420[out]"), std::string::npos) << chain;
}

TEST(RenderGraph, BorderedFacecamIsWidenedAroundItsRectangle) {
  VideoSpec spec = spec_of(R"({"segments": [{"sourceStartMs": 0, "sourceEndMs": 1000, "reframe": {"strategy": "cover",
      "frames": [
        {"id": "gameplay", "zIndex": 1, "fit": "cover", "sourceRegion": {"x": 0, "y": 0, "width": 1, "height": 1},
         "outputRect": {"x": 0.0, "y": 0.0, "width": 1.0, "height": 1.0}},
        {"id": "facecam", "zIndex": 2, "fit": "cover", "borderWidth": 3, "mask": "rounded",
         "sourceRegion": {"x": 0.75, "y": 0.0, "width": 0.25, "height": 0.25},
         "outputRect": {"x": 0.61, "y": 0.05, "width": 0.34, "height": 0.145}}]}}]})");
  SourceInfo source{1920, 1080, 0.0, 10000, true};
  std::string chain = layout_chain(spec.segments[0], source, {1080, 1920}, "in", "out", "g");
  // The full-frame gameplay is the canvas itself; the facecam (366x278 at 658,96) gets 3 px of white.
  EXPECT_NE(chain.find("split=2[gf0][gf1]"), std::string::npos) << chain;
  EXPECT_NE(chain.find("scale=366:278,pad=372:284:3:3:color=white[gp1]"), std::string::npos) << chain;
  EXPECT_NE(chain.find("overlay=x=655:y=93"), std::string::npos) << chain;
}

TEST(RenderGraph, BlurFillAndWholePicture) {
  VideoSpec spec = spec_of(R"({"segments": [
      {"sourceStartMs": 0, "sourceEndMs": 1000, "reframe": {"strategy": "blur-fill", "backgroundBrightness": 0.42,
       "frames": [{"id": "gameplay", "zIndex": 1, "fit": "contain", "sourceRegion": {"x": 0, "y": 0, "width": 1, "height": 1},
                   "outputRect": {"x": 0.04, "y": 0.35, "width": 0.92, "height": 0.3}}]}},
      {"sourceStartMs": 2000, "sourceEndMs": 3000}]})");
  SourceInfo source{1920, 1080, 0.0, 10000, true};
  std::string blurred = layout_chain(spec.segments[0], source, {1080, 1920}, "in", "out", "g");
  EXPECT_NE(blurred.find("boxblur"), std::string::npos) << blurred;
  EXPECT_NE(blurred.find("val*0.420000"), std::string::npos) << blurred;
  // Contain: the 16:9 source fits the 994 wide rectangle: 994x558 (even), centred in its 576 high rectangle.
  EXPECT_NE(blurred.find("scale=994:558"), std::string::npos) << blurred;
  // Without a layout the whole 16:9 picture, fitted to the width (1080x608, in the middle),
  // lies over its blurred copy; nothing of it is cut away.
  std::string whole = layout_chain(spec.segments[1], source, {1080, 1920}, "in", "out", "g");
  EXPECT_NE(whole.find("[in]split=2[gbg][gf0]"), std::string::npos) << whole;
  EXPECT_NE(whole.find("boxblur"), std::string::npos) << whole;
  EXPECT_NE(whole.find("[gf0]crop=1920:1080:0:0,scale=1080:608[gp0]"), std::string::npos) << whole;
  EXPECT_NE(whole.find("overlay=x=0:y=656:format=yuv420[out]"), std::string::npos) << whole;
  // A source of the output's shape is only scaled.
  std::string plain = layout_chain(spec.segments[1], source, {1920, 1080}, "in", "out", "g");
  EXPECT_EQ(plain, "[in]scale=1920:1080:force_original_aspect_ratio=increase,crop=1920:1080[out];");
}

TEST(SubtitleDocument, PlacesCaptionsByPresetAndOverride) {
  VideoSpec spec = spec_of(R"({"segments": [{"sourceStartMs": 0, "sourceEndMs": 5000}],
      "captions": [{"presetId": "popular-04-every-hand", "items": [{"text": "GG {\\b1}", "startMs": 1234, "endMs": 2000}]}],
      "elements": [{"type": "intro_title", "text": "boss fight", "startMs": 0, "endMs": 2200, "position": {"x": 0.5, "y": 0.18}}]})");
  std::string document = build_subtitle_document(spec, {1080, 1920});
  EXPECT_NE(document.find("PlayResX: 1080\nPlayResY: 1920"), std::string::npos);
  // every-hand sits at 75 % of the height; the text carries no override block of its own.
  EXPECT_NE(document.find("Dialogue: 0,0:00:01.23,0:00:02.00,Caption0,,0,0,0,,{\\an5\\pos(540,1440)}GG (/b1)"),
            std::string::npos)
      << document;
  EXPECT_NE(document.find("{\\an5\\pos(540,345)}BOSS FIGHT"), std::string::npos) << document;

  CaptionTrack track;
  track.preset_id = "popular-01-hook-bubble";
  track.has_position_y = true;
  track.position_y = 0.4;
  EXPECT_DOUBLE_EQ(caption_placement(track).y, 0.4);
  EXPECT_TRUE(
      build_subtitle_document(spec_of(R"({"segments": [{"sourceStartMs": 0, "sourceEndMs": 5}]})"), {2, 2}).empty());
}

// The caption events' override blocks, in order.
std::vector<std::string> caption_overrides(const std::string& document) {
  std::vector<std::string> found;
  for (size_t at = document.find(",Caption0,,0,0,0,,{"); at != std::string::npos;
       at = document.find(",Caption0,,0,0,0,,{", at + 1)) {
    size_t open = document.find('{', at), close = document.find('}', open);
    found.push_back(document.substr(open, close - open + 1));
  }
  return found;
}

TEST(SubtitleDocument, UnderAWholePictureCaptionsHangBelowItAndGrowDownwards) {
  // A 16:9 picture fitted into 1080x1920 fills rows 656..1264.
  const std::string four_lines = "this is the kind of long caption a streamer says when the whole lobby goes quiet";
  const SourceInfo wide{1920, 1080, 0.0, 60000, true};
  struct Case {
    const char* name;
    std::string layout;  // the segment's reframe, empty: none
    SourceInfo source;
    const char* expected;  // the first override block
  } cases[] = {
      // Hook-bubble's first line stays at its place (70 % of 1920), the lines run down from it.
      {"whole picture", "", wide, "{\\an8\\pos(540,1310)}"},
      // The Parts' blurred layout fits the picture into rows 681..1239: the same place.
      {"blurred layout",
       R"(, "reframe": {"strategy": "blur-fill", "frames": [{"id": "gameplay", "zIndex": 1, "fit": "contain",
          "sourceRegion": {"x": 0, "y": 0, "width": 1, "height": 1},
          "outputRect": {"x": 0.04, "y": 0.35, "width": 0.92, "height": 0.3}}]})",
       wide, "{\\an8\\pos(540,1310)}"},
      // A picture that fills the frame: the preset's place, the lines centred on it.
      {"picture of the frame's shape", "", SourceInfo{1080, 1920, 0.0, 60000, true}, "{\\an5\\pos(540,1344)}"},
      // A 4:3 picture reaches row 1364: the lines move down below it (and the box's margin).
      {"4:3 picture", "", SourceInfo{1440, 1080, 0.0, 60000, true}, "{\\an8\\pos(540,1407)}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VideoSpec spec = spec_of((R"({"segments": [{"sourceStartMs": 0, "sourceEndMs": 5000)" + c.layout +
                              R"(}], "captions": [{"presetId": "popular-01-hook-bubble", "items": [{"text": ")" +
                              four_lines + R"(", "startMs": 0, "endMs": 2000}]}]})")
                                 .c_str());
    const std::string document = build_subtitle_document(spec, c.source, {1080, 1920});
    auto overrides = caption_overrides(document);
    ASSERT_EQ(overrides.size(), 1u) << document;
    EXPECT_EQ(overrides[0], c.expected) << document;
    // Four lines, broken by the document itself.
    size_t text = document.find(overrides[0]) + overrides[0].size();
    std::string line = document.substr(text, document.find('\n', text) - text);
    size_t breaks = 0;
    for (size_t at = line.find("\\N"); at != std::string::npos; at = line.find("\\N", at + 1)) ++breaks;
    EXPECT_EQ(breaks, 3u) << line;
  }
  // The band itself: from just under the picture to above the frame's bottom margin.
  VideoSpec plain = spec_of(R"({"segments": [{"sourceStartMs": 0, "sourceEndMs": 5000}]})");
  auto band = caption_band_below_picture(plain.segments[0], wide, {1080, 1920});
  ASSERT_TRUE(band);
  EXPECT_EQ(band->top, 1264 + 29);
  EXPECT_EQ(band->bottom, 1920 - 115);
  EXPECT_FALSE(caption_band_below_picture(plain.segments[0], wide, {1920, 1080}));
}

TEST(SubtitleDocument, AWordTooLongForAnyLineIsBrokenAndStaysBelowThePicture) {
  VideoSpec spec = spec_of((R"({"segments": [{"sourceStartMs": 0, "sourceEndMs": 5000}],
      "captions": [{"presetId": "popular-04-every-hand", "items": [{"text": ")" + std::string(300, 'W') +
                            R"(", "startMs": 0, "endMs": 3000}]}]})")
                               .c_str());
  const std::string document = build_subtitle_document(spec, SourceInfo{1920, 1080, 0.0, 60000, true}, {1080, 1920});
  auto overrides = caption_overrides(document);
  ASSERT_GE(overrides.size(), 2u) << "shown as pages one after another";
  for (const std::string& block : overrides) {
    int x = 0, y = 0;
    ASSERT_EQ(std::sscanf(block.c_str(), "{\\an8\\pos(%d,%d)", &x, &y), 2) << block;
    EXPECT_GE(y, 1293) << block;
    EXPECT_NE(block.find("\\fs46"), std::string::npos) << "the smallest type: " << block;
  }
  // Every W is still there.
  size_t ws = 0;
  for (size_t at = document.find("[Events]"); at < document.size(); ++at) ws += document[at] == 'W';
  EXPECT_EQ(ws, 300u);
}

TEST(RenderGraph, EscapesPathsForTheGraphParser) {
  EXPECT_EQ(escape_filter_value("/tmp/a b/x.ass"), "'/tmp/a b/x.ass'");
  EXPECT_EQ(escape_filter_value("/t:m'p"), "'/t\\:m\\'\\''p'");
}

}  // namespace
}  // namespace kestrova::render
