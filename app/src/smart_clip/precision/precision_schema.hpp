#pragma once
// The precision request's fixed texts and the JSON schema of its answer. Only the two clip
// bounds (source milliseconds) vary; every millisecond field of the schema carries them, and
// the answer's validator reads them back from properties.beats.items.properties.source_start_ms.
#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace smart_clip::precision {

nlohmann::ordered_json precision_analysis_schema(uint64_t min_ms, uint64_t max_ms);
nlohmann::ordered_json precision_region_schema();

// The system prompt (564 characters), the note that introduces transcript word tables (240)
// and the lead-in of the schema item (928), exactly as sent.
extern const std::string_view kPrecisionSystemPrompt;
extern const std::string_view kPrecisionWordTableNote;
extern const std::string_view kPrecisionSchemaLeadIn;
// The closing text of the user prompt.
extern const std::string_view kPrecisionPromptClosing;

}  // namespace smart_clip::precision
