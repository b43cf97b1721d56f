#include "testing/precision_answers.hpp"

#include "smart_clip/understanding/understanding_prompts.hpp"
#include "testing/openai_stand_in.hpp"

namespace testing_support {

// A valid answer for the clip whose bounds the request's schema carries.
nlohmann::json precision_answer_for(uint64_t lo, uint64_t hi) {
  const uint64_t mid = (lo + hi) / 2;
  return nlohmann::json{
      {"beats_checked", true},
      {"motion_checked", true},
      {"reaction_checked", true},
      {"key_moment",
       {{"source_time_ms", mid}, {"type", "kill"}, {"label", "Kill"}, {"confidence", 0.9}, {"evidence", {"x"}}}},
      {"beats",
       {{{"role", "setup"}, {"label", "a"}, {"source_start_ms", lo}, {"source_end_ms", mid}, {"confidence", 0.8}},
        {{"role", "payoff"}, {"label", "b"}, {"source_start_ms", mid}, {"source_end_ms", hi}, {"confidence", 0.9}}}},
      {"motion_profile",
       {{{"source_start_ms", lo},
         {"source_end_ms", hi},
         {"intensity", 0.5},
         {"direction", "left"},
         {"evidence", "e"}}}},
      {"reaction_windows",
       {{{"source_start_ms", lo}, {"source_end_ms", hi}, {"confidence", 0.8}, {"kind", "laugh"}, {"evidence", "e"}}}},
      {"visual_layout",
       {{"gameplay_checked", true},
        {"target_checked", true},
        {"gameplay",
         {{"bbox", {{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}}}, {"confidence", 0.9}, {"evidence", "g"}}},
        {"targets",
         {{{"bbox", {{"x", 0.4}, {"y", 0.4}, {"width", 0.1}, {"height", 0.1}}},
           {"confidence", 0.8},
           {"evidence", "t"}}}}}},
      {"share_copy", {{"title", "Clean kill"}, {"description", "A clean kill."}, {"hashtags", {"gg"}}}}};
}

std::pair<uint64_t, uint64_t> precision_request_bounds(const nlohmann::json& body) {
  const nlohmann::json& beats = body.at("response_format").at("schema").at("properties").at("beats");
  const nlohmann::json& start = beats["items"]["properties"]["source_start_ms"];
  return {start["minimum"].get<uint64_t>(), start["maximum"].get<uint64_t>()};
}

// The scoring stand-in: every scoring request gets one highlight over its candidate, scored by
// `score_of(candidate start)` and titled with the start; precision requests get a valid answer
// for their clip; everything else the smallest instance of its schema.
void answer_with_scores(OpenAiStandIn& server, std::function<double(double)> score_of) {
  server.answer_with([score_of](const nlohmann::json& body) -> std::optional<OpenAiStandIn::Reply> {
    const nlohmann::json* messages = body.is_object() && body.contains("messages") ? &body["messages"] : nullptr;
    if (!messages || messages->empty()) return std::nullopt;
    const nlohmann::json system = (*messages)[0].value("content", nlohmann::json());
    if (system.is_string() && system.get<std::string>().starts_with("You refine one game highlight clip")) {
      const auto [lo, hi] = precision_request_bounds(body);
      return OpenAiStandIn::Reply{.body = OpenAiStandIn::completion(precision_answer_for(lo, hi).dump())};
    }
    if (system != nlohmann::json(std::string(smart_clip::understanding::kHighlightScoringSystem))) return std::nullopt;
    const std::string marker = "Structured highlight strategy and evidence:\n";
    for (const auto& message : *messages) {
      if (!message["content"].is_array()) continue;
      for (const auto& part : message["content"]) {
        const std::string text = part.value("text", "");
        const auto at = text.find(marker);
        if (at == std::string::npos) continue;
        const auto end = text.find('\n', at + marker.size());
        const nlohmann::json candidate =
            nlohmann::json::parse(text.substr(at + marker.size(), end - at - marker.size()))["candidates"][0];
        const double s = candidate["start_sec"], e = candidate["end_sec"];
        const nlohmann::json answer = {{"summary", "scored"},
                                       {"highlights",
                                        {{{"start_sec", s},
                                          {"end_sec", e},
                                          {"highlight_score", score_of(s)},
                                          {"confidence", 0.9},
                                          {"title", "clip at " + std::to_string(static_cast<int>(s))},
                                          {"description", "A fight."},
                                          {"reason", "A fight."},
                                          {"evidence_summary", "A fight."},
                                          {"highlight_type", "combat"},
                                          {"session_index", candidate.value("session_index", 0)},
                                          {"timeline",
                                           {{{"start_sec", s}, {"end_sec", (s + e) / 2}, {"event", "push"}},
                                            {{"start_sec", (s + e) / 2}, {"end_sec", e}, {"event", "wipe"}}}}}}}};
        return OpenAiStandIn::Reply{.body = OpenAiStandIn::completion(answer.dump())};
      }
    }
    return std::nullopt;
  });
  server.answer_from_schema();
}

}  // namespace testing_support
