// Fuzz target: the speaker-diarization worker's request file, as the worker reads it. What it
// accepts writes back to a request that reads again the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "perception/speaker_diarization/speaker_worker.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_round_trip(text, perception::speaker_diarization::read_request, perception::speaker_diarization::write_request);
  return 0;
}
