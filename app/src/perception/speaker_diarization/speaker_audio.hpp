#pragma once
// The extracted audio that speaker work reads: a RIFF/WAVE file of 16 kHz mono samples, integer
// (8 to 32 bits) or 32-bit float, as f32 values nominally in -1..1.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace perception::speaker_diarization {

struct WavSamples {
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  std::vector<float> samples;  // interleaved when there are several channels
};

// The header of a WAV file; its samples unless `header_only`. Errors are the reader's own text;
// `header_error` tells a header that could not be read from samples that could not be decoded.
struct WavError {
  std::string message;
  bool header_error = false;
  uint32_t sample_rate = 0;  // the header's, when it was read
  uint16_t channels = 0;
};
std::expected<WavSamples, WavError> parse_wav(std::string_view bytes);

// The samples of a 16 kHz mono WAV file, or the message that says why not.
std::expected<std::vector<float>, common::Error> read_audio_mono_16khz(const std::filesystem::path& path);

}  // namespace perception::speaker_diarization
