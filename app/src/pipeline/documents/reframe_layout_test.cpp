// Reframe layouts: region choice, layout resolution, focus, and the frame table of each layout.
#include "pipeline/documents/reframe_layout.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// The confidence is a json value and not a double, so that a case can give it as text as well as a
// number. Each inner pair starts with a string, so the braces make an object, not an array.
json region(json bbox, json confidence) { return {{"bbox", std::move(bbox)}, {"confidence", std::move(confidence)}}; }
// The parameters are doubles, so 0 and 1 are stored as floating-point values. The order of the
// keys has no effect on a comparison with ==.
json box(double x, double y, double w, double h) { return {{"height", h}, {"width", w}, {"x", x}, {"y", y}}; }

// Three different rectangles: comparing a frame's sourceRegion, or the primary or secondary
// region, with one of them tells which region of the clip it was taken from.
const json kGameplay = box(0.1, 0.2, 0.6, 0.5);
const json kFacecam = box(0.7, 0.7, 0.25, 0.25);
const json kMap = box(0.8, 0.0, 0.2, 0.2);

// The confidences 0.9, 0.8 and 0.75 all pass the 0.7 threshold, so the flags alone decide which
// regions the clip has. A region that is off has no key at all; with three false flags
// visual_regions is an empty object.
json clip_with(bool gameplay, bool facecam, bool map) {
  json regions = json::object();
  if (gameplay) regions["gameplay"] = json::array({region(kGameplay, 0.9)});
  if (facecam) regions["facecam"] = json::array({region(kFacecam, 0.8)});
  if (map) regions["map"] = json::array({region(kMap, 0.75)});
  return {{"clip_id", "c1"}, {"visual_regions", regions}};
}

TEST(ReframeRegions, OnlyTrustedRegionsQualifyAndTheLastOfEqualsWins) {
  struct Case {
    const char* name;
    json regions;
    int expected;  // index of the chosen record, -1 for none
  };
  // The threshold is inclusive: 0.69 fails and 0.7 passes. The two rows with two records separate
  // the rules of choice: 0.95 before 0.8 keeps index 0, so a later record does not win by its
  // position alone, while 0.9 twice gives index 1. The array bbox is turned down in spite of its
  // confidence of 0.95.
  const Case cases[] = {
      {"numeric text qualifies", json::array({region(kGameplay, "0.8")}), 0},
      {"words do not", json::array({region(kGameplay, "high")}), -1},
      {"text with spaces does not", json::array({region(kGameplay, " 0.8")}), -1},
      {"missing confidence", json::array({json{{"bbox", kGameplay}}}), -1},
      {"below the threshold", json::array({region(kGameplay, 0.69)}), -1},
      {"exactly the threshold", json::array({region(kGameplay, 0.7)}), 0},
      {"bbox not an object", json::array({region(json::array({0, 0, 1, 1}), 0.95)}), -1},
      {"highest wins", json::array({region(kGameplay, 0.95), region(kFacecam, 0.8)}), 0},
      {"later of equals wins", json::array({region(kGameplay, 0.9), region(kFacecam, 0.9)}), 1},
      {"not an array", json::object(), -1},
  };
  for (const Case& c : cases) {
    // The clip holds its own copy of the case's regions, and the result points into that copy, so
    // the clip has to outlive the checks below.
    json clip = {{"visual_regions", {{"gameplay", c.regions}}}};
    const json* chosen = pipeline::documents::best_visual_region(clip, "gameplay");
    if (c.expected < 0) {
      EXPECT_EQ(chosen, nullptr) << c.name;
    } else {
      ASSERT_NE(chosen, nullptr) << c.name;
      // Addresses are compared, not values: a pointer to an equal record elsewhere, such as the
      // one in `c.regions`, would fail.
      EXPECT_EQ(chosen, &clip["visual_regions"]["gameplay"][c.expected]) << c.name;
    }
  }
  EXPECT_EQ(pipeline::documents::best_visual_region(json{{"clip_id", "x"}}, "gameplay"), nullptr);
}

