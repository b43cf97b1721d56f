// The precision answer's contract: schema, fixed texts, validator, payload normalisation, share
// copy, result application and evidence gaps, and the request as built.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/crypto/sha256.hpp"
#include "smart_clip/precision/precision_payload.hpp"
#include "smart_clip/precision/precision_request.hpp"
#include "smart_clip/precision/precision_schema.hpp"
#include "smart_clip/precision/precision_validation.hpp"
#include "smart_clip/understanding/visual_regions.hpp"

namespace {

using nlohmann::json;
using namespace smart_clip::precision;

json schema_json(uint64_t a, uint64_t b) { return json(precision_analysis_schema(a, b)); }

TEST(PrecisionSchema, CompactTextHasTheDocumentedSizeAndOrder) {
  const std::string text = schema_json(1000, 5000).dump();
  EXPECT_EQ(text.size(), 3236u);
  EXPECT_TRUE(text.starts_with(
      R"({"additionalProperties":false,"properties":{"beats":{"items":{"additionalProperties":false,"properties":{"confidence":{"maximum":1,"minimum":0,"type":"number"},"label":{"type":"string"},"role":{"enum":["context","setup","action","payoff","reaction"],"type":"string"},"source_end_ms":{"maximum":5000,"minimum":1000,"type":"integer"})"))
      << text.substr(0, 400);
  EXPECT_EQ(schema_json(0, 0).dump().size(), 3194u);
  EXPECT_EQ(schema_json(123456, 7).dump().size(), 3180u + 7 * (6 + 1));
  EXPECT_EQ(precision_analysis_schema(1, 2)["required"],
            nlohmann::ordered_json::parse(R"(["key_moment","beats_checked","beats","visual_layout","motion_checked",
              "motion_profile","reaction_checked","reaction_windows","share_copy"])"));
  // Seven bounded millisecond fields, each with both bounds.
  const std::string bounded = R"({"maximum":5000,"minimum":1000,"type":"integer"})";
  size_t count = 0;
  for (size_t at = text.find(bounded); at != std::string::npos; at = text.find(bounded, at + 1)) ++count;
  EXPECT_EQ(count, 7u);
}

TEST(PrecisionSchema, FixedTextsMatchTheirGoldenBytes) {
  struct Case {
    std::string_view text;
    size_t size;
    const char* sha;
  };
  for (const Case& c : std::vector<Case>{
           {kPrecisionSystemPrompt, 564, "3f591d1a2ef755399bf1bbd39ddcdba1af1cc26a345cdfae55b987415ea92aa4"},
           {kPrecisionWordTableNote, 240, "75356cc6bd65709381086eef31d1de442fb7dc48a43cf827e5b52a9c5da8ab33"},
           {kPrecisionSchemaLeadIn, 928, "4bc7e4e3b5ef5f5e156de453ef0ad3549996195c221638bf85df6a0a01362693"},
           {kPrecisionPromptClosing, 1224, "7ccd13ccca21fc194658fcd51d66e4f198eac319cc0b25578962c6f622e34b4e"},
       }) {
    EXPECT_EQ(c.text.size(), c.size) << c.text.substr(0, 40);
    EXPECT_EQ(common::crypto::sha256_hex(c.text), c.sha) << c.text.substr(0, 40);
  }
}

// A response that passes, for the clip 1000..5000 ms.
json valid_response() {
  return json::parse(R"({
    "beats_checked": true, "motion_checked": true, "reaction_checked": false,
    "key_moment": {"source_time_ms": 3000, "type": "kill", "label": "Kill", "confidence": 0.9, "evidence": ["x"]},
    "beats": [
      {"role": "setup", "label": "a", "source_start_ms": 1000, "source_end_ms": 2000, "confidence": 0.8},
      {"role": "payoff", "label": "b", "source_start_ms": 2000, "source_end_ms": 5000, "confidence": 1}],
    "motion_profile": [{"source_start_ms": 1000, "source_end_ms": 1500, "intensity": 0.5, "direction": "left",
                        "evidence": "pan"}],
    "reaction_windows": [{"source_start_ms": 4000, "source_end_ms": 4500, "confidence": 0, "kind": "laugh",
                          "evidence": "face"}],
    "visual_layout": {"gameplay_checked": true, "target_checked": true,
      "gameplay": {"bbox": {"x": 0, "y": 0, "width": 1, "height": 1}, "confidence": 0.9, "evidence": "game"},
      "targets": []},
    "share_copy": {"title": "Hi", "description": "Nice play.", "hashtags": []},
    "extra": {"anything": true}
  })");
}

