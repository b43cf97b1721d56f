// Fuzz target: the WAV files speaker work reads. Whatever the bytes, the reader answers with
// samples or an error, and never more samples than the file has bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "perception/speaker_diarization/speaker_audio.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto wav = perception::speaker_diarization::parse_wav(bytes);
  if (wav) FUZZ_CHECK(wav->samples.size() <= size, "more samples than bytes");
  return 0;
}
