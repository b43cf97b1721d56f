#include "smart_clip/clip_events.hpp"

#include <nlohmann/json.hpp>

namespace local_smart_clip {

std::vector<nlohmann::json> normalize_clip_events(const nlohmann::json&, double, double) { return {}; }

}  // namespace local_smart_clip
