#pragma once
// One event candidate out of a group of close peak candidates, with the measures that rank it.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <vector>

namespace smart_clip {

std::optional<nlohmann::json> build_event_cluster(const std::vector<nlohmann::json>& members);

}  // namespace smart_clip