TEST(PrecisionValidation, ReportsTheFirstViolationWithItsExactText) {
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    std::string error;  // empty: valid
  };
  const std::string missing = "Precision field ";
  const std::vector<Case> cases = {
      {"valid", [](json&) {}, ""},
      {"null key moment", [](json& r) { r["key_moment"] = nullptr; }, ""},
      {"missing key moment", [](json& r) { r.erase("key_moment"); },
       "Precision response is missing key_moment (object or null)"},
      {"string key moment", [](json& r) { r["key_moment"] = "x"; },
       "Precision field source_time_ms is missing or is not a integer"},
      {"float time", [](json& r) { r["key_moment"]["source_time_ms"] = json::parse("12000.0"); },
       "Precision field source_time_ms is missing or is not a integer"},
      {"negative time", [](json& r) { r["key_moment"]["source_time_ms"] = json::parse("-5"); },
       "Precision field source_time_ms is missing or is not a integer"},
      {"time at min", [](json& r) { r["key_moment"]["source_time_ms"] = 1000u; }, ""},
      {"time at max", [](json& r) { r["key_moment"]["source_time_ms"] = 5000u; }, ""},
      {"time outside", [](json& r) { r["key_moment"]["source_time_ms"] = 5001u; },
       "Precision key_moment.source_time_ms is outside the clip"},
      {"confidence missing", [](json& r) { r["key_moment"].erase("confidence"); },
       "Precision field confidence must be a number from 0 to 1"},
      {"confidence above one", [](json& r) { r["key_moment"]["confidence"] = 1.0000001; },
       "Precision field confidence must be a number from 0 to 1"},
      {"confidence negative", [](json& r) { r["key_moment"]["confidence"] = -0.1; },
       "Precision field confidence must be a number from 0 to 1"},
      {"confidence NaN", [](json& r) { r["key_moment"]["confidence"] = std::nan(""); },
       "Precision field confidence must be a number from 0 to 1"},
      {"evidence number", [](json& r) { r["key_moment"]["evidence"] = json::array({1}); },
       "Precision field evidence must contain only strings"},
      {"beat touching", [](json&) {}, ""},
      {"beat 1 ms early", [](json& r) { r["beats"][1]["source_start_ms"] = 1999u; },
       "Precision beats must be ordered and non-overlapping"},
      {"beat empty", [](json& r) { r["beats"][1]["source_end_ms"] = 2000u; },
       "Precision intervals must be non-empty and inside the source clip bounds"},
      {"beat reversed", [](json& r) { r["beats"][0]["source_end_ms"] = 900u; },
       "Precision intervals must be non-empty and inside the source clip bounds"},
      {"beat role capital", [](json& r) { r["beats"][1]["role"] = "Payoff"; },
       "Precision beat.role must be context, setup, action, payoff, or reaction"},
      {"beat confidence 0", [](json& r) { r["beats"][0]["confidence"] = 0; }, ""},
      {"motion without direction", [](json& r) { r["motion_profile"][0].erase("direction"); },
       "Precision field direction is missing or is not a string"},
      {"motion intensity 2", [](json& r) { r["motion_profile"][0]["intensity"] = 2; },
       "Precision field intensity must be a number from 0 to 1"},
      {"reaction outside", [](json& r) { r["reaction_windows"][0]["source_end_ms"] = 6000u; },
       "Precision intervals must be non-empty and inside the source clip bounds"},
      {"layout missing gameplay", [](json& r) { r["visual_layout"].erase("gameplay"); },
       "Precision visual_layout is missing gameplay (object or null)"},
      {"gameplay null", [](json& r) { r["visual_layout"]["gameplay"] = nullptr; }, ""},
      {"box within tolerance",
       [](json& r) {
         r["visual_layout"]["gameplay"]["bbox"] = {{"x", 0.5}, {"y", 0}, {"width", 0.5000005}, {"height", 1}};
       },
       ""},
      {"box outside frame",
       [](json& r) {
         r["visual_layout"]["gameplay"]["bbox"] = {{"x", 0.5}, {"y", 0}, {"width", 0.6}, {"height", 1}};
       },
       "Precision bbox must have positive dimensions inside the normalized frame"},
      {"box zero width", [](json& r) { r["visual_layout"]["gameplay"]["bbox"]["width"] = 0; },
       "Precision bbox must have positive dimensions inside the normalized frame"},
      {"box x negative", [](json& r) { r["visual_layout"]["gameplay"]["bbox"]["x"] = -0.1; },
       "Precision field x must be a number from 0 to 1"},
      {"target without evidence",
       [](json& r) {
         r["visual_layout"]["targets"] = json::array({r["visual_layout"]["gameplay"]});
         r["visual_layout"]["targets"][0].erase("evidence");
       },
       "Precision field evidence is missing or is not a string"},
      {"blank title", [](json& r) { r["share_copy"]["title"] = "   "; },
       "Precision share_copy.title must not be empty"},
      {"blank description", [](json& r) { r["share_copy"]["description"] = "\u3000"; },
       "Precision share_copy.description must not be empty"},
      {"hashtag number",
       [](json& r) {
         r["share_copy"]["hashtags"] = json::array({"#a", 7});
       },
       "Precision field hashtags must contain only strings"},
      {"flags first",
       [](json& r) {
         r.erase("beats_checked");
         r.erase("key_moment");
       },
       "Precision field beats_checked is missing or is not a boolean"},
      {"empty lists", [](json& r) { r["beats"] = r["motion_profile"] = r["reaction_windows"] = json::array(); }, ""},
  };
  for (const Case& c : cases) {
    json response = valid_response();
    c.change(response);
    auto result = validate_precision_response(response, schema_json(1000, 5000));
    if (c.error.empty())
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error();
    else
      EXPECT_EQ(result ? std::string("valid") : result.error().message(), c.error) << c.name;
  }
}

