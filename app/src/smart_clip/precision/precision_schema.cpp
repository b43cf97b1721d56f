#include "smart_clip/precision/precision_schema.hpp"

#include <initializer_list>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace smart_clip::precision {

using ordered_json = nlohmann::ordered_json;

// ---- fixed texts of the precision request ----

const std::string_view kPrecisionSystemPrompt =
    "You refine one game highlight clip using its visual, transcript, and structured evidence. Return only JSON. "
    "Use source-video millisecond timestamps and normalized 0..1 bounding boxes. Locate the gameplay viewport; face "
    "localization is handled outside this request, and map localization is disabled. Generate share_copy as "
    "polished creator-facing copy for this clip, while keeping every factual claim grounded in the supplied "
    "evidence. Do not invent kills, targets, reactions, or dialogue. A checked field may be empty only when the "
    "attached frames do not prove it.";

const std::string_view kPrecisionWordTableNote =
    "Transcript words may use a lossless table: columns lists the field names, and every row supplies their values "
    "in that order. Preserve the supplied words, word timings, speakers, and confidence evidence exactly as with "
    "ordinary word objects.";

const std::string_view kPrecisionSchemaLeadIn =
    "Return every required field in this JSON schema, including nested fields and numeric confidence/intensity "
    "values. A *_checked flag means you inspected the supplied evidence, not that you found a positive result. Set "
    "it true after inspection even when the result is null or []. Set it false only when you could not evaluate "
    "that evidence. Report only supported beats: one beat, an empty array, or a low confidence is preferable to "
    "inventing a second beat or increasing confidence. Use an empty motion_profile after checking when motion is "
    "not supported. Use target_checked=true with targets=[] when no target can be localized. Beat roles must be "
    "context, setup, action, payoff, or reaction. All intervals use source-video milliseconds, are non-empty and "
    "inside the clip; beats are ordered and non-overlapping. Confidence and intensity must be numbers from 0 to 1; "
    "bboxes must fit inside the normalized source frame. JSON schema: ";

const std::string_view kPrecisionPromptClosing =
    "\nReturn key_moment, beats_checked, beats, visual_layout, motion_checked, motion_profile, reaction_checked, "
    "reaction_windows, and share_copy. Face localization is handled by a separate stage; do not identify a facecam "
    "or camera-panel boundary. Map localization is disabled; do not identify a minimap or tactical map. For "
    "share_copy, generate creator-facing publishing copy specifically for this clip: a natural, catchy title, a "
    "concise one- or two-sentence description, and 3-5 relevant hashtags. Ground the copy only in the supplied clip "
    "evidence. Do not expose uncertainty checks, analysis terminology, timestamps, speaker IDs, or generic phrases "
    "such as 'this clip shows'. Inspect the attached frames for the persistent gameplay region before analyzing "
    "momentary action. For every visible persistent region return one normalized bbox relative to the complete "
    "source frame and a numeric confidence from 0 to 1. Return null instead of estimating a conventional position "
    "when exact visible boundaries are uncertain. Beat intervals must be ordered, non-overlapping, and inside the "
    "clip. Motion intensity is relative within this clip. A reaction window needs visible face behavior or "
    "transcript/audio evidence already supplied.";

// ---- the schema ----

namespace {

ordered_json typed(const char* type) { return ordered_json{{"type", type}}; }

// An object of the given properties, every one required, nothing else allowed.
ordered_json object_of(std::initializer_list<std::pair<const char*, ordered_json>> properties) {
  ordered_json props = ordered_json::object();
  ordered_json required = ordered_json::array();
  for (const auto& [key, schema] : properties) {
    props[key] = schema;
    required.push_back(key);
  }
  return ordered_json{{"type", "object"},
                      {"properties", std::move(props)},
                      {"required", std::move(required)},
                      {"additionalProperties", false}};
}

ordered_json array_of(ordered_json items) { return ordered_json{{"type", "array"}, {"items", std::move(items)}}; }
ordered_json nullable(ordered_json schema) {
  return ordered_json{{"anyOf", ordered_json::array({std::move(schema), typed("null")})}};
}

}  // namespace

ordered_json precision_region_schema() {
  return object_of(
      {{"bbox",
        object_of(
            {{"x", typed("number")}, {"y", typed("number")}, {"width", typed("number")}, {"height", typed("number")}})},
       {"confidence", typed("number")},
       {"evidence", typed("string")}});
}

ordered_json precision_analysis_schema(uint64_t min_ms, uint64_t max_ms) {
  auto ms = [&] { return ordered_json{{"type", "integer"}, {"minimum", min_ms}, {"maximum", max_ms}}; };
  ordered_json unit_number{{"type", "number"}, {"minimum", 0}, {"maximum", 1}};
  ordered_json roles = ordered_json::array({"context", "setup", "action", "payoff", "reaction"});
  ordered_json key_moment = object_of({{"source_time_ms", ms()},
                                       {"type", typed("string")},
                                       {"label", typed("string")},
                                       {"confidence", typed("number")},
                                       {"evidence", array_of(typed("string"))}});
  ordered_json beat = object_of({{"role", ordered_json{{"type", "string"}, {"enum", roles}}},
                                 {"label", typed("string")},
                                 {"source_start_ms", ms()},
                                 {"source_end_ms", ms()},
                                 {"confidence", unit_number}});
  ordered_json layout = object_of({{"gameplay_checked", typed("boolean")},
                                   {"gameplay", nullable(precision_region_schema())},
                                   {"target_checked", typed("boolean")},
                                   {"targets", array_of(precision_region_schema())}});
  ordered_json motion = object_of({{"source_start_ms", ms()},
                                   {"source_end_ms", ms()},
                                   {"intensity", typed("number")},
                                   {"direction", typed("string")},
                                   {"evidence", typed("string")}});
  ordered_json reaction = object_of({{"source_start_ms", ms()},
                                     {"source_end_ms", ms()},
                                     {"confidence", typed("number")},
                                     {"kind", typed("string")},
                                     {"evidence", typed("string")}});
  ordered_json share_copy = object_of(
      {{"title", typed("string")}, {"description", typed("string")}, {"hashtags", array_of(typed("string"))}});
  return object_of({{"key_moment", nullable(std::move(key_moment))},
                    {"beats_checked", typed("boolean")},
                    {"beats", array_of(std::move(beat))},
                    {"visual_layout", std::move(layout)},
                    {"motion_checked", typed("boolean")},
                    {"motion_profile", array_of(std::move(motion))},
                    {"reaction_checked", typed("boolean")},
                    {"reaction_windows", array_of(std::move(reaction))},
                    {"share_copy", std::move(share_copy)}});
}

}  // namespace smart_clip::precision