TEST(ReframeLayouts, PreferenceResolvesAgainstTheRegionsThereAre) {
  struct Case {
    const char* preference;
    bool gameplay, facecam, map;
    const char* layout;  // nullptr: no reframe object
    size_t frames;
  };
  // A map alone gives no reframe object. "auto" goes by what is there: gameplay alone gives
  // blurred, a facecam small-facecam, all three regions mosaic. A named layout that lacks a region
  // it needs falls back the same way: mosaic without a map becomes small-facecam, half without a
  // facecam becomes blurred. "Half" with a capital is an unknown name and so resolves like "auto".
  const Case cases[] = {
      {"auto", false, false, false, nullptr, 0},
      {"auto", false, false, true, nullptr, 0},
      {"auto", true, false, false, "blurred", 1},
      {"auto", false, true, false, "small-facecam", 2},
      {"auto", true, true, true, "mosaic", 3},
      {"mosaic", true, true, false, "small-facecam", 2},
      {"Half", true, true, false, "small-facecam", 2},
      {"half", true, false, false, "blurred", 1},
      {"half", true, true, false, "half", 2},
      {"split", true, true, false, "split", 2},
      {"game-ui", true, true, false, "game-ui", 2},
      {"basecam", true, true, false, "basecam", 2},
      {"duo-split", true, true, false, "duo-split", 3},
      {"dual-facecam", true, true, false, "dual-facecam", 3},
      {"circle-facecam", true, true, false, "circle-facecam", 2},
      {"fullscreen", true, true, false, "fullscreen", 1},
      {"blurred", true, true, false, "blurred", 1},
  };
  for (const Case& c : cases) {
    auto reframe = pipeline::documents::build_video_spec_reframe_with_layout(clip_with(c.gameplay, c.facecam, c.map),
                                                                             c.preference);
    std::string label = std::string(c.preference) + (c.facecam ? " +facecam" : "") + (c.map ? " +map" : "");
    // The loop has to move on here, since the checks below read through the optional.
    if (c.layout == nullptr) {
      EXPECT_FALSE(reframe.has_value()) << label;
      continue;
    }
    ASSERT_TRUE(reframe.has_value()) << label;
    EXPECT_EQ((*reframe)["layoutPreset"], c.layout) << label;
    EXPECT_EQ((*reframe)["frames"].size(), c.frames) << label;
    // The std::string makes == compare characters; two char pointers would be compared by address.
    EXPECT_EQ((*reframe)["strategy"], std::string(c.layout) == "blurred" ? "blur-fill" : "cover") << label;
    // The facecam is reported whenever the clip has one, even under fullscreen and blurred, whose
    // frame list has a single entry.
    EXPECT_EQ(reframe->contains("secondaryRegion"), c.facecam) << label;
  }
}

