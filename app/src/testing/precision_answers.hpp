#pragma once
// Answers of the language-model stand-in to precision requests, for tests of clip production.
#include <cstdint>
#include <utility>

#include <nlohmann/json.hpp>

namespace testing_support {

// A valid precision answer for a clip from `lo` to `hi` source milliseconds.
nlohmann::json precision_answer_for(uint64_t lo, uint64_t hi);
// The clip bounds a precision request's response schema carries.
std::pair<uint64_t, uint64_t> precision_request_bounds(const nlohmann::json& body);

}  // namespace testing_support
