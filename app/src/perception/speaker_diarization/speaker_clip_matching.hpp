#pragma once
// Which speaker of each clip is the main voice of the whole recording: every clip of a clips
// document is diarized on its own and each clip speaker's embedding is compared with the
// recording's primary speaker embedding. Each processed clip gets a `speaker_matching` record;
// clips whose record already holds a final status are left as they are.
//
//   auto updated = local_speaker_diarization::match_clips(samples, document, primary, engine);
#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "perception/speaker_diarization/speaker_diarization.hpp"

namespace perception::speaker_diarization {

inline constexpr float kMinPrimaryCosine = 0.5f;
inline constexpr const char* kVadName = "silero-v6.2-onnx-asrbenchmark-v2";

// The models one clip runs through. The native engine runs the voice-activity detector, the
// sherpa-onnx diarizer and extractor; tests script segments and embeddings.
class ClipSpeakerEngine {
 public:
  virtual ~ClipSpeakerEngine() = default;
  // Speech segments of 16 kHz samples, relative to their start, or the detector's error.
  virtual std::expected<SpeechSegments, common::Error> speech_segments(const std::vector<float>& samples) = 0;
  // One diarization run over speech-only samples, or its error text.
  virtual std::expected<DiarizationResult, common::Error> diarize(const std::vector<float>& samples) = 0;
  // The extractor of the last run's embedding configuration; nullptr when it cannot be made.
  virtual std::unique_ptr<EmbeddingExtractor> create_extractor() = 0;
};

// A copy of the document with its clips matched; a document without `clips` comes back as it is.
nlohmann::json match_clips(const std::vector<float>& samples, const nlohmann::json& document,
                           const Embedding& primary_embedding, ClipSpeakerEngine& engine);

}  // namespace perception::speaker_diarization
