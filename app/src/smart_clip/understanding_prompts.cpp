#include "smart_clip/understanding_prompts.hpp"

#include <nlohmann/json.hpp>

namespace local_smart_clip::prompts {

const std::string_view kEventLocalizationSystem = "";
const std::string_view kEventLocalizationInstruction = "";
const std::string_view kKeyMomentRepairSystem = "";
const std::string_view kKeyMomentRepairInstruction = "";
const std::string_view kHighlightScoringSystem = "";
const std::string_view kHighlightScoringInstruction = "";

nlohmann::ordered_json event_localization_schema() { return nlohmann::ordered_json::object(); }
nlohmann::ordered_json key_moment_repair_schema() { return nlohmann::ordered_json::object(); }
nlohmann::ordered_json highlight_scoring_schema() { return nlohmann::ordered_json::object(); }

}  // namespace local_smart_clip::prompts
