#include "testing/precision_answers.hpp"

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

}  // namespace testing_support
