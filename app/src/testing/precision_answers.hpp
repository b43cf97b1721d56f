#pragma once
// Answers of the language-model stand-in to scoring and precision requests, for tests of clip
// production.
#include <cstdint>
#include <functional>
#include <utility>

#include <nlohmann/json.hpp>

namespace testing_support {

// A valid precision answer for a clip from `lo` to `hi` source milliseconds.
nlohmann::json precision_answer_for(uint64_t lo, uint64_t hi);
// The clip bounds a precision request's response schema carries.
std::pair<uint64_t, uint64_t> precision_request_bounds(const nlohmann::json& body);

class OpenAiStandIn;
// Scripts `server`: every scoring request gets one highlight over its candidate, scored by
// `score_of(candidate start)` and titled "clip at <start>"; precision requests get a valid
// answer for their clip; everything else the smallest instance of its schema.
void answer_with_scores(OpenAiStandIn& server, std::function<double(double)> score_of);

}  // namespace testing_support
