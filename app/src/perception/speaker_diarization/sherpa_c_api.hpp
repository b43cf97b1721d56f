#pragma once
// The records and entry points of sherpa-onnx's C interface that speaker work uses, declared
// field by field from the library's public header "sherpa-onnx/c-api/c-api.h" of the pinned
// release (kSherpaVersion: the tag v1.13.8, commit 11afbd009a7f, which the library itself
// reports through SherpaOnnxGetGitSha1). No header of the library ships in its npm package, so
// the declarations are our own; beside each record stand its size and the offsets of its
// fields on x86-64 as that header lays them out (checked against the library's machine code:
// SherpaOnnxCreateOfflineSpeakerDiarization reads the clustering's third field at 0x40 and
// the two durations at 0x44 and 0x48). The static_asserts hold the declarations to those
// figures, and the figures to the release they were taken from: a new pin does not compile
// until its header's figures are written here.
//
// Internal to the speaker engine (speaker_native.cpp and its tests).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "perception/speaker_diarization/speaker_native.hpp"

extern "C" {

// The pyannote segmentation model. window_shift_ratio arrived in 1.13.6; 0 lets the library
// choose its default.
struct SherpaOnnxOfflineSpeakerSegmentationPyannoteModelConfig {
  const char* model;
  float window_shift_ratio;
};

struct SherpaOnnxOfflineSpeakerSegmentationModelConfig {
  SherpaOnnxOfflineSpeakerSegmentationPyannoteModelConfig pyannote;
  int32_t num_threads;
  int32_t debug;  // non-zero: the library prints the configuration it was given
  const char* provider;
};

struct SherpaOnnxSpeakerEmbeddingExtractorConfig {
  const char* model;
  int32_t num_threads;
  int32_t debug;
  const char* provider;
};

// compute_confidence arrived in 1.13.8: non-zero asks for a confidence per result segment.
struct SherpaOnnxFastClusteringConfig {
  int32_t num_clusters;
  float threshold;
  int32_t compute_confidence;
};

struct SherpaOnnxOfflineSpeakerDiarizationConfig {
  SherpaOnnxOfflineSpeakerSegmentationModelConfig segmentation;
  SherpaOnnxSpeakerEmbeddingExtractorConfig embedding;
  SherpaOnnxFastClusteringConfig clustering;
  float min_duration_on;
  float min_duration_off;
};

// One entry of the array SherpaOnnxOfflineSpeakerDiarizationResultSortByStartTime returns.
struct SherpaOnnxOfflineSpeakerDiarizationSegment {
  float start;
  float end;
  int32_t speaker;
  float confidence;  // computed only when the clustering asked for it
};

struct SherpaOnnxOfflineSpeakerDiarization;
struct SherpaOnnxOfflineSpeakerDiarizationResult;
struct SherpaOnnxSpeakerEmbeddingExtractor;
struct SherpaOnnxOnlineStream;

}  // extern "C"