TEST(ReframeLayouts, FacecamStacksAndTheirFrames) {
  // The stacked layouts, row by row: id, output rectangle, z-index, mask, radius, border, fit.
  struct Row {
    const char* id;
    double x, y, w, h;
    int z;
    const char* mask;
    int radius, border;
    const char* fit;
  };
  struct Case {
    const char* layout;
    std::vector<Row> rows;
  };
  // The stacked layouts fill the height without a gap: 0.32 + 0.68 for split and basecam, 0.29 +
  // 0.71 for duo-split. The overlays sit on a full-size gameplay frame, so there the z-index of 2
  // over 1 decides what is visible. The dual circles mirror each other with a margin of 0.06 (0.69
  // + 0.25 = 0.94), and in a 9:16 output they are nearly square: 0.25 x 9 = 2.25 against 0.141 x
  // 16 = 2.256.
  const Case cases[] = {
      {"split",
       {{"facecam", 0.0, 0.0, 1.0, 0.32, 2, "rect", 0, 0, "cover"},
        {"gameplay", 0.0, 0.32, 1.0, 0.68, 1, "rect", 0, 0, "cover"}}},
      {"basecam",
       {{"gameplay", 0.0, 0.0, 1.0, 0.68, 1, "rect", 0, 0, "cover"},
        {"facecam", 0.0, 0.68, 1.0, 0.32, 2, "rect", 0, 0, "cover"}}},
      {"duo-split",
       {{"facecam-left", 0.0, 0.0, 0.5, 0.29, 2, "rect", 0, 2, "cover"},
        {"facecam-right", 0.5, 0.0, 0.5, 0.29, 2, "rect", 0, 2, "cover"},
        {"gameplay", 0.0, 0.29, 1.0, 0.71, 1, "rect", 0, 0, "cover"}}},
      {"small-facecam",
       {{"gameplay", 0.0, 0.0, 1.0, 1.0, 1, "rect", 0, 0, "cover"},
        {"facecam", 0.61, 0.05, 0.34, 0.145, 2, "rounded", 12, 3, "cover"}}},
      {"dual-facecam",
       {{"gameplay", 0.0, 0.0, 1.0, 1.0, 1, "rect", 0, 0, "cover"},
        {"facecam-left", 0.06, 0.05, 0.25, 0.141, 2, "circle", 999, 3, "cover"},
        {"facecam-right", 0.69, 0.05, 0.25, 0.141, 2, "circle", 999, 3, "cover"}}},
      {"half",
       {{"facecam", 0.0, 0.0, 1.0, 0.5, 2, "rect", 0, 0, "cover"},
        {"gameplay", 0.0, 0.5, 1.0, 0.5, 1, "rect", 0, 0, "cover"}}},
  };
  for (const Case& c : cases) {
    auto reframe = pipeline::documents::build_video_spec_reframe_with_layout(clip_with(true, true, false), c.layout);
    ASSERT_TRUE(reframe.has_value()) << c.layout;
    const json& frames = (*reframe)["frames"];
    // Rows and frames are paired by position, so the order of the frames is checked too. The
    // ASSERT ends the test before an index could run past the shorter list.
    ASSERT_EQ(frames.size(), c.rows.size()) << c.layout;
    for (size_t i = 0; i < c.rows.size(); ++i) {
      const Row& row = c.rows[i];
      const json& frame = frames[i];
      EXPECT_EQ(frame["id"], row.id) << c.layout;
      EXPECT_EQ(frame["role"], row.id) << c.layout;
      // The rectangles are compared exactly, without a tolerance, so a side computed with a
      // rounding error would fail against the literal.
      EXPECT_EQ(frame["outputRect"], box(row.x, row.y, row.w, row.h)) << c.layout << " " << row.id;
      EXPECT_EQ(frame["zIndex"], row.z) << c.layout;
      EXPECT_EQ(frame["mask"], row.mask) << c.layout;
      EXPECT_EQ(frame["borderRadius"], row.radius) << c.layout;
      EXPECT_EQ(frame["borderWidth"], row.border) << c.layout;
      EXPECT_EQ(frame["fit"], row.fit) << c.layout;
      // The left and right facecam frames show the same source region: the prefix test expects
      // kFacecam for every id that begins with "facecam" and kGameplay for the rest.
      EXPECT_EQ(frame["sourceRegion"], std::string(row.id).starts_with("facecam") ? kFacecam : kGameplay)
          << c.layout << " " << row.id;
      // The checks above read nine different keys, so a size of nine rules out an extra one.
      EXPECT_EQ(frame.size(), 9u);
    }
  }
}

TEST(ReframeLayouts, MosaicPutsTheMapTopRight) {
  auto reframe = pipeline::documents::build_video_spec_reframe_with_layout(clip_with(true, true, true), "auto");
  ASSERT_TRUE(reframe.has_value());
  // Frames are found by index here, so their order matters: the map is second and the full-width
  // frame third. That one starts at 0.31, where the map ends, and 0.31 + 0.69 fills the height.
  const json& map = (*reframe)["frames"][1];
  EXPECT_EQ(map["id"], "map");
  EXPECT_EQ(map["sourceRegion"], kMap);
  EXPECT_EQ(map["outputRect"], box(0.5, 0.0, 0.5, 0.31));
  EXPECT_EQ((*reframe)["frames"][2]["outputRect"], box(0.0, 0.31, 1.0, 0.69));
}

