#pragma once
// The fixed texts and response schemas of the understanding requests: event localization,
// key-moment verification and highlight scoring. Kept in one place; a test holds their exact bytes.
#include <initializer_list>
#include <string>
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace smart_clip::understanding {

extern const std::string_view kEventLocalizationSystem;
// Placeholders: game name, game guidance, candidate evidence (compact JSON).
extern const std::string_view kEventLocalizationInstruction;
extern const std::string_view kKeyMomentRepairSystem;
// Placeholders: frame timestamps, events (compact JSON).
extern const std::string_view kKeyMomentRepairInstruction;
// Followed by the frame times ("12.500s, 13.000s").
extern const std::string_view kFrameTimestampsPrefix;
// Placeholders: candidate number, window start, window end (3 decimals each).
extern const std::string_view kScoringCandidateLabel;
extern const std::string_view kHighlightScoringSystem;
extern const std::string_view kHighlightScoringInstruction;

// The text with each "{}" replaced by the next value, left to right (braces inside the values
// are never taken for placeholders).
std::string fill_prompt(std::string_view text, std::initializer_list<std::string_view> values);

nlohmann::ordered_json event_localization_schema();
nlohmann::ordered_json key_moment_repair_schema();
nlohmann::ordered_json highlight_scoring_schema();

}  // namespace smart_clip::understanding