TEST(PrecisionValidation, BoundsComeFromTheSchemaAndStoredAnswersAreUnwrapped) {
  // Without the bound path every window fails.
  auto none = validate_precision_response(valid_response(), json::object());
  EXPECT_EQ(none.error().message(), "Precision key_moment.source_time_ms is outside the clip");
  EXPECT_EQ(precision_field(json::object({{"a", 1}}), "a", "float").error().message(),
            "Precision field a is missing or is not a float");

  auto unwrapped = normalize_precision_response(json::array({valid_response()}), schema_json(1000, 5000));
  ASSERT_TRUE(unwrapped.has_value()) << unwrapped.error();
  EXPECT_EQ((*unwrapped)["share_copy"]["title"], "Hi");
  auto two = normalize_precision_response(json::array({valid_response(), valid_response()}), schema_json(1000, 5000));
  EXPECT_TRUE(
      two.error().message().starts_with("choices[0].message.content must decode to a JSON object, received array"))
      << two.error();
  json bad = valid_response();
  bad["beats"][0]["role"] = "climax";
  EXPECT_EQ(normalize_precision_response(bad, schema_json(1000, 5000)).error().message(),
            "Precision beat.role must be context, setup, action, payoff, or reaction");
}

// ---- payload ----

json clip_0_10s() { return json{{"source_start_ms", 0u}, {"source_end_ms", 10000u}}; }

json payload_of(const char* text) {
  json p = json::parse(text);
  normalize_precision_payload(p, clip_0_10s());
  return p;
}

