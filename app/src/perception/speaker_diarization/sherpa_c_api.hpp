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
inline constexpr std::string_view kSherpaLayoutRelease = "1.13.8";
inline constexpr std::string_view kSherpaLayoutCommit = "11afbd009a7f8c08f4bcf2fc1b265d0df4670fbf";

inline constexpr size_t kSherpaPyannoteSize = 16;
inline constexpr size_t kSherpaPyannoteModel = 0, kSherpaPyannoteWindowShiftRatio = 8;

inline constexpr size_t kSherpaSegmentationSize = 32;
inline constexpr size_t kSherpaSegmentationPyannote = 0, kSherpaSegmentationNumThreads = 16,
                        kSherpaSegmentationDebug = 20, kSherpaSegmentationProvider = 24;

inline constexpr size_t kSherpaEmbeddingSize = 24;
inline constexpr size_t kSherpaEmbeddingModel = 0, kSherpaEmbeddingNumThreads = 8, kSherpaEmbeddingDebug = 12,
                        kSherpaEmbeddingProvider = 16;

inline constexpr size_t kSherpaClusteringSize = 12;
inline constexpr size_t kSherpaClusteringNumClusters = 0, kSherpaClusteringThreshold = 4,
                        kSherpaClusteringComputeConfidence = 8;

inline constexpr size_t kSherpaDiarizationSize = 80;
inline constexpr size_t kSherpaDiarizationSegmentation = 0, kSherpaDiarizationEmbedding = 32,
                        kSherpaDiarizationClustering = 56, kSherpaDiarizationMinDurationOn = 68,
                        kSherpaDiarizationMinDurationOff = 72;

inline constexpr size_t kSherpaSegmentSize = 16;
inline constexpr size_t kSherpaSegmentStart = 0, kSherpaSegmentEnd = 4, kSherpaSegmentSpeaker = 8,
                        kSherpaSegmentConfidence = 12;

static_assert(kSherpaLayoutRelease == std::string_view(kSherpaVersion),
              "the sherpa-onnx records are declared for another release: take the new release's figures from its "
              "c-api.h before moving the pin");

static_assert(sizeof(SherpaOnnxOfflineSpeakerSegmentationPyannoteModelConfig) == kSherpaPyannoteSize);
static_assert(offsetof(SherpaOnnxOfflineSpeakerSegmentationPyannoteModelConfig, model) == kSherpaPyannoteModel);
static_assert(offsetof(SherpaOnnxOfflineSpeakerSegmentationPyannoteModelConfig, window_shift_ratio) ==
              kSherpaPyannoteWindowShiftRatio);

static_assert(sizeof(SherpaOnnxOfflineSpeakerSegmentationModelConfig) == kSherpaSegmentationSize);
static_assert(offsetof(SherpaOnnxOfflineSpeakerSegmentationModelConfig, pyannote) == kSherpaSegmentationPyannote);
static_assert(offsetof(SherpaOnnxOfflineSpeakerSegmentationModelConfig, num_threads) == kSherpaSegmentationNumThreads);
static_assert(offsetof(SherpaOnnxOfflineSpeakerSegmentationModelConfig, debug) == kSherpaSegmentationDebug);
static_assert(offsetof(SherpaOnnxOfflineSpeakerSegmentationModelConfig, provider) == kSherpaSegmentationProvider);

static_assert(sizeof(SherpaOnnxSpeakerEmbeddingExtractorConfig) == kSherpaEmbeddingSize);
static_assert(offsetof(SherpaOnnxSpeakerEmbeddingExtractorConfig, model) == kSherpaEmbeddingModel);
static_assert(offsetof(SherpaOnnxSpeakerEmbeddingExtractorConfig, num_threads) == kSherpaEmbeddingNumThreads);
static_assert(offsetof(SherpaOnnxSpeakerEmbeddingExtractorConfig, debug) == kSherpaEmbeddingDebug);
static_assert(offsetof(SherpaOnnxSpeakerEmbeddingExtractorConfig, provider) == kSherpaEmbeddingProvider);

static_assert(sizeof(SherpaOnnxFastClusteringConfig) == kSherpaClusteringSize);
static_assert(offsetof(SherpaOnnxFastClusteringConfig, num_clusters) == kSherpaClusteringNumClusters);
static_assert(offsetof(SherpaOnnxFastClusteringConfig, threshold) == kSherpaClusteringThreshold);
static_assert(offsetof(SherpaOnnxFastClusteringConfig, compute_confidence) == kSherpaClusteringComputeConfidence);

static_assert(sizeof(SherpaOnnxOfflineSpeakerDiarizationConfig) == kSherpaDiarizationSize);
static_assert(offsetof(SherpaOnnxOfflineSpeakerDiarizationConfig, segmentation) == kSherpaDiarizationSegmentation);
static_assert(offsetof(SherpaOnnxOfflineSpeakerDiarizationConfig, embedding) == kSherpaDiarizationEmbedding);
static_assert(offsetof(SherpaOnnxOfflineSpeakerDiarizationConfig, clustering) == kSherpaDiarizationClustering);
static_assert(offsetof(SherpaOnnxOfflineSpeakerDiarizationConfig, min_duration_on) == kSherpaDiarizationMinDurationOn);
static_assert(offsetof(SherpaOnnxOfflineSpeakerDiarizationConfig, min_duration_off) ==
              kSherpaDiarizationMinDurationOff);

static_assert(sizeof(SherpaOnnxOfflineSpeakerDiarizationSegment) == kSherpaSegmentSize);
static_assert(offsetof(SherpaOnnxOfflineSpeakerDiarizationSegment, start) == kSherpaSegmentStart);
static_assert(offsetof(SherpaOnnxOfflineSpeakerDiarizationSegment, end) == kSherpaSegmentEnd);
static_assert(offsetof(SherpaOnnxOfflineSpeakerDiarizationSegment, speaker) == kSherpaSegmentSpeaker);
static_assert(offsetof(SherpaOnnxOfflineSpeakerDiarizationSegment, confidence) == kSherpaSegmentConfidence);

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
