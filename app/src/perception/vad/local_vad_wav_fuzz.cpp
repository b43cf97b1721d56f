// Fuzz target: the voice-activity detector's WAV reader. An accepted file gives one sample
// per pair of bytes after the header, each within -1..1.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "perception/vad/local_vad.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto samples = perception::vad::parse_wav(bytes);
  if (samples) {
    FUZZ_CHECK(samples->size() == (size - 44) / 2, "sample count");
    for (float s : *samples) FUZZ_CHECK(s >= -1.0f && s < 1.0f, "sample range");
  }
  return 0;
}
