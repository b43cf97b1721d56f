#include "smart_clip/highlight_record.hpp"

#include <nlohmann/json.hpp>

namespace local_smart_clip {

double highlight_score(const nlohmann::json&) { return 0; }
bool highlights_represent_same_window(const nlohmann::json&, const nlohmann::json&) { return false; }
std::string time_label(double) { return {}; }
std::string time_range_label(double, double) { return {}; }
bool looks_like_internal_highlight_identifier(std::string_view) { return false; }
nlohmann::json enrich_highlight_detail(nlohmann::json highlight) { return highlight; }

}  // namespace local_smart_clip
