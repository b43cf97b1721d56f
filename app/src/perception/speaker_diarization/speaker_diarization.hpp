#pragma once
// Speaker diarization primitives: who speaks when in 16 kHz mono audio whose speech has been
// found by the voice-activity detector, one embedding per speaker, and the consolidation of the
// speakers to at most four voices. Runs on the caller's one thread.
//
//   auto masked = local_speaker_diarization::mask_to_speech(samples, segments);
//   auto turns = local_speaker_diarization::turns_from_result(result);
//   turns = local_speaker_diarization::constrain_speaker_count(masked, turns, extractor);
//
// The native diarizer and embedding extractor sit behind the small interfaces below, so the
// logic over segments and embeddings runs with scripted stand-ins as well as with the models.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace perception::speaker_diarization {

inline constexpr uint32_t kSampleRate = 16000;
// At most 30 seconds of one speaker's audio go into its embedding.
inline constexpr size_t kMaxEmbeddingSamples = 480000;
// Turns longer than this lose the margin at both ends before their audio is taken.
inline constexpr double kMarginTurnLength = 0.3;
inline constexpr double kEmbeddingMargin = 0.15;
// One second of silence is added at a time, at most this often, until a stream is ready.
inline constexpr int kMaxSilencePadding = 10;
inline constexpr size_t kMaxSpeakerCount = 4;
inline constexpr float kMergeSimilarity = 0.72f;

// (start seconds, duration seconds), relative to the analysed samples.
using SpeechSegments = std::vector<std::pair<double, double>>;

struct SpeakerTurn {
  std::string speaker;  // "SPEAKER_00", "SPEAKER_01", ...
  double start = 0.0;   // seconds from the start of the analysed samples
  double end = 0.0;
  bool operator==(const SpeakerTurn&) const = default;
};

// One segment of the native diarization result.
struct DiarizedSegment {
  float start = 0.0f;
  float end = 0.0f;
  int32_t speaker = 0;
};

struct DiarizationResult {
  int32_t speaker_count = 0;              // the raw count before any constraint
  std::vector<DiarizedSegment> segments;  // sorted by start time
};

using Embedding = std::vector<float>;
using SpeakerDurations = std::map<std::string, double>;
using SpeakerSamples = std::map<std::string, std::vector<float>>;

// One piece of audio fed to the embedding model. Owned by the code that created it.
class EmbeddingStream {
 public:
  virtual ~EmbeddingStream() = default;
  virtual void accept_waveform(std::span<const float> samples) = 0;
  virtual bool is_ready() = 0;
  // The embedding, or nothing when the model computed none.
  virtual std::optional<Embedding> compute() = 0;
};

// The speaker-embedding extractor. Used from one thread.
class EmbeddingExtractor {
 public:
  virtual ~EmbeddingExtractor() = default;
  // A new stream, or nullptr when the model could not make one.
  virtual std::unique_ptr<EmbeddingStream> create_stream() = 0;
};

// Everything outside the speech segments becomes 0; the length stays, so times stay aligned.
std::vector<float> mask_to_speech(const std::vector<float>& samples, const SpeechSegments& segments);
// The result's turns in start order; segments that end at or before their start are skipped.
std::vector<SpeakerTurn> turns_from_result(const DiarizationResult& result);
std::string speaker_label(int32_t speaker_number);
SpeakerDurations speaker_durations(const std::vector<SpeakerTurn>& turns);
SpeakerSamples embedding_samples_by_speaker(const std::vector<float>& samples,
                                            const std::vector<SpeakerTurn>& turns);
std::expected<Embedding, common::Error> embedding_for_audio(EmbeddingExtractor& extractor,
                                                            const std::vector<float>& samples);
void l2_normalize(Embedding& embedding);
// -1 for empty or mismatched embeddings and for a zero norm; else clamped to -1..1.
float cosine(const Embedding& a, const Embedding& b);

// The turns with their speakers merged by voice and brought down to at most four; same count,
// order and times. Cannot fail: a speaker without an embedding joins the dominant voice.
std::vector<SpeakerTurn> constrain_speaker_count(const std::vector<float>& samples,
                                                 const std::vector<SpeakerTurn>& turns,
                                                 EmbeddingExtractor& extractor);

// Half away from zero to the nearest sample index; negative values become 0.
size_t sample_index(double seconds);
// round(x * 1e6) / 1e6, halves away from zero.
double round6(double x);

}  // namespace perception::speaker_diarization