TEST(PrecisionPayload, KeyMomentsAreKeptOnlyWhenConfidentAndInsideTheClip) {
  struct Case {
    const char* key_moment;
    json expected_confidence;  // null: dropped
  };
  for (const Case& c : std::vector<Case>{
           {R"({"source_time_ms": 5000, "confidence": 0.69})", nullptr},
           {R"({"source_time_ms": 5000, "confidence": 3})", 1.0},
           {R"({"source_time_ms": 10000, "confidence": 0.8})", 0.8},
           {R"({"source_time_ms": 10001, "confidence": 0.8})", nullptr},
           {R"({"confidence": 0.8})", 0.8},  // t = 0, the clip's start
           {R"({"source_time_ms": 5000})", nullptr},
       }) {
    json p = payload_of((std::string(R"({"key_moment": )") + c.key_moment + "}").c_str());
    if (c.expected_confidence.is_null())
      EXPECT_TRUE(p["key_moment"].is_null()) << c.key_moment;
    else
      EXPECT_EQ(p["key_moment"]["confidence"], c.expected_confidence) << c.key_moment;
  }
  json p = payload_of(
      R"({"key_moment": {"source_time_ms": 4000.5, "confidence": 0.9, "type": "kill", "extra": 1,
          "bbox": {"x": 1.2, "y": 0, "width": 0.1, "height": 0.1}}})");
  EXPECT_EQ(p["key_moment"], json::parse(R"({"type": "kill", "source_time_ms": 4001, "local_time_ms": 4001,
            "confidence": 0.9, "label": "kill", "evidence": []})"));
  EXPECT_TRUE(p["checks"]["key_moment_checked"]);
  EXPECT_FALSE(payload_of("{}")["checks"]["key_moment_checked"]);
}

TEST(PrecisionPayload, BeatsAreClampedMadeDisjointAndNumberedByPosition) {
  json p = payload_of(R"({"beats": [
      {"source_start_ms": 20000, "source_end_ms": 30000},
      {"source_start_ms": 1000, "source_end_ms": 3000, "role": "SETUP"},
      {"source_start_ms": 2500, "source_end_ms": 4000, "role": "climax"},
      {"source_start_ms": 3500, "source_end_ms": 3900, "role": "payoff", "label": ""},
      {"source_start_ms": 4000.5, "source_end_ms": 12000, "role": ""}]})");
  ASSERT_EQ(p["beats"].size(), 3u) << p["beats"].dump();
  EXPECT_EQ(p["beats"][0]["beat_id"], "beat-002");
  EXPECT_EQ(p["beats"][0]["role"], "setup");
  EXPECT_EQ(p["beats"][0]["label"], "SETUP");
  EXPECT_EQ(p["beats"][1]["beat_id"], "beat-003");
  EXPECT_EQ(p["beats"][1]["source_start_ms"], 3000);
  EXPECT_EQ(p["beats"][1]["source_end_ms"], 4000);
  EXPECT_EQ(p["beats"][1]["role"], "context");
  EXPECT_EQ(p["beats"][1]["label"], "climax");
  EXPECT_EQ(p["beats"][2]["beat_id"], "beat-005");
  EXPECT_EQ(p["beats"][2]["source_start_ms"], 4001);
  EXPECT_EQ(p["beats"][2]["source_end_ms"], 10000);
  EXPECT_EQ(p["beats"][2]["label"], "beat");
  EXPECT_EQ(p["beats"][2]["confidence"], 0.0);
}

TEST(PrecisionPayload, MotionAndReactionWindowsGetDefaultsAndStartOrder) {
  json p = payload_of(R"({
    "motion_profile": [{"source_start_ms": 5000, "source_end_ms": 6000, "intensity": 0.123456},
                       {"source_start_ms": 1000, "source_end_ms": 2000, "direction": ""},
                       {"source_start_ms": 3000, "source_end_ms": 3000}],
    "reaction_windows": [{"source_start_ms": 2000, "source_end_ms": 2500, "n": 1},
                         {"source_start_ms": 2000, "source_end_ms": 9000, "n": 2, "kind": "laugh"}]})");
  ASSERT_EQ(p["motion_profile"].size(), 2u);
  EXPECT_EQ(p["motion_profile"][0]["direction"], "");
  EXPECT_EQ(p["motion_profile"][1]["direction"], "mixed");
  EXPECT_EQ(p["motion_profile"][1]["intensity"], 0.1235);
  EXPECT_EQ(p["reaction_windows"][0]["kind"], "gameplay");
  EXPECT_EQ(p["reaction_windows"][0]["n"], 1);
  EXPECT_EQ(p["reaction_windows"][1]["kind"], "laugh");
  for (const char* gone : {"visual_layout", "beats_checked", "motion_checked", "reaction_checked"})
    EXPECT_FALSE(p.contains(gone)) << gone;
}

