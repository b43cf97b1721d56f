#include "smart_clip/highlight_script.hpp"

#include <nlohmann/json.hpp>

namespace local_smart_clip {

std::expected<nlohmann::json, std::string> generate_highlights_for_sessions(const HighlightScriptInputs&) {
  return std::unexpected("not built yet");
}
std::expected<nlohmann::json, std::string> generate_highlights(
    std::string_view, std::string_view, const nlohmann::json&, const std::vector<nlohmann::json>&, double,
    const std::vector<TimedFrame>&, const nlohmann::json&, const nlohmann::json&, std::string_view, std::string_view) {
  return std::unexpected("not built yet");
}
nlohmann::json highlight_scoring_evidence(std::string_view, const nlohmann::json&, const std::vector<nlohmann::json>&,
                                          double, const nlohmann::json&, const nlohmann::json&, std::string_view) {
  return nlohmann::json::object();
}
nlohmann::json event_timeline_context(const nlohmann::json&, const std::vector<nlohmann::json>&) {
  return nlohmann::json::array();
}
std::string highlight_batch_file_name(uint64_t, uint64_t) { return {}; }
std::string highlight_batch_request_label(uint64_t, uint64_t) { return {}; }

}  // namespace local_smart_clip
