#include "smart_clip/clip_intent.hpp"

#include <nlohmann/json.hpp>

namespace local_smart_clip {
uint8_t event_priority(std::string_view) { return 0; }
std::string infer_clip_intent(const nlohmann::json&, const std::vector<nlohmann::json>&) { return "generic_highlight"; }
std::string clip_beat_role(std::string_view) { return "context"; }
nlohmann::json normalize_clip_beats(const nlohmann::json&, const std::vector<nlohmann::json>&, double, double) {
  return nlohmann::json::array();
}
}  // namespace local_smart_clip
