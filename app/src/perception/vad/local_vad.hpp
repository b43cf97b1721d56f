#pragma once
// Voice-activity detection with the Silero model embedded in the program: the stretches of
// speech in 16 kHz mono audio, for chunked speech recognition and speaker work. Runs in the
// caller's process, on its thread, with a CPU session of one thread created for every call.
//
//   auto segments = vad::speech_segments("audio.wav", onnx);   // (start s, duration s) pairs
//
// The window probabilities become segments through a hysteresis state machine measured in
// samples (segment_probabilities), then padding and merging; that part needs no model.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "perception/onnx_runtime.hpp"

namespace perception::vad {

inline constexpr uint32_t kSampleRate = 16000;
inline constexpr size_t kWindow = 512;
inline constexpr size_t kContext = 64;

// Tuning of the segmentation (samples unless stated).
inline constexpr float kSpeechThreshold = 0.4f;
inline constexpr float kSilenceThreshold = 0.25f;
inline constexpr uint64_t kMinSilence = 8000;
inline constexpr uint64_t kMinSpeech = 2400;
inline constexpr uint64_t kMaxSegment = 960000;
inline constexpr uint64_t kPadding = 4800;
inline constexpr uint64_t kMergeGap = 32000;

inline constexpr const char* kFormatError = "Silero VAD requires 16 kHz mono PCM16 WAV audio";

// (start seconds, duration seconds).
using Segments = std::vector<std::pair<double, double>>;

// A raw segment in samples, end exclusive.
struct SampleSpan {
  uint64_t start = 0;
  uint64_t end = 0;
  bool operator==(const SampleSpan&) const = default;
};

// The embedded model's bytes.
std::string_view embedded_model();
// A CPU session of the embedded model, ONNX Runtime loaded through `onnx`.
std::expected<perception::Session, common::Error> create_session(const perception::OnnxServices& onnx);

// Reads a 16 kHz mono 16-bit WAV file; the samples in -1..1. Other audio is invalid input
// (kFormatError); a file that cannot be read keeps the kind of read_file.
std::expected<std::vector<float>, common::Error> read_wav(const std::filesystem::path& path);
// The same over the file's bytes: the fixed 44-byte header is checked, the rest are samples.
std::expected<std::vector<float>, common::Error> parse_wav(std::string_view bytes);

// The speech segments of a WAV file.
std::expected<Segments, common::Error> speech_segments(const std::filesystem::path& path,
                                                       const perception::OnnxServices& onnx);
// The speech segments of 16 kHz samples; an empty list without loading ONNX Runtime.
std::expected<Segments, common::Error> speech_segments_for_samples(const std::vector<float>& samples,
                                                                   const perception::OnnxServices& onnx);
// One speech probability per window of 512 samples.
std::expected<std::vector<float>, common::Error> infer_probabilities(const std::vector<float>& samples,
                                                                     const perception::OnnxServices& onnx);

// The state machine over window probabilities for `sample_count` samples.
std::vector<SampleSpan> segment_probabilities(const std::vector<float>& probabilities, uint64_t sample_count);
// Padding of the raw segments, then merging.
std::vector<SampleSpan> pad_and_merge(const std::vector<SampleSpan>& raw, uint64_t sample_count);
Segments to_seconds(const std::vector<SampleSpan>& spans);

}  // namespace perception::vad