// A sample at `at_ms` whose face is at `x` (negative: a sample without a face).
json face_sample(double x, uint64_t at_ms = 0) {
  if (x < 0) return json{{"source_time_ms", at_ms}, {"facecam", nullptr}};
  return json{{"source_time_ms", at_ms},
              {"facecam", {{"bbox", {{"x", x}, {"y", 0.1}, {"width", 0.2}, {"height", 0.2}}}, {"confidence", 0.9}}}};
}

// The facecam of a clip is the region a majority of its samples show, given for each stretch of
// the clip in which the samples show it: a face that moves keeps its region only where it is (a
// stretch reaches halfway to the neighbouring samples, and to the clip's ends).
TEST(PrecisionPayload, FacecamIsTheConsensusOfAMajorityOfSamples) {
  using Stretches = std::vector<std::pair<uint64_t, uint64_t>>;
  struct Case {
    std::vector<double> xs;  // the samples' faces at 1, 3, 5, 7 and 9 s; negative: no face
    uint64_t support;        // 0: no facecam
    Stretches stretches;
  };
  for (const Case& c : std::vector<Case>{
           {{0.1, 0.1, 0.1, 0.1, 0.1}, 5, {{0, 10000}}},
           {{0.1, 0.1, 0.11, 0.7, -1}, 3, {{0, 6000}}},
           {{0.7, -1, 0.1, 0.1, 0.1}, 3, {{4000, 10000}}},
           {{0.1, 0.1, 0.7, 0.1, 0.1}, 4, {{0, 4000}, {6000, 10000}}},
           {{0.1, 0.1, 0.7, 0.7, -1}, 0, {}},
           {{0.1, 0.1, 0.1, 0.7}, 3, {{0, 6000}}},
           {{0.1, 0.1, 0.7}, 2, {{0, 4000}}},
       }) {
    SCOPED_TRACE(json(c.xs).dump());
    json payload = {{"facecam_samples", json::array()}, {"visual_layout", {{"facecam", face_sample(0.5)["facecam"]}}}};
    for (size_t i = 0; i < c.xs.size(); ++i)
      payload["facecam_samples"].push_back(face_sample(c.xs[i], 1000 + 2000 * i));
    normalize_precision_payload(payload, clip_0_10s());
    const json& list = payload["visual_regions"]["facecam"];
    ASSERT_EQ(list.size(), c.stretches.size()) << payload.dump();
    for (size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(list[i]["sample_support"], c.support);
      EXPECT_EQ(list[i]["sample_count"], c.xs.size());
      EXPECT_EQ(list[i]["bbox"], list[0]["bbox"]) << "one region, the stretches apart";
      EXPECT_EQ(list[i]["source_start_ms"], c.stretches[i].first);
      EXPECT_EQ(list[i]["source_end_ms"], c.stretches[i].second);
    }
    EXPECT_TRUE(payload["checks"]["facecam_checked"]);  // five samples, or a facecam in the layout
  }
  // The frames between samples where the face moved place the end of its stretch: the face is
  // in its corner on the samples at 1, 3 and 5 s and on the frame at 5.5 s, elsewhere at 6 s.
  json moved = {{"facecam_samples", json::array()}};
  for (size_t i = 0; i < 5; ++i) moved["facecam_samples"].push_back(face_sample(i < 3 ? 0.1 : 0.7, 1000 + 2000 * i));
  moved["facecam_edge_samples"] = json::array({face_sample(0.1, 5500), face_sample(0.7, 6000), face_sample(-1, 6500)});
  normalize_precision_payload(moved, clip_0_10s());
  ASSERT_EQ(moved["visual_regions"]["facecam"].size(), 1u) << moved.dump();
  EXPECT_EQ(moved["visual_regions"]["facecam"][0]["source_end_ms"], 5750);
  EXPECT_EQ(moved["visual_regions"]["facecam"][0]["sample_support"], 3) << "the edges do not vote";

  // Four samples: the layout decides whether the facecam was checked.
  json four = {{"facecam_samples", json::array({face_sample(-1), face_sample(-1), face_sample(-1), face_sample(-1)})},
               {"visual_layout", json::object()}};
  normalize_precision_payload(four, clip_0_10s());
  EXPECT_FALSE(four["checks"]["facecam_checked"]);
}

