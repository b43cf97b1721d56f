#include "smart_clip/understanding/understanding_prompts.hpp"

#include <nlohmann/json.hpp>

namespace smart_clip::understanding {

namespace {

using nlohmann::json;

json typed(const char* type) { return json{{"type", type}}; }

// Schemas are built with sorted keys; arrays keep their order.
nlohmann::ordered_json sorted(const json& schema) { return nlohmann::ordered_json(schema); }

}  // namespace

const std::string_view kEventLocalizationSystem =
    R"(You localize evidenced events inside one candidate window. Do not rank highlights or invent events. Return exactly one JSON object shaped as {"events":[...]}. Never return a top-level array or prose.)";
const std::string_view kEventLocalizationInstruction =
    R"(Localize real events inside this candidate window for {}. Do not rank highlights. Split only what is evidenced. Game guidance: {} Candidate evidence: {})";
const std::string_view kKeyMomentRepairSystem =
    R"(You verify one possible decisive gameplay moment from focused evidence. Reject unsupported outcomes and return only JSON.)";
const std::string_view kKeyMomentRepairInstruction =
    R"(Verify decisive gameplay instants from focused frames. Attached frame timestamps in order: {}. Never infer a result from dialogue alone. Return one repair for every event_index. time_sec must be null when frames do not visibly confirm the decisive event. Events: {})";
const std::string_view kFrameTimestampsPrefix = "Attached frame timestamps in order: ";
const std::string_view kScoringCandidateLabel =
    "Visual evidence for candidate {} ({}s-{}s). Score only events visible inside this window.";
const std::string_view kHighlightScoringSystem =
    R"(You generate a game highlight script from long-video context. Return only JSON with scored highlights. Each candidate window may produce 0 to N highlights. Each item must include start_sec, end_sec, highlight_score, confidence, highlight_type, title, reason, evidence_summary, description, timeline, optional source_events, and session_index. title must be a short catchy headline matching the highlight. description must be a concise overview. timeline must describe the internal sequence of the chosen highlight with absolute start_sec/end_sec events inside the highlight window. source_events should reference verified event_timeline beats used. Prefer one highlight per payoff chain; do not emit one highlight per event. Do not include is_true_highlight and do not reject candidates; assign lower scores to static UI, setup, low-action, or uncertain moments. When event_timeline_context is provided, align highlight start_sec/end_sec with verified event boundaries instead of inventing tighter windows.)";
const std::string_view kHighlightScoringInstruction =
    R"(Candidate-local visual evidence frames are attached for the candidate windows. Use each candidate's evidence_asr_text and evidence_frame_timestamps_sec for time-specific claims. Do not borrow events from other candidates or later frames. Candidate audio is represented by evidence_asr_text, batch_asr_text, timestamped batch_asr_segments, audio-energy, and emotion-change signals. In batch_asr_segments, speaker identifies the diarized voice and is_local_speaker/speaker_label identify the streamer, using local enrollment when available and the longest-duration voice otherwise; preserve that distinction when attributing dialogue or reactions. Treat candidate start_sec/end_sec as recall windows only. event_timeline_context lists verified event beats, not final highlights. For each candidate window, output 0 to N highlights. Prefer one highlight that covers a setup -> action -> payoff -> reaction chain; do not split the same payoff into multiple highlights. If a window has two unrelated payoffs, you may output multiple highlights. If a real highlight exists, output absolute start_sec/end_sec inside that window; if the window has no clear highlight, give it a low score instead of inventing one. Each highlight start_sec/end_sec must cover every timeline beat and every source_events entry you describe. Do not quote or infer speech outside batch_asr_text, batch_asr_segments, or a candidate's evidence_asr_text. When quoting speech, ensure the quoted ASR segment overlaps the output highlight start_sec/end_sec. When event_timeline_context is provided, treat those verified event boundaries as ground truth. The final highlight bounds must cover every timeline beat you describe and every overlapping verified event needed to tell the story, including setup, payoff, looting, and reaction. Do not compress a multi-beat moment into a shorter window than the events require. Optionally include source_events on each highlight, referencing event_timeline start_sec/end_sec/event_type for beats you used. Score only the listed candidate segments. Do not invent segments outside those candidate windows. Do not decide true/false highlight status and never include is_true_highlight. You may adjust bounds slightly within the candidate window when visual or ASR context shows the event boundary. For every highlight, include highlight_score from 0 to 1, confidence from 0 to 1, highlight_type, title, reason, start_sec, end_sec, evidence_summary, description, timeline, session_index, and optional source_events. title must be a short catchy headline matching the highlight content. description must be a concise one-sentence overview without restating the full time range. timeline must be an ordered array of 2-5 events inside the final highlight window; every timeline item must include absolute start_sec, end_sec, and event. Only mention kills, downed enemies, eliminations, objectives, killcams, or dialogue when visible or stated inside that candidate's local evidence. Use high scores only for active gameplay, fights, kills, objective captures, or visibly exciting moments. Assign lower scores to static UI, setup, low-action, or uncertain moments instead of rejecting or inventing candidates.)";

std::string fill_prompt(std::string_view text, std::initializer_list<std::string_view> values) {
  std::string out;
  auto next = values.begin();
  size_t at = 0;
  while (at < text.size()) {
    size_t hole = text.find("{}", at);
    if (hole == std::string_view::npos || next == values.end()) break;
    out.append(text.substr(at, hole - at)).append(*next++);
    at = hole + 2;
  }
  out.append(text.substr(at));
  return out;
}

nlohmann::ordered_json event_localization_schema() {
  json key_moment_object = {{"type", "object"},
                            {"properties",
                             {{"time_sec", typed("number")},
                              {"type", typed("string")},
                              {"label", typed("string")},
                              {"confidence", typed("number")},
                              {"evidence", {{"type", "array"}, {"items", typed("string")}}}}},
                            {"required", {"time_sec", "type", "label", "confidence", "evidence"}}};
  json event = {{"type", "object"},
                {"properties",
                 {{"start_sec", typed("number")},
                  {"end_sec", typed("number")},
                  {"event_type", typed("string")},
                  {"visual_evidence", typed("string")},
                  {"asr_evidence", typed("string")},
                  {"confidence", typed("number")},
                  {"key_moment", {{"anyOf", {key_moment_object, typed("null")}}}}}},
                {"required", {"start_sec", "end_sec", "event_type", "visual_evidence", "asr_evidence", "confidence"}}};
  return sorted({{"type", "object"},
                 {"properties", {{"events", {{"type", "array"}, {"items", event}}}}},
                 {"required", {"events"}}});
}

nlohmann::ordered_json key_moment_repair_schema() {
  json item = {{"type", "object"},
               {"properties",
                {{"event_index", typed("integer")},
                 {"is_decisive_event", typed("boolean")},
                 {"event_type", typed("string")},
                 {"time_sec", {{"anyOf", {typed("number"), typed("null")}}}},
                 {"confidence", typed("number")},
                 {"evidence", {{"type", "array"}, {"items", typed("string")}}}}},
               {"required", {"event_index", "is_decisive_event", "event_type", "time_sec", "confidence", "evidence"}}};
  return sorted({{"type", "object"},
                 {"properties", {{"repairs", {{"type", "array"}, {"items", item}}}}},
                 {"required", {"repairs"}}});
}

nlohmann::ordered_json highlight_scoring_schema() {
  json beat = {
      {"type", "object"},
      {"properties", {{"start_sec", typed("number")}, {"end_sec", typed("number")}, {"event", typed("string")}}},
      {"required", {"start_sec", "end_sec", "event"}}};
  json item = {{"type", "object"},
               {"properties",
                {{"start_sec", typed("number")},
                 {"end_sec", typed("number")},
                 {"score", typed("number")},
                 {"highlight_score", typed("number")},
                 {"confidence", typed("number")},
                 {"title", typed("string")},
                 {"description", typed("string")},
                 {"reason", typed("string")},
                 {"evidence_summary", typed("string")},
                 {"timeline", {{"type", "array"}, {"minItems", 2}, {"maxItems", 5}, {"items", beat}}},
                 {"source_events", {{"type", "array"}, {"items", typed("object")}}},
                 {"highlight_type", typed("string")},
                 {"session_index", typed("integer")},
                 {"candidate_index", typed("integer")}}},
               {"required",
                {"start_sec", "end_sec", "highlight_score", "confidence", "title", "description", "reason",
                 "evidence_summary", "timeline", "highlight_type", "session_index"}}};
  return sorted({{"type", "object"},
                 {"properties", {{"summary", typed("string")}, {"highlights", {{"type", "array"}, {"items", item}}}}},
                 {"required", {"summary", "highlights"}}});
}

}  // namespace smart_clip::understanding
