#pragma once
// The events of one clip in source milliseconds, from the event lists its highlight carries
// (source_events, events, timeline): cut to the clip, one key-moment instant each, duplicates
// dropped, ordered by key-moment time. Never fails.
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace smart_clip::understanding {

std::vector<nlohmann::json> normalize_clip_events(const nlohmann::json& highlight, double clip_start, double clip_end);

}  // namespace smart_clip::understanding