TEST(ReframeLayouts, FacecamOnlyClipFramesTheWholePictureAndFocusesItsCentre) {
  auto reframe = pipeline::documents::build_video_spec_reframe_with_layout(clip_with(false, true, false), "auto");
  ASSERT_TRUE(reframe.has_value());
  const json full = box(0.0, 0.0, 1.0, 1.0);
  // Without a gameplay region the whole picture takes its place as the primary region, and the
  // focus is the centre of that, 0 + 1 / 2 = 0.5, not the centre of the facecam.
  EXPECT_EQ((*reframe)["primaryRegion"], full);
  EXPECT_EQ((*reframe)["secondaryRegion"], kFacecam);
  EXPECT_EQ((*reframe)["focusX"], 0.5);
  EXPECT_EQ((*reframe)["focusY"], 0.5);
  // Whole numbers stay floating-point where the object says so.
  const std::string text = reframe->dump();
  // The dumped text is searched because json's == treats 1 and 1.0 as equal and could not tell the
  // two apart.
  EXPECT_NE(text.find("\"zoom\":1.0"), std::string::npos) << text;
  // The comma after 30 shows that the number is written as an integer; 30.0 would not match.
  EXPECT_NE(text.find("\"backgroundBlurPx\":30,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"height\":1.0"), std::string::npos) << text;
}

TEST(ReframeLayouts, FocusIsClampedAndReadsNumericText) {
  struct Case {
    json gameplay;
    double focus_x, focus_y;
  };
  // The focus is the centre of the region, position plus half the size, kept within 0 to 1. First
  // row: 0.9 + 0.4 / 2 = 1.1 is cut to 1.0, and 0 + 0.2 / 2 = 0.1. Second row: "0.25" and "0.5"
  // are read as numbers and give 0.5. Unreadable or missing members give the middle, 0.5.
  const Case cases[] = {
      {{{"x", 0.9}, {"y", 0.0}, {"width", 0.4}, {"height", 0.2}}, 1.0, 0.1},
      {{{"x", "0.25"}, {"y", 0.5}, {"width", "0.5"}, {"height", 0.5}}, 0.5, 0.75},
      {{{"x", "left"}, {"y", nullptr}}, 0.5, 0.5},
      {json::object(), 0.5, 0.5},
  };
  for (const Case& c : cases) {
    json clip = {{"visual_regions", {{"gameplay", json::array({region(c.gameplay, 0.9)})}}}};
    auto reframe = pipeline::documents::build_video_spec_reframe_with_layout(clip, "fullscreen");
    ASSERT_TRUE(reframe.has_value()) << c.gameplay;
    EXPECT_DOUBLE_EQ((*reframe)["focusX"].get<double>(), c.focus_x) << c.gameplay;
    EXPECT_DOUBLE_EQ((*reframe)["focusY"].get<double>(), c.focus_y) << c.gameplay;
    // Numeric text is converted for the focus only; the region in the result keeps "0.25" as text.
    EXPECT_EQ((*reframe)["primaryRegion"], c.gameplay) << "copied as it is";
  }
}

TEST(ReframeLayouts, FullscreenIsHonouredWithAFacecamAndBlurredContainsTheGameplay) {
  auto full = pipeline::documents::build_video_spec_reframe_with_layout(clip_with(true, true, false), "fullscreen");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ((*full)["secondaryRegion"], kFacecam);
  // With no facecam, "half" resolves to blurred, which is how this call reaches that layout.
  auto blurred = pipeline::documents::build_video_spec_reframe_with_layout(clip_with(true, false, false), "half");
  ASSERT_TRUE(blurred.has_value());
  const json& frame = (*blurred)["frames"][0];
  EXPECT_EQ(frame["fit"], "contain");
  // The frame is centred both ways: 0.04 + 0.92 / 2 = 0.5 across and 0.35 + 0.3 / 2 = 0.5 down.
  EXPECT_EQ(frame["outputRect"], box(0.04, 0.35, 0.92, 0.3));
  EXPECT_EQ(frame["borderRadius"], 8);
}

}  // namespace