namespace perception::speaker_diarization {

// The figures of the header named above, for the release they were read from.
namespace sherpa_layout {
inline constexpr std::string_view kRelease = "1.13.8";
inline constexpr std::string_view kReleaseCommit = "11afbd009a7f8c08f4bcf2fc1b265d0df4670fbf";

inline constexpr size_t kPyannoteSize = 16;
inline constexpr size_t kPyannoteModel = 0, kPyannoteWindowShiftRatio = 8;

inline constexpr size_t kSegmentationSize = 32;
inline constexpr size_t kSegmentationPyannote = 0, kSegmentationNumThreads = 16, kSegmentationDebug = 20,
                        kSegmentationProvider = 24;

inline constexpr size_t kEmbeddingSize = 24;
inline constexpr size_t kEmbeddingModel = 0, kEmbeddingNumThreads = 8, kEmbeddingDebug = 12, kEmbeddingProvider = 16;

inline constexpr size_t kClusteringSize = 12;
inline constexpr size_t kClusteringNumClusters = 0, kClusteringThreshold = 4, kClusteringComputeConfidence = 8;

inline constexpr size_t kDiarizationSize = 80;
inline constexpr size_t kDiarizationSegmentation = 0, kDiarizationEmbedding = 32, kDiarizationClustering = 56,
                        kDiarizationMinDurationOn = 68, kDiarizationMinDurationOff = 72;

inline constexpr size_t kSegmentSize = 16;
inline constexpr size_t kSegmentStart = 0, kSegmentEnd = 4, kSegmentSpeaker = 8, kSegmentConfidence = 12;
}  // namespace sherpa_layout

static_assert(sherpa_layout::kRelease == std::string_view(kSherpaVersion),
              "the sherpa-onnx records are declared for another release: take the new release's figures from its "
              "c-api.h before moving the pin");

static_assert(sizeof(SherpaOnnxOfflineSpeakerSegmentationPyannoteModelConfig) == sherpa_layout::kPyannoteSize);
static_assert(offsetof(SherpaOnnxOfflineSpeakerSegmentationPyannoteModelConfig, model) ==
              sherpa_layout::kPyannoteModel);
static_assert(offsetof(SherpaOnnxOfflineSpeakerSegmentationPyannoteModelConfig, window_shift_ratio) ==
              sherpa_layout::kPyannoteWindowShiftRatio);

static_assert(sizeof(SherpaOnnxOfflineSpeakerSegmentationModelConfig) == sherpa_layout::kSegmentationSize);
static_assert(offsetof(SherpaOnnxOfflineSpeakerSegmentationModelConfig, pyannote) ==
              sherpa_layout::kSegmentationPyannote);
static_assert(offsetof(SherpaOnnxOfflineSpeakerSegmentationModelConfig, num_threads) ==
              sherpa_layout::kSegmentationNumThreads);
static_assert(offsetof(SherpaOnnxOfflineSpeakerSegmentationModelConfig, debug) == sherpa_layout::kSegmentationDebug);
static_assert(offsetof(SherpaOnnxOfflineSpeakerSegmentationModelConfig, provider) ==
              sherpa_layout::kSegmentationProvider);

static_assert(sizeof(SherpaOnnxSpeakerEmbeddingExtractorConfig) == sherpa_layout::kEmbeddingSize);
static_assert(offsetof(SherpaOnnxSpeakerEmbeddingExtractorConfig, model) == sherpa_layout::kEmbeddingModel);
static_assert(offsetof(SherpaOnnxSpeakerEmbeddingExtractorConfig, num_threads) == sherpa_layout::kEmbeddingNumThreads);
static_assert(offsetof(SherpaOnnxSpeakerEmbeddingExtractorConfig, debug) == sherpa_layout::kEmbeddingDebug);
static_assert(offsetof(SherpaOnnxSpeakerEmbeddingExtractorConfig, provider) == sherpa_layout::kEmbeddingProvider);

static_assert(sizeof(SherpaOnnxFastClusteringConfig) == sherpa_layout::kClusteringSize);
static_assert(offsetof(SherpaOnnxFastClusteringConfig, num_clusters) == sherpa_layout::kClusteringNumClusters);
static_assert(offsetof(SherpaOnnxFastClusteringConfig, threshold) == sherpa_layout::kClusteringThreshold);
static_assert(offsetof(SherpaOnnxFastClusteringConfig, compute_confidence) ==
              sherpa_layout::kClusteringComputeConfidence);

static_assert(sizeof(SherpaOnnxOfflineSpeakerDiarizationConfig) == sherpa_layout::kDiarizationSize);
static_assert(offsetof(SherpaOnnxOfflineSpeakerDiarizationConfig, segmentation) ==
              sherpa_layout::kDiarizationSegmentation);
static_assert(offsetof(SherpaOnnxOfflineSpeakerDiarizationConfig, embedding) == sherpa_layout::kDiarizationEmbedding);
static_assert(offsetof(SherpaOnnxOfflineSpeakerDiarizationConfig, clustering) == sherpa_layout::kDiarizationClustering);
static_assert(offsetof(SherpaOnnxOfflineSpeakerDiarizationConfig, min_duration_on) ==
              sherpa_layout::kDiarizationMinDurationOn);
static_assert(offsetof(SherpaOnnxOfflineSpeakerDiarizationConfig, min_duration_off) ==
              sherpa_layout::kDiarizationMinDurationOff);

static_assert(sizeof(SherpaOnnxOfflineSpeakerDiarizationSegment) == sherpa_layout::kSegmentSize);
static_assert(offsetof(SherpaOnnxOfflineSpeakerDiarizationSegment, start) == sherpa_layout::kSegmentStart);
static_assert(offsetof(SherpaOnnxOfflineSpeakerDiarizationSegment, end) == sherpa_layout::kSegmentEnd);
static_assert(offsetof(SherpaOnnxOfflineSpeakerDiarizationSegment, speaker) == sherpa_layout::kSegmentSpeaker);
static_assert(offsetof(SherpaOnnxOfflineSpeakerDiarizationSegment, confidence) == sherpa_layout::kSegmentConfidence);

// The entry points, resolved once when the library is opened.
struct SherpaFunctions {
  const char* (*version)();
  const char* (*git_sha1)();
  const SherpaOnnxOfflineSpeakerDiarization* (*create_diarization)(const SherpaOnnxOfflineSpeakerDiarizationConfig*);
  void (*destroy_diarization)(const SherpaOnnxOfflineSpeakerDiarization*);
  int32_t (*sample_rate)(const SherpaOnnxOfflineSpeakerDiarization*);
  const SherpaOnnxOfflineSpeakerDiarizationResult* (*process)(const SherpaOnnxOfflineSpeakerDiarization*, const float*,
                                                              int32_t);
  int32_t (*num_speakers)(const SherpaOnnxOfflineSpeakerDiarizationResult*);
  int32_t (*num_segments)(const SherpaOnnxOfflineSpeakerDiarizationResult*);
  const SherpaOnnxOfflineSpeakerDiarizationSegment* (*sort_by_start)(const SherpaOnnxOfflineSpeakerDiarizationResult*);
  void (*destroy_segments)(const SherpaOnnxOfflineSpeakerDiarizationSegment*);
  void (*destroy_result)(const SherpaOnnxOfflineSpeakerDiarizationResult*);
  const SherpaOnnxSpeakerEmbeddingExtractor* (*create_extractor)(const SherpaOnnxSpeakerEmbeddingExtractorConfig*);
  void (*destroy_extractor)(const SherpaOnnxSpeakerEmbeddingExtractor*);
  int32_t (*dim)(const SherpaOnnxSpeakerEmbeddingExtractor*);
  const SherpaOnnxOnlineStream* (*create_stream)(const SherpaOnnxSpeakerEmbeddingExtractor*);
  void (*destroy_stream)(const SherpaOnnxOnlineStream*);
  void (*accept_waveform)(const SherpaOnnxOnlineStream*, int32_t, const float*, int32_t);
  int32_t (*is_ready)(const SherpaOnnxSpeakerEmbeddingExtractor*, const SherpaOnnxOnlineStream*);
  const float* (*compute)(const SherpaOnnxSpeakerEmbeddingExtractor*, const SherpaOnnxOnlineStream*);
  void (*destroy_embedding)(const float*);
};

// The configuration of one diarization run as the library is handed it: the values of
// speaker_native.hpp, the two model paths and the provider (which must outlive the record).
SherpaOnnxOfflineSpeakerDiarizationConfig diarization_config(const std::string& segmentation_model,
                                                             const ExtractorConfig& extractor, int32_t thread_count,
                                                             const std::string& provider);
SherpaOnnxSpeakerEmbeddingExtractorConfig extractor_config(const ExtractorConfig& config);

}  // namespace perception::speaker_diarization