TEST(PrecisionPayload, LayoutSlotsAndChecks) {
  json p = payload_of(R"({"visual_layout": {"gameplay": null,
      "game_viewport": {"bbox": {"x": 0.9, "y": 0.2, "width": 0.5, "height": 0.3}, "confidence": 0.69995},
      "target": {"bbox": {"x": 0, "y": 0, "width": 0.1, "height": 0.1}, "confidence": 0.5}}})");
  ASSERT_EQ(p["visual_regions"]["gameplay"].size(), 1u);
  EXPECT_EQ(p["visual_regions"]["gameplay"][0]["bbox"]["width"], 0.1);
  EXPECT_EQ(p["visual_regions"]["gameplay"][0]["confidence"], 0.7);
  EXPECT_EQ(p["visual_regions"]["gameplay"][0]["evidence"], "");
  EXPECT_TRUE(p["visual_regions"]["target"].empty());
  EXPECT_TRUE(p["checks"]["gameplay_checked"]);
  EXPECT_TRUE(p["checks"]["target_checked"]);  // one candidate before qualification
  json q = payload_of(R"({"visual_layout": {"targets": "none", "target_checked": false}})");
  EXPECT_FALSE(q["checks"]["target_checked"]);
}

TEST(PrecisionShareCopy, IsTrimmedCutAndTagged) {
  json v = json::parse(R"({"title": "  Hi \n", "description": "Great.",
                           "hashtags": ["gg", "#gg", " ", 7, "#gg", "a", "b", "c", "d"]})");
  auto copy = normalize_share_copy(&v);
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, json::parse(R"({"title": "Hi", "description": "Great.",
                                   "hashtags": ["#gg", "#a", "#b", "#c", "#d"]})"));
  json w = json::parse(R"({"title": "t", "description": "d", "hashtags": ["#a", "#b", "#a"]})");
  EXPECT_EQ((*normalize_share_copy(&w))["hashtags"].size(), 3u);
  json long_title = {{"title", std::string(150, 'x') + "é"}, {"description", "d"}};
  EXPECT_EQ((*normalize_share_copy(&long_title))["title"], std::string(100, 'x'));
  json blank = {{"title", "t"}, {"description", "  "}};
  EXPECT_FALSE(normalize_share_copy(&blank));
  EXPECT_FALSE(normalize_share_copy(nullptr));
  json p = payload_of(R"({"share_copy": {"title": "t", "description": " "}})");
  EXPECT_FALSE(p.contains("share_copy"));
}

// ---- application ----

json base_clip() {
  return json::parse(R"({"source_start_ms": 0, "source_end_ms": 10000, "beats": [],
    "visual_regions": {}, "evidence_coverage": {},
    "diagnostics": ["visual_regions_unavailable", "facecam_checked_absent", "precision_analysis_failed",
                    "editing_actions_unavailable", "editing_actions_unavailable", 5]})");
}

json region(double confidence) {
  return json{{"bbox", {{"x", 0}, {"y", 0}, {"width", 0.2}, {"height", 0.2}}}, {"confidence", confidence}};
}

