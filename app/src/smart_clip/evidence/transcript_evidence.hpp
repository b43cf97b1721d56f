#pragma once
// What was said during a time window, cut out of the transcript document.
#include <nlohmann/json_fwd.hpp>

#include <string>
#include <utility>
#include <vector>

namespace smart_clip::evidence {

// Texts of the segments overlapping (start, end), joined with single spaces.
std::string transcript_text_for_window(const nlohmann::json& transcript, double start, double end);

// Every overlapping (segment, window) pair clipped to the window, segment order first.
std::vector<nlohmann::json> strict_asr_segments_for_windows(const nlohmann::json& transcript,
                                                            const std::vector<std::pair<double, double>>& windows);
std::string strict_asr_text_for_windows(const nlohmann::json& transcript,
                                        const std::vector<std::pair<double, double>>& windows);

// The untrimmed `text` of every value whose trimmed `text` is not empty.
std::vector<std::string> non_blank_segment_texts(const std::vector<nlohmann::json>& values);

}  // namespace smart_clip::evidence
