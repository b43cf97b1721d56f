#include "smart_clip/event_timeline.hpp"

#include <nlohmann/json.hpp>

namespace local_smart_clip {

nlohmann::json TimelineEvent::to_json() const { return nlohmann::json::object(); }
nlohmann::json CandidateTimeline::to_json() const { return nlohmann::json::object(); }
nlohmann::json EventTimelineDocument::to_json() const { return nlohmann::json::object(); }
std::expected<EventTimelineDocument, std::string> localize_events(const EventLocalizationInputs&) {
  return std::unexpected("not built yet");
}
std::expected<nlohmann::json, std::string> localize_candidate(const EventLocalizationInputs&, size_t) {
  return std::unexpected("not built yet");
}
std::expected<std::vector<TimelineEvent>, std::string> normalize_and_repair_events(const EventRepairInputs&,
                                                                                   const std::vector<nlohmann::json>&) {
  return std::unexpected("not built yet");
}
std::vector<TimelineEvent> normalize_timeline_events(const nlohmann::json&, const std::vector<nlohmann::json>&) {
  return {};
}
bool event_needs_repair(const TimelineEvent&) { return false; }
void apply_key_moment_repairs(std::vector<TimelineEvent>&, const nlohmann::json&) {}
std::expected<std::vector<nlohmann::json>, std::string> localization_answer_events(const nlohmann::json&, size_t) {
  return std::unexpected("not built yet");
}

}  // namespace local_smart_clip