TEST(PrecisionApply, WritesRequestedFieldsRecomputesCoverageAndCleansDiagnostics) {
  json clip = base_clip();
  json result = {{"requested_fields", {"facecam", "beats", "share_copy"}},
                 {"status", "incomplete_response"},
                 {"unresolved_fields", {"beats"}},
                 {"checks", {{"facecam_checked", true}, {"beats_checked", true}}},
                 {"visual_regions", {{"facecam", {region(0.9)}}}},
                 {"beats", {{{"source_start_ms", 0}, {"source_end_ms", 1000}, {"confidence", 0.9}}}},
                 {"share_copy", {{"title", " T "}, {"description", "D"}}}};
  apply_precision_result(clip, result);
  EXPECT_EQ(clip["title"], "T");
  EXPECT_EQ(clip["summary"], "D");
  EXPECT_EQ(clip["visual_regions"]["facecam"].size(), 1u);
  EXPECT_EQ(clip["visual_regions"]["gameplay"], nullptr);
  EXPECT_TRUE(clip["evidence_coverage"]["visual_regions"]);
  EXPECT_FALSE(clip["evidence_coverage"]["beats"]);
  EXPECT_TRUE(clip["evidence_coverage"]["precision_analysis"]);
  EXPECT_EQ(clip["diagnostics"], json::parse(R"([5, "beats", "beats_checked_insufficient_evidence",
            "editing_actions_unavailable", "precision_incomplete_response"])"));
  EXPECT_EQ(clip["precision"], result);
  // Applying twice changes nothing more.
  json again = clip;
  apply_precision_result(again, result);
  EXPECT_EQ(again, clip);
}

TEST(PrecisionApply, CheckedButAbsentFieldsAreNamed) {
  json clip = base_clip();
  apply_precision_result(clip, {{"requested_fields", {"facecam", "beats"}},
                                {"checks", {{"facecam_checked", true}, {"beats_checked", true}}},
                                {"visual_regions", {{"facecam", json::array()}}},
                                {"beats", json::array()}});
  EXPECT_EQ(clip["visual_regions"]["facecam"], json::array());
  EXPECT_EQ(clip["diagnostics"], json::parse(R"([5, "beats_checked_absent", "editing_actions_unavailable",
            "facecam_checked_absent", "visual_regions_unavailable"])"));
  // Without requested fields only coverage, diagnostics and precision change.
  json plain = base_clip();
  plain["title"] = "old";
  apply_precision_result(plain, {{"share_copy", {{"title", "new"}, {"description", "d"}}}});
  EXPECT_EQ(plain["title"], "old");
  EXPECT_TRUE(plain.contains("precision"));
}

TEST(PrecisionGaps, FollowThresholdsAndCheckedFlags) {
  json clip = json::parse(R"({"key_moment": {"confidence": 0.7},
    "beats": [{"source_start_ms": 0, "source_end_ms": 1, "confidence": 0.7},
              {"source_start_ms": 1, "source_end_ms": 2, "confidence": 0.7}],
    "motion_profile": [{"source_start_ms": 0, "source_end_ms": 5, "intensity": 0.3}],
    "reaction_windows": [{}],
    "visual_regions": {"gameplay": [{"bbox": {}, "confidence": 0.7}]},
    "evidence_coverage": {"target_checked": true, "share_copy": true}})");
  EXPECT_EQ(precision_evidence_gaps(clip), (std::vector<std::string>{"share_copy", "facecam"}));
  EXPECT_TRUE(has_reliable_precision_beats(clip));
  clip["beats"][1]["confidence"] = 0.69;
  clip["key_moment"]["confidence"] = 0.6999;
  clip["motion_profile"][0].erase("intensity");
  EXPECT_EQ(precision_evidence_gaps(clip),
            (std::vector<std::string>{"share_copy", "key_moment", "beats", "facecam", "motion_profile"}));
  clip["evidence_coverage"] = {{"key_moment_checked", true},
                               {"beats_checked", true},
                               {"facecam_checked", true},
                               {"motion_checked", true},
                               {"share_copy", true}};
  EXPECT_EQ(precision_evidence_gaps(clip), (std::vector<std::string>{"share_copy", "target_roi"}));
}

// ---- the request ----

