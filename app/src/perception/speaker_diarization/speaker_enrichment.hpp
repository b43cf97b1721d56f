#pragma once
// The two operations of the speaker-diarization worker over a whole recording:
//   * full-audio enrichment: who speaks when in the recording's extracted audio, the primary
//     voice (who speaks most), the local user (by an optional enrollment recording of their
//     voice), every transcript segment and word labelled, speaker tracks and a
//     `speaker_diarization` record that carries the primary speaker's embedding;
//   * clip matching (speaker_clip_matching.hpp) over the same audio, set up here.
//
//   auto enriched = local_speaker_diarization::enrich_asr_with_speakers_in_process(input, prepare);
//
// The models come behind `FullAudioEngine`, made by the caller's `prepare` once the input files
// are known to exist (the native engine prepares the model files and opens sherpa-onnx).
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "perception/speaker_diarization/speaker_clip_matching.hpp"
#include "perception/speaker_diarization/speaker_diarization.hpp"

namespace perception::speaker_diarization {

inline constexpr int kContractVersion = 2;
inline constexpr const char* kBackendName = "sherpa-onnx";
inline constexpr const char* kModelName = "pyannote-segmentation-3.0-int8+3dspeaker-eres2net-en-voxceleb";
inline constexpr const char* kPrimaryStrategy = "max_speech_duration_after_vad";
inline constexpr const char* kEnrollmentStrategy = "local_enrollment";
inline constexpr const char* kEnrollmentFileName = "speaker-enrollment-16khz.wav";
// The enrollment chooses a speaker only at this cosine or above, among those this near the best.
inline constexpr float kEnrollmentMinCosine = 0.5f;
inline constexpr float kEnrollmentNearBestMargin = 0.05f;

// The models of the whole recording: the clip engine's, the detector over the audio file and
// the conversion of the enrollment media.
class FullAudioEngine : public ClipSpeakerEngine {
 public:
  // Speech segments of a 16 kHz mono WAV file, or the detector's error.
  virtual std::expected<SpeechSegments, common::Error> speech_segments_of_file(const std::filesystem::path& wav) = 0;
  // Writes the media's audio as a 16 kHz mono WAV at `output`; false when it has no audio.
  virtual std::expected<bool, common::Error> convert_enrollment(const std::filesystem::path& media,
                                                                const std::filesystem::path& output) = 0;
};

// Makes the engine once the inputs exist (models prepared, runtime opened), or says why not.
using EnginePreparation = std::function<std::expected<std::unique_ptr<FullAudioEngine>, common::Error>()>;

struct FullAudioInput {
  std::filesystem::path audio;  // the extracted 16 kHz mono WAV
  const nlohmann::json* payload = nullptr;  // the transcript; copied, never changed
  std::filesystem::path output_dir;  // for the temporary enrollment WAV
  std::optional<std::filesystem::path> enrollment;
  std::string provider = "cpu";  // "cpu" or "directml"
};

// The payload with empty tracks, null ids and the "empty" record; fails for a non-object.
std::expected<nlohmann::json, common::Error> empty_diarization_payload(const nlohmann::json& payload,
                                                                       const std::string& provider,
                                                                       const std::string& reason);

// The speaker the enrollment names: the longest speaker among those near the best cosine, when
// the best reaches the minimum; none otherwise.
std::optional<std::string> select_local_speaker(const std::map<std::string, float>& cosines,
                                                const std::vector<SpeakerTurn>& turns);

std::expected<nlohmann::json, common::Error> enrich_asr_with_speakers_in_process(const FullAudioInput& input,
                                                                                 const EnginePreparation& prepare);

std::expected<nlohmann::json, common::Error> match_clip_speakers_in_process(const std::filesystem::path& audio,
                                                                            const nlohmann::json& document,
                                                                            const Embedding& primary_embedding,
                                                                            const EnginePreparation& prepare);

}  // namespace perception::speaker_diarization
