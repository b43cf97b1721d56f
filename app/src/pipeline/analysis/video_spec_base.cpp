/*
 * Gives constant pieces of a video spec whatever the inputs are: an empty object for the base,
 * empty arrays for segments and speaker tracks, and an intensity of 3.
 */
#include "pipeline/analysis/video_spec_base.hpp"

#include <nlohmann/json.hpp>

namespace local_analysis {

nlohmann::json build_base_video_spec(const BaseVideoSpecInputs&) { return nlohmann::json::object(); }
nlohmann::json build_video_spec_segments(const nlohmann::json&, const nlohmann::json&, const std::string&) {
  return nlohmann::json::array();
}
nlohmann::json build_video_spec_speaker_tracks(const nlohmann::json&, const nlohmann::json&) {
  return nlohmann::json::array();
}
int64_t video_spec_intensity(const nlohmann::json&, const nlohmann::json&) { return 3; }

}  // namespace local_analysis