namespace {

// A clip of 0..10 s whose facecam the samples show in `spans` (source milliseconds); none: its
// regions name no spans, as the records of earlier analyses.
json clip_with_stretches(const std::vector<std::pair<uint64_t, uint64_t>>& spans, bool gameplay) {
  // The facecam flag stays false because the records are added by hand below, one for each span,
  // all with the same confidence of 0.8.
  json clip = clip_with(gameplay, false, false);
  clip["visual_regions"]["facecam"] = json::array();
  for (const auto& [from, to] : spans) {
    json r = region(kFacecam, 0.8);
    r["source_start_ms"] = from;
    r["source_end_ms"] = to;
    clip["visual_regions"]["facecam"].push_back(r);
  }
  if (spans.empty()) clip["visual_regions"]["facecam"].push_back(region(kFacecam, 0.8));
  return clip;
}

// A segment whose facecam moves follows it: its stretches in order, from the segment's start,
// the clip's facecam layout where the face is seen and the layout without it (the whole picture,
// null, when the clip has no gameplay region) elsewhere; no plan where the face stays throughout.
TEST(ReframeLayouts, ASegmentFollowsTheStretchesOfAFacecamThatMoves) {
  using Spans = std::vector<std::pair<uint64_t, uint64_t>>;
  // Both times count from the segment's start, unlike the spans and the segment bounds, which are
  // source milliseconds.
  struct Plan {
    uint64_t start, end;
    const char* layout;  // the stretch's layoutPreset; null: the whole picture
  };
  // Worked example, "a segment inside the clip": the face is seen in 0..6000 and the segment is
  // 2000..9000, so the plan has the facecam in 0..4000 (6000 - 2000) and null in 4000..7000 (9000
  // - 2000). A segment the face never reaches still gets a plan, of one stretch, whereas a segment
  // wholly inside a span gets none.
  struct Case {
    const char* name;
    Spans spans;
    bool gameplay;
    uint64_t segment_start, segment_end;
    std::vector<Plan> plan;  // empty: no plan
  } cases[] = {
      {"the face stays the whole clip", {{0, 10000}}, false, 0, 10000, {}},
      {"regions of an earlier analysis", {}, false, 0, 10000, {}},
      {"the face moves away after 6 s",
       {{0, 6000}},
       false,
       0,
       10000,
       {{0, 6000, "small-facecam"}, {6000, 10000, nullptr}}},
      {"the face is away around 5 s",
       {{0, 4000}, {6000, 10000}},
       false,
       0,
       10000,
       {{0, 4000, "small-facecam"}, {4000, 6000, nullptr}, {6000, 10000, "small-facecam"}}},
      {"with a gameplay region",
       {{4000, 10000}},
       true,
       0,
       10000,
       {{0, 4000, "blurred"}, {4000, 10000, "small-facecam"}}},
      {"a segment inside the clip",
       {{0, 6000}},
       false,
       2000,
       9000,
       {{0, 4000, "small-facecam"}, {4000, 7000, nullptr}}},
      {"a segment the face never reaches", {{0, 3000}}, false, 4000, 9000, {{0, 5000, nullptr}}},
      {"a segment inside the stretch", {{0, 6000}}, false, 1000, 5000, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json clip = clip_with_stretches(c.spans, c.gameplay);
    auto plan = pipeline::documents::build_video_spec_layout_plan(clip, "auto", c.segment_start, c.segment_end);
    if (c.plan.empty()) {
      // The streamed message is evaluated only when the check fails, that is when there is a plan
      // to dump.
      EXPECT_FALSE(plan) << plan->dump();
      continue;
    }
    ASSERT_TRUE(plan);
    ASSERT_EQ(plan->size(), c.plan.size()) << plan->dump();
    for (size_t i = 0; i < c.plan.size(); ++i) {
      const json& entry = (*plan)[i];
      EXPECT_EQ(entry["startMs"], c.plan[i].start);
      EXPECT_EQ(entry["endMs"], c.plan[i].end);
      // Null has to be handled first: looking up a key in a constant null value throws.
      if (c.plan[i].layout == nullptr) {
        EXPECT_TRUE(entry["reframe"].is_null()) << entry.dump();
      } else {
        EXPECT_EQ(entry["reframe"]["layoutPreset"], c.plan[i].layout) << entry.dump();
        // A blurred stretch comes from the clip without its facecam and so has no secondaryRegion,
        // unlike a blurred preference on a clip that has a facecam.
        EXPECT_EQ(entry["reframe"].contains("secondaryRegion"), std::string(c.plan[i].layout) != "blurred");
      }
    }
  }
}

}  // namespace
