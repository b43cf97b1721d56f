#pragma once
// The fixed texts and response schemas of the understanding requests: event localization,
// key-moment verification and highlight scoring. Kept in one place; a test holds their exact bytes.
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace local_smart_clip::prompts {

extern const std::string_view kEventLocalizationSystem;
// Placeholders: game name, game guidance, candidate evidence (compact JSON).
extern const std::string_view kEventLocalizationInstruction;
extern const std::string_view kKeyMomentRepairSystem;
// Placeholders: frame timestamps, events (compact JSON).
extern const std::string_view kKeyMomentRepairInstruction;
extern const std::string_view kHighlightScoringSystem;
extern const std::string_view kHighlightScoringInstruction;

nlohmann::ordered_json event_localization_schema();
nlohmann::ordered_json key_moment_repair_schema();
nlohmann::ordered_json highlight_scoring_schema();

}  // namespace local_smart_clip::prompts
