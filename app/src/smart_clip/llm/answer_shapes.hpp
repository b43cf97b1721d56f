#pragma once
// The shapes the event-localization and highlight-scoring answers must have before a stage
// takes them (invalid input when it does not). Each is a response validator of the request policy: a breach is fed back
// to the model, which is asked again, instead of ending the stage with an unusable answer.
//
//   LlmJsonRequestPolicy policy;
//   policy.response_validator = validate_event_localization_answer;
#include <expected>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"

namespace smart_clip::llm {

// An object whose `events` is an array of objects.
std::expected<void, common::Error> validate_event_localization_answer(const nlohmann::ordered_json& response,
                                                                      const nlohmann::ordered_json& schema);
// An object whose `highlights` (or `highlighted_candidates`) is an array of objects.
std::expected<void, common::Error> validate_highlight_scoring_answer(const nlohmann::ordered_json& response,
                                                                     const nlohmann::ordered_json& schema);

}  // namespace smart_clip::llm
