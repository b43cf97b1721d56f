#pragma once
// Distinct event candidates per gameplay session out of the signal pool, and the rank-and-
// select stage that adds transcript and frame evidence to them.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <vector>

#include "smart_clip/discovery/candidate_records.hpp"
#include "smart_clip/signal_types.hpp"

namespace smart_clip::discovery {

std::vector<Candidate> select_distinct_candidates(std::vector<Candidate> pool, const nlohmann::json& sessions,
                                                  uint64_t max_per_hour);

std::vector<Candidate> rank_candidate_signals(std::vector<Candidate> pool, const nlohmann::json& transcript,
                                              const std::vector<TimedFrame>& frames, const nlohmann::json& sessions,
                                              uint64_t max_per_hour, uint64_t frame_budget);

}  // namespace smart_clip::discovery
