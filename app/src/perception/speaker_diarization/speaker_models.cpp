/*
 * Turns the choices for the two speaker models into a pair of file paths, fetching through the
 * resource store just the models that no override or chosen file supplies. Both sources are
 * settled before the store is asked for anything, so a bad override or a chosen file that fails
 * its check ends the call without a download. The from_store flag links the two halves: resolve
 * sets it, and narrowed uses it to cut the manifest down to what the store must provide.
 */
#include "perception/speaker_diarization/speaker_models.hpp"

#include <cstdlib>
#include <vector>

#include "local_ai/resources/resource_manager.hpp"
#include "local_ai/user_files/user_files.hpp"

namespace perception::speaker_diarization {
namespace fs = std::filesystem;
using local_ai::user_files::ChosenSlot;

namespace {

std::optional<std::string> given(const char* value) {
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

// One model: its default file in the store, its override, the slot of the user's choice.
struct ModelSlot {
  const char* file;
  const char* label;
  ChosenSlot chosen_slot;
};
constexpr ModelSlot kSegmentation{kSegmentationModelFile, "Configured sherpa-onnx segmentation model",
                                  ChosenSlot::kSpeakerSegmentationModel};
constexpr ModelSlot kEmbedding{kEmbeddingModelFile, "Configured sherpa-onnx embedding model",
                               ChosenSlot::kSpeakerEmbeddingModel};

// Where one model comes from: a path outside the store, or the store's file (to be ensured).
struct Resolved {
  fs::path path;
  // False makes narrowed drop this model's artifact, so the store is not asked to install it.
  bool from_store = true;
};

// A source that is set but unusable is an error, not a reason to try the next one; falling through
// would quietly run another model than the one asked for.
std::expected<Resolved, common::Error> resolve(const ModelSlot& slot, const std::optional<std::string>& override_path,
                                               const ModelChoices& choices, const fs::path& folder) {
  if (override_path) {
    std::error_code ec;
    // The error_code overload makes a path that cannot be examined count as no file instead of
    // throwing. A folder is refused as well.
    if (!fs::is_regular_file(*override_path, ec))
      return std::unexpected(common::Error::failed(std::string(slot.label) + " does not exist: " + *override_path));
    return Resolved{*override_path, false};
  }
  if (choices.chosen) {
    auto chosen = choices.chosen->verified(slot.chosen_slot);
    if (!chosen) return std::unexpected(chosen.error());
    // The result wraps an optional: when it is empty, the store's file below is used.
    if (*chosen) return Resolved{**chosen, false};
  }
  // This file may not exist yet; ensure_models_ready has the store install it before handing the
  // path out.
  return Resolved{folder / slot.file, true};
}

// The manifest with only the artifacts still to come from the store.
local_ai::resources::ResourceManifest narrowed(local_ai::resources::ResourceManifest manifest,
                                               const Resolved& segmentation, const Resolved& embedding) {
  std::vector<local_ai::resources::ResourceArtifact> kept;
  // Matching is by artifact name, so an artifact under any other name is dropped too.
  for (auto& artifact : manifest.artifacts) {
    if ((artifact.name == kSegmentationModelFile && segmentation.from_store) ||
        (artifact.name == kEmbeddingModelFile && embedding.from_store))
      kept.push_back(std::move(artifact));
  }
  manifest.artifacts = std::move(kept);
  return manifest;
}

void remove_stale_downloads(const fs::path& folder) {
  for (const char* file : {kSegmentationModelFile, kEmbeddingModelFile}) {
    std::error_code ec;
    fs::remove(folder / (std::string(file) + ".download"), ec);
  }
}

}  // namespace

ModelChoices model_choices(const char* segmentation, const char* embedding,
                           const local_ai::user_files::UserFiles* chosen) {
  return {given(segmentation), given(embedding), chosen};
}

fs::path model_folder(const fs::path& data_dir) { return data_dir / "models" / kSpeakerResourceId; }

std::expected<SpeakerModelPaths, common::Error> ensure_models_ready(const local_ai::resources::ResourceManager& store,
                                                                    const fs::path& data_dir,
                                                                    const ModelChoices& choices,
                                                                    std::string_view proxy_mode) {
  const fs::path folder = model_folder(data_dir);
  auto segmentation = resolve(kSegmentation, choices.segmentation_override, choices, folder);
  if (!segmentation) return std::unexpected(segmentation.error());
  auto embedding = resolve(kEmbedding, choices.embedding_override, choices, folder);
  if (!embedding) return std::unexpected(embedding.error());
  // These paths come from resolve, not from the store's answer, so the manifest must install its
  // artifacts in model_folder under the same file names.
  const SpeakerModelPaths paths{segmentation->path, embedding->path};

  auto manifest = store.resource(kSpeakerResourceId);
  if (!manifest) return std::unexpected(manifest.error());
  auto needed = narrowed(std::move(*manifest), *segmentation, *embedding);
  // Nothing is installed when both models come from outside, though the manifest lookup above must
  // still succeed.
  if (needed.artifacts.empty()) return paths;

  auto installed = store.ensure_files(needed, proxy_mode, [](const local_ai::resources::ResourceProgress&) {});
  if (!installed)
    return std::unexpected(
        common::Error::failed("Failed to prepare speaker diarization models: " + installed.error().message()));
  // Reads the registration back and requires the very files the install reported; an empty or
  // different answer is an error even after a successful install.
  auto registered = store.get_files(needed);
  if (!registered) return std::unexpected(registered.error());
  if (!*registered || **registered != *installed)
    return std::unexpected(common::Error::failed("Speaker diarization resources were not registered after install"));
  // Reached only after a confirmed install, so the earlier returns leave partial files alone.
  remove_stale_downloads(folder);
  return paths;
}

}  // namespace perception::speaker_diarization
