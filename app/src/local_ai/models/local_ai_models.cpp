#include "local_ai/models/local_ai_models.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "common/files/paths.hpp"
#include "common/files/quiet_files.hpp"
#include "common/text/text.hpp"
#include "common/text/utf8.hpp"

namespace local_ai::models {

namespace fs = std::filesystem;
using common::Error;
using local_ai::resources::ResourceManifest;

namespace {

constexpr std::array<std::string_view, 4> kLegacyWhisperFiles = {"ggml-tiny.bin", "ggml-tiny.bin.download", "tiny.bin",
                                                                 "tiny.bin.download"};

using common::files::is_file;

// The file's length through stat (links followed); the system's text when it cannot be read.
std::expected<uint64_t, Error> read_size(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(Error::failed(std::strerror(errno)));
  return static_cast<uint64_t>(st.st_size);
}

using common::files::path_text;

std::expected<fs::path, Error> install_path(const ResourceManifest& manifest, size_t index, std::string_view missing) {
  if (index >= manifest.artifacts.size() || !manifest.artifacts[index].install_path)
    return std::unexpected(Error::failed(std::string(missing)));
  return *manifest.artifacts[index].install_path;
}

using common::files::remove_quietly;

}  // namespace

// ---- the real store ------------------------------------------------------------------------------

std::expected<fs::path, Error> ResourceModelStore::data_dir() const {
  auto dir = common::files::AppPaths{.data = data_dir_}.data_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir;
}

std::expected<local_ai::resources::ResourceManager, Error> ResourceModelStore::manager() const {
  auto dir = data_dir();
  if (!dir) return std::unexpected(dir.error());
  return local_ai::resources::ResourceManager::create(store_, *dir);
}

namespace {
// `call` on the store handle, or the handle's error.
template <class F>
std::invoke_result_t<F, local_ai::resources::ResourceManager&> on_manager(
    std::expected<local_ai::resources::ResourceManager, Error> manager, F call) {
  if (!manager) return std::unexpected(manager.error());
  return call(*manager);
}
}  // namespace

std::expected<ResourceManifest, Error> ResourceModelStore::resource(std::string_view id) const {
  return on_manager(manager(), [&](auto& m) { return m.resource(id); });
}

std::expected<uint64_t, Error> ResourceModelStore::retained_bytes(const ResourceManifest& manifest) const {
  return on_manager(manager(), [&](auto& m) { return m.retained_bytes(manifest); });
}

std::expected<std::vector<fs::path>, Error> ResourceModelStore::ensure_files(
    const ResourceManifest& manifest, std::string_view proxy_mode,
    local_ai::resources::ProgressCallback progress) const {
  return on_manager(manager(), [&](auto& m) { return m.ensure_files(manifest, proxy_mode, std::move(progress)); });
}

std::expected<std::optional<std::vector<fs::path>>, Error> ResourceModelStore::get_or_adopt_files(
    const ResourceManifest& manifest) const {
  return on_manager(manager(), [&](auto& m) { return m.get_or_adopt_files(manifest); });
}

// ---- records ---------------------------------------------------------------------------------------

nlohmann::ordered_json to_json(const WhisperModelStatus& s) {
  nlohmann::ordered_json out;
  out["model"] = s.model;
  out["installed"] = s.installed;
  out["verified"] = s.verified;
  out["path"] = s.path;
  out["sizeBytes"] = s.sizeBytes;
  out["expectedSizeBytes"] = s.expectedSizeBytes;
  out["sha256"] = s.sha256 ? nlohmann::ordered_json(*s.sha256) : nlohmann::ordered_json(nullptr);
  return out;
}

nlohmann::ordered_json to_json(const GemmaModelStatus& s) {
  nlohmann::ordered_json out;
  out["installed"] = s.installed;
  out["verified"] = s.verified;
  out["modelPath"] = s.modelPath;
  out["mmprojPath"] = s.mmprojPath;
  out["sizeBytes"] = s.sizeBytes;
  out["expectedSizeBytes"] = s.expectedSizeBytes;
  return out;
}

nlohmann::ordered_json to_json(const LocalWhisperRuntimeConfig& c) {
  nlohmann::ordered_json out;
  out["available"] = c.available;
  out["executablePath"] = c.executablePath;
  out["modelDir"] = c.modelDir;
  return out;
}

// ---- operations --------------------------------------------------------------------------------------

std::expected<WhisperModelSpec, Error> model_spec(std::string_view name) {
  if (common::text::to_lower_ascii(common::text::trim_white_space(name)) == "small") return WhisperModelSpec{"small"};
  return std::unexpected(
      Error::invalid_input("Unsupported Whisper model: " + std::string(name) + "; only small is available"));
}

std::expected<fs::path, Error> whisper_model_dir(const ModelStore& store) {
  auto data = store.data_dir();
  if (!data) return std::unexpected(data.error());
  fs::path dir = *data / "models" / "whisper";
  for (std::string_view legacy : kLegacyWhisperFiles) {
    fs::path file = dir / legacy;
    if (!is_file(file)) continue;
    if (::unlink(file.c_str()) != 0)
      return std::unexpected(
          Error::failed("Failed to remove legacy Whisper model " + path_text(file) + ": " + std::strerror(errno)));
  }
  return dir;
}

std::expected<fs::path, Error> gemma_model_dir(const ModelStore& store) {
  auto data = store.data_dir();
  if (!data) return std::unexpected(data.error());
  return *data / "models" / std::string(kGemmaResourceId);
}

namespace {

using local_ai::user_files::ChosenSlot;

// The user's chosen file of a slot: its record and whether it is still the one chosen.
struct ChosenModel {
  local_ai::user_files::ChosenFile file;
  std::expected<std::optional<fs::path>, Error> verified;
  bool ok() const { return verified && *verified; }
};

std::optional<ChosenModel> chosen_model(const ModelStore& store, ChosenSlot slot) {
  const auto* user = store.user_files();
  if (!user) return std::nullopt;
  auto file = user->load().at(slot);
  if (!file) return std::nullopt;
  return ChosenModel{*file, user->verified(slot)};
}

WhisperModelStatus chosen_whisper_status(const ChosenModel& chosen, const std::string& name) {
  WhisperModelStatus status;
  status.model = name;
  status.path = chosen.file.path;
  status.installed = is_file(chosen.file.path);
  status.sizeBytes = read_size(chosen.file.path).value_or(0);
  status.expectedSizeBytes = chosen.file.sizeBytes;
  status.verified = chosen.ok();
  if (status.verified) status.sha256 = chosen.file.sha256;
  return status;
}

// Why a chosen model cannot be used now; none when it can.
std::optional<Error> chosen_refusal(const ChosenModel& chosen) {
  if (!chosen.verified) return chosen.verified.error();
  return std::nullopt;
}

}  // namespace

std::expected<WhisperModelStatus, Error> whisper_model_status(const ModelStore& store, std::string_view model) {
  auto spec = model_spec(model);
  if (!spec) return std::unexpected(spec.error());
  if (auto chosen = chosen_model(store, ChosenSlot::kWhisperModel)) return chosen_whisper_status(*chosen, spec->name);
  auto manifest = store.resource(kWhisperResourceId);
  if (!manifest) return std::unexpected(manifest.error());
  auto path = install_path(*manifest, 0, "Whisper resource has no install path");
  if (!path) return std::unexpected(path.error());

  WhisperModelStatus status;
  status.model = spec->name;
  status.path = path_text(*path);
  if (!is_file(*path)) return status;

  status.installed = true;
  auto size = read_size(*path);
  if (!size) return std::unexpected(size.error());
  status.sizeBytes = *size;
  auto files = store.get_or_adopt_files(*manifest);
  if (!files) return std::unexpected(files.error());
  if (*files) {
    status.verified = true;
    status.sha256 = common::text::to_lower_ascii(manifest->artifacts[0].sha256);
    remove_quietly(fs::path(path->native() + ".verified"));
  }
  return status;
}

std::expected<GemmaModelStatus, Error> gemma_model_status(const ModelStore& store) {
  auto model_file = chosen_model(store, ChosenSlot::kLanguageModel);
  auto projector_file = chosen_model(store, ChosenSlot::kProjector);
  if (model_file || projector_file) {
    GemmaModelStatus status;
    if (model_file) status.modelPath = model_file->file.path;
    if (projector_file) status.mmprojPath = projector_file->file.path;
    status.installed = model_file && projector_file && is_file(model_file->file.path) &&
                       is_file(projector_file->file.path);
    status.sizeBytes = (model_file ? read_size(model_file->file.path).value_or(0) : 0) +
                       (projector_file ? read_size(projector_file->file.path).value_or(0) : 0);
    status.expectedSizeBytes =
        (model_file ? model_file->file.sizeBytes : 0) + (projector_file ? projector_file->file.sizeBytes : 0);
    status.verified = status.installed && model_file->ok() && projector_file->ok();
    return status;
  }
  auto manifest = store.resource(kGemmaResourceId);
  if (!manifest) return std::unexpected(manifest.error());
  auto model = install_path(*manifest, 0, "Gemma model resource has no install path");
  if (!model) return std::unexpected(model.error());
  auto projector = install_path(*manifest, 1, "Gemma projection resource has no install path");
  if (!projector) return std::unexpected(projector.error());

  GemmaModelStatus status;
  status.modelPath = path_text(*model);
  status.mmprojPath = path_text(*projector);
  const uint64_t model_size = read_size(*model).value_or(0);
  const uint64_t projector_size = read_size(*projector).value_or(0);
  status.installed = is_file(*model) && is_file(*projector);
  status.sizeBytes = model_size + projector_size;
  // The store hashes the files only when their sizes already match.
  if (status.installed && model_size == kGemmaModelBytes && projector_size == kGemmaProjectorBytes) {
    auto files = store.get_or_adopt_files(*manifest);
    if (!files) return std::unexpected(files.error());
    if (*files) {
      status.verified = true;
      remove_quietly(model->parent_path() / (manifest->version + ".verified"));
    }
  }
  return status;
}

std::expected<fs::path, Error> ensure_whisper_model_ready(const ModelStore& store, std::string_view model) {
  if (auto chosen = chosen_model(store, ChosenSlot::kWhisperModel)) {
    if (auto spec = model_spec(model); !spec) return std::unexpected(spec.error());
    if (auto refusal = chosen_refusal(*chosen)) return std::unexpected(*refusal);
    return fs::path(chosen->file.path);
  }
  auto status = whisper_model_status(store, model);
  if (!status) return std::unexpected(status.error());
  if (status->verified) return fs::path(status->path);
  return std::unexpected(Error::failed("Whisper " + status->model +
                                       " model is not installed or failed verification; download it or choose your "
                                       "Whisper model in Settings"));
}

std::expected<std::pair<fs::path, fs::path>, Error> ensure_gemma_model_ready(const ModelStore& store) {
  auto model_file = chosen_model(store, ChosenSlot::kLanguageModel);
  auto projector_file = chosen_model(store, ChosenSlot::kProjector);
  if (model_file || projector_file) {
    for (const auto& [chosen, slot] : {std::pair{&model_file, ChosenSlot::kLanguageModel},
                                       std::pair{&projector_file, ChosenSlot::kProjector}}) {
      if (!*chosen)
        return std::unexpected(Error::not_found("The language model needs its vision projector too; " +
                                                local_ai::user_files::choose_hint(slot)));
      if (auto refusal = chosen_refusal(**chosen)) return std::unexpected(*refusal);
    }
    return std::pair{fs::path(model_file->file.path), fs::path(projector_file->file.path)};
  }
  auto status = gemma_model_status(store);
  if (!status) return std::unexpected(status.error());
  if (status->verified) return std::pair{fs::path(status->modelPath), fs::path(status->mmprojPath)};
  return std::unexpected(Error::failed(
      "Gemma 4 E4B is not installed or failed verification; download it or choose your language model in Settings"));
}

std::expected<uint64_t, Error> gemma_partial_download_bytes(const ModelStore& store) {
  auto manifest = store.resource(kGemmaResourceId);
  if (!manifest) return std::unexpected(manifest.error());
  return store.retained_bytes(*manifest);
}

std::expected<LocalWhisperRuntimeConfig, Error> get_local_whisper_runtime_config(const ModelStore& store,
                                                                                 const RuntimeSetup& runtimes) {
  LocalWhisperRuntimeConfig config;
  auto executable = runtimes.installed_executable("asr");
  if (!executable) return std::unexpected(executable.error());
  if (*executable) {
    config.available = is_file(**executable);
    config.executablePath = path_text(**executable);
  }
  auto dir = whisper_model_dir(store);
  if (!dir) return std::unexpected(dir.error());
  config.modelDir = path_text(*dir);
  return config;
}

}  // namespace local_ai::models
