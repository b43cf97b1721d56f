#pragma once
// One event candidate out of a group of close peak candidates, with the measures that rank it.
#include <optional>
#include <vector>

#include "smart_clip/discovery/candidate_records.hpp"

namespace smart_clip::discovery {

std::optional<Candidate> build_event_cluster(const std::vector<Candidate>& members);

}  // namespace smart_clip::discovery
