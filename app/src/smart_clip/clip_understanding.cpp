#include "smart_clip/clip_understanding.hpp"

#include <nlohmann/json.hpp>

namespace local_smart_clip {

nlohmann::json build_single_clip_understanding(const std::vector<TimedFrame>&, uint64_t, const nlohmann::json&,
                                               const std::vector<nlohmann::json>&, const std::vector<nlohmann::json>&,
                                               const std::vector<nlohmann::json>&) {
  return nlohmann::json::object();
}
void merge_prepared_clip_understanding(nlohmann::json&, const nlohmann::json&) {}
std::optional<nlohmann::json> best_overlapping_candidate(const std::vector<nlohmann::json>&, double, double) {
  return std::nullopt;
}
nlohmann::json normalize_clip_transcript(const nlohmann::json&, double, double) { return nlohmann::json::array(); }
uint64_t seconds_to_ms(double) { return 0; }

}  // namespace local_smart_clip
