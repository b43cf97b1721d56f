#pragma once
// The shapes the event-localization and highlight-scoring answers must have before a stage
// takes them. Each is a response validator of the request policy: a breach is fed back to the
// model, which is asked again, instead of ending the stage with an unusable answer.
//
//   LlmJsonRequestPolicy policy;
//   policy.response_validator = validate_event_localization_answer;
#include <expected>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace smart_clip::llm {

// An object whose `events` is an array of objects.
std::expected<void, std::string> validate_event_localization_answer(const nlohmann::ordered_json& response,
                                                                    const nlohmann::ordered_json& schema);
// An object whose `highlights` (or `highlighted_candidates`) is an array of objects.
std::expected<void, std::string> validate_highlight_scoring_answer(const nlohmann::ordered_json& response,
                                                                   const nlohmann::ordered_json& schema);

}  // namespace smart_clip::llm
