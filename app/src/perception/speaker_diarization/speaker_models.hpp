#pragma once
// The two model files of speaker diarization: the pyannote segmentation model and the
// speaker-embedding model. Each comes, in this order of precedence, from
//   1. its environment override (KESTROVA_SHERPA_SEGMENTATION_MODEL, KESTROVA_SHERPA_EMBEDDING_MODEL),
//      which must name an existing file and is used without download or verification;
//   2. the file the user chose in the settings (local_ai_user_files), while it is unchanged;
//   3. the resource store's built-in resource "speaker-diarization", installed under
//      models/speaker-diarization in the data directory and downloaded there when missing.
//
//   auto choices = speaker_diarization::model_choices(segmentation, embedding, &user_files);
//   auto paths = local_speaker_diarization::ensure_models_ready(manager, data_dir, choices, "system");
//
// Blocks while it downloads. Installs are serialised by the store's per-resource lock, across
// threads and processes.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace local_ai::resources {
class ResourceManager;
}
namespace local_ai::user_files {
class UserFiles;
}

namespace perception::speaker_diarization {

inline constexpr const char* kSpeakerResourceId = "speaker-diarization";
inline constexpr const char* kSegmentationModelFile = "pyannote-segmentation-3.0.int8.onnx";
inline constexpr const char* kEmbeddingModelFile = "3dspeaker_speech_eres2net_sv_en_voxceleb_16k.onnx";
inline constexpr const char* kSegmentationOverrideVariable = "KESTROVA_SHERPA_SEGMENTATION_MODEL";
inline constexpr const char* kEmbeddingOverrideVariable = "KESTROVA_SHERPA_EMBEDDING_MODEL";

struct SpeakerModelPaths {
  std::filesystem::path segmentation;
  std::filesystem::path embedding;
  bool operator==(const SpeakerModelPaths&) const = default;
};

// Where the models may come from besides the store.
struct ModelChoices {
  std::optional<std::string> segmentation_override;  // set and non-empty only
  std::optional<std::string> embedding_override;
  const local_ai::user_files::UserFiles* chosen = nullptr;  // none: no user choices
};

// The overrides as start-up read them from its environment (null when unset; an empty value
// counts as unset).
ModelChoices model_choices(const char* segmentation, const char* embedding,
                           const local_ai::user_files::UserFiles* chosen);

// The models folder of a data directory: models/speaker-diarization.
std::filesystem::path model_folder(const std::filesystem::path& data_dir);

// Both model paths, segmentation first, downloading what the store still lacks.
std::expected<SpeakerModelPaths, common::Error> ensure_models_ready(const local_ai::resources::ResourceManager& store,
                                                                    const std::filesystem::path& data_dir,
                                                                    const ModelChoices& choices,
                                                                    std::string_view proxy_mode);

}  // namespace perception::speaker_diarization
