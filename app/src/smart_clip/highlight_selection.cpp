#include "smart_clip/highlight_selection.hpp"

#include <nlohmann/json.hpp>

namespace local_smart_clip {

double keep_threshold_for_strategy(std::string_view) { return 0.4; }
double highlight_keep_value(const nlohmann::json&) { return 0; }
nlohmann::json fallback_highlight(const nlohmann::json&, uint64_t) { return nlohmann::json::object(); }
nlohmann::json merge_highlights(const nlohmann::json& last, const nlohmann::json&) { return last; }
uint64_t coverage_target(size_t, double) { return 0; }
std::vector<nlohmann::json> select_session_highlights(const std::vector<nlohmann::json>&,
                                                      const std::vector<nlohmann::json>&, uint64_t, double,
                                                      std::vector<nlohmann::json>&) {
  return {};
}
void apply_minimum_coverage(std::vector<nlohmann::json>&, std::vector<nlohmann::json>, size_t, double) {}

}  // namespace local_smart_clip
