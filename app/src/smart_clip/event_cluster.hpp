#pragma once
// One event candidate out of a group of close peak candidates, with the measures that rank it.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <vector>

namespace local_smart_clip {

std::optional<nlohmann::json> build_event_cluster(const std::vector<nlohmann::json>& members);

}  // namespace local_smart_clip
