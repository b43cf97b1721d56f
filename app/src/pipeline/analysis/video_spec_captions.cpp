/*
 * Gives constant caption results whatever the words or preferences are: an empty caption array, no
 * timed chunks, one value-initialised chunk and the segment type combat_payoff. The preset chooser
 * passed in is not called.
 */
#include "pipeline/analysis/video_spec_captions.hpp"

#include <nlohmann/json.hpp>

namespace local_analysis {

nlohmann::json build_video_spec_captions(const nlohmann::json&, const nlohmann::json&,
                                         const pipeline_config::ProductionPreferences&, const CaptionPresetChooser&) {
  return nlohmann::json::array();
}
std::vector<TimedCaptionChunk> timed_caption_chunks_from_words(const std::vector<TimedCaptionWord>&) { return {}; }
TimedCaptionChunk caption_chunk_from_words(const std::vector<TimedCaptionWord>&) { return {}; }
std::string video_spec_segment_type(const nlohmann::json&, const nlohmann::json&) { return "combat_payoff"; }

}  // namespace local_analysis