TEST(PrecisionRequest, PromptNamesBoundsFramesFieldsAndEvidence) {
  json evidence = {{"source_start_ms", 15000u}, {"precision", {{"status", "failed"}}}, {"title", "x"}};
  auto request = build_precision_analysis_request({}, "single_clip_precision_clip-3", {}, "", evidence,
                                                  {"beats", "facecam", "beats"});
  ASSERT_TRUE(request.has_value()) << request.error();
  EXPECT_EQ(request->node, "single_clip_precision_clip-3");
  EXPECT_EQ(request->system_prompt, kPrecisionSystemPrompt);
  EXPECT_EQ(request->temperature, 0.0);
  EXPECT_EQ(request->max_tokens, 4096u);
  ASSERT_EQ(request->user_content.size(), 2u);
  const std::string prompt = request->user_content[0].get()["text"];
  EXPECT_EQ(prompt, std::string("Game: unknown\nClip bounds: 15000-0 ms\nAttached temporal frame source "
                                "timestamps: []\nFill these requested fields: [\"beats\",\"beats\"]\nExisting "
                                "evidence to preserve: {\"source_start_ms\":15000,\"title\":\"x\"}") +
                        std::string(kPrecisionPromptClosing));
  EXPECT_EQ(request->user_content[1].get()["text"], std::string(kPrecisionSchemaLeadIn) + schema_json(15000, 0).dump());
  EXPECT_EQ(json(request->schema.get()), schema_json(15000, 0));

  json not_object = nullptr;
  auto null_request = build_precision_analysis_request({}, "l", {}, "Apex", not_object, {"facecam"});
  const std::string null_prompt = null_request->user_content[0].get()["text"];
  EXPECT_TRUE(null_prompt.starts_with("Game: Apex\nClip bounds: 0-0 ms")) << null_prompt;
  EXPECT_NE(null_prompt.find("Fill these requested fields: []\nExisting evidence to preserve: null\n"),
            std::string::npos);
}

json words_segment(int repeat) {
  json words = json::array();
  for (int i = 0; i < repeat; ++i) {
    words.push_back({{"word", "go"}, {"source_start_ms", 1000}, {"source_end_ms", 1200}});
    words.push_back({{"word", "now"}, {"source_start_ms", 1200}, {"source_end_ms", 1500}});
  }
  return json{{"words", words}};
}

TEST(PrecisionRequest, TranscriptWordsBecomeTablesOnlyWhenThatSavesMoreThanTheNote) {
  // One segment of two words saves 118 - 98 = 20 bytes: not enough for the note.
  auto small = build_precision_analysis_request({}, "l", {}, "g", {{"transcript", {words_segment(1)}}}, {});
  ASSERT_EQ(small->user_content.size(), 2u);
  EXPECT_NE(small->user_content[0].get()["text"].get<std::string>().find("\"words\":[{"), std::string::npos);

  // Enough segments to save more than 240 bytes: tables and the note as the second item.
  json transcript = json::array();
  for (int i = 0; i < 13; ++i) transcript.push_back(words_segment(1));
  transcript.push_back(json{{"words", {{{"word", "a"}}, {{"word", "b"}, {"x", 1}}}}});
  auto big = build_precision_analysis_request({}, "l", {}, "g", {{"transcript", transcript}}, {});
  ASSERT_EQ(big->user_content.size(), 3u);
  EXPECT_EQ(big->user_content[1].get()["text"], kPrecisionWordTableNote);
  const std::string text = big->user_content[0].get()["text"];
  EXPECT_NE(
      text.find(
          R"({"words":{"columns":["source_end_ms","source_start_ms","word"],"rows":[[1200,1000,"go"],[1500,1200,"now"]]}})"),
      std::string::npos);
  // The segment whose words have different key sets keeps its words.
  EXPECT_NE(text.find(R"({"words":[{"word":"a"},{"word":"b","x":1}]})"), std::string::npos);
}

TEST(PrecisionRequest, FrameTimesAndImagesComeFirst) {
  auto missing = build_precision_analysis_request({}, "l", {{1.0, "/nonexistent/frame.jpg"}}, "g", json::object(), {});
  EXPECT_FALSE(missing.has_value());
}

}  // namespace
