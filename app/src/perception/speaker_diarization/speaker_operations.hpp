#pragma once
// The worker's operations on the real models: the model files prepared through the resource
// store (or taken from the overrides and the user's choices), sherpa-onnx opened from beside the
// program, the Silero detector for speech and the media core for the enrollment's audio.
//
//   local_speaker_diarization::NativeOperations operations(NativeServices::for_this_process());
//   int code = local_speaker_diarization::run_worker_entry(request, response, operations);
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/files/paths.hpp"
#include "perception/speaker_diarization/speaker_enrichment.hpp"
#include "perception/speaker_diarization/speaker_models.hpp"
#include "perception/speaker_diarization/speaker_native.hpp"
#include "perception/speaker_diarization/speaker_worker.hpp"

namespace perception::speaker_diarization {

// The native engine of one operation: one library, one pair of models, one provider.
class NativeSpeakerEngine : public FullAudioEngine {
 public:
  NativeSpeakerEngine(const SherpaLibrary& library, SpeakerModelPaths models, std::string provider,
                      int32_t thread_count, DetailSink detail);

  std::expected<SpeechSegments, common::Error> speech_segments(const std::vector<float>& samples) override;
  std::expected<SpeechSegments, common::Error> speech_segments_of_file(const std::filesystem::path& wav) override;
  std::expected<DiarizationResult, common::Error> diarize(const std::vector<float>& samples) override;
  std::unique_ptr<EmbeddingExtractor> create_extractor() override;
  std::expected<bool, common::Error> convert_enrollment(const std::filesystem::path& media,
                                                        const std::filesystem::path& output) override;

 private:
  const SherpaLibrary& library_;
  SpeakerModelPaths models_;
  std::string provider_;
  int32_t thread_count_;
  DetailSink detail_;
  std::optional<ExtractorConfig> last_extractor_;  // of the last diarization run
};

// What the operations need of the process, each asked for only when an operation runs.
struct NativeServices {
  // The two model paths for a proxy mode.
  std::function<std::expected<SpeakerModelPaths, common::Error>(std::string_view proxy_mode)> models;
  // The opened library (kept by the services).
  std::function<std::expected<const SherpaLibrary*, common::Error>()> library;
  // Where the reasons behind fixed failure texts go.
  DetailSink detail;
};

class NativeOperations : public WorkerOperations {
 public:
  explicit NativeOperations(NativeServices services) : services_(std::move(services)) {}
  std::expected<nlohmann::json, common::Error> full_audio(const WorkerRequest& request) override;
  std::expected<nlohmann::json, common::Error> match_clips(const WorkerRequest& request) override;

 private:
  EnginePreparation preparation(const WorkerRequest& request) const;
  NativeServices services_;
};

// The services of a worker process: the resource store and user choices of the data directory
// of `folders`, the overrides start-up read from the environment (`overrides`, without user
// choices), the library beside the executable; details on standard error.
class ProcessServices {
 public:
  ProcessServices(common::files::AppPaths folders, ModelChoices overrides);
  ~ProcessServices();
  NativeServices services();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace perception::speaker_diarization
