#include "smart_clip/precision_schema.hpp"

#include <nlohmann/json.hpp>

namespace local_smart_clip {
const std::string_view kPrecisionSystemPrompt = "";
const std::string_view kPrecisionWordTableNote = "";
const std::string_view kPrecisionSchemaLeadIn = "";
const std::string_view kPrecisionPromptClosing = "";
nlohmann::ordered_json precision_analysis_schema(uint64_t, uint64_t) { return nlohmann::ordered_json::object(); }
nlohmann::ordered_json precision_region_schema() { return nlohmann::ordered_json::object(); }
}  // namespace local_smart_clip
