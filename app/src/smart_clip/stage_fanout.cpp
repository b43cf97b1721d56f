#include "smart_clip/stage_fanout.hpp"

#include <nlohmann/json.hpp>

namespace local_smart_clip {

std::expected<std::vector<nlohmann::json>, std::string> parallel_map_ordered(const std::vector<nlohmann::json>&,
                                                                             uint64_t, const StageItemFn&) {
  return std::unexpected("not built yet");
}

}  // namespace local_smart_clip
