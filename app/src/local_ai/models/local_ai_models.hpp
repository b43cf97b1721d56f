#pragma once
// The two models that run on the user's machine, as files: the speech-recognition model the
// speech server loads (Whisper "small", resource "whisper-small", one GGML file in
// models/whisper) and the visual-understanding model the language-model server loads (Gemma 4
// E4B, resource "gemma-4-e4b": the model and its vision projector in models/gemma-4-e4b).
//
// This is the read side: the model name, each model's status for the settings screen, whether
// a model is ready for a server start, and where the speech server and its models are. Every
// call reads the disk anew; nothing is remembered. The downloads are model_downloads.hpp.
//
//   local_ai_models::ResourceModelStore files(resource_store, rt.app_paths.data);   // at start-up
//   auto status = local_ai_models::whisper_model_status(files, "small");
//   auto path = local_ai_models::ensure_whisper_model_ready(files, "small");
//
// Installed files are never enough for a server: only files the resource store accepted as
// the verified installed artifacts are ready.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "local_ai/resources/resource_manager.hpp"
#include "local_ai/user_files/user_files.hpp"

namespace local_ai::models {

inline constexpr std::string_view kWhisperResourceId = "whisper-small";
inline constexpr std::string_view kGemmaResourceId = "gemma-4-e4b";
inline constexpr uint64_t kWhisperExpectedBytes = 487601967ULL;
inline constexpr uint64_t kGemmaModelBytes = 4590807392ULL;
inline constexpr uint64_t kGemmaProjectorBytes = 559874816ULL;
inline constexpr uint64_t kGemmaExpectedBytes = kGemmaModelBytes + kGemmaProjectorBytes;

// ---- what the model files need of the outside world -------------------------------------------

// The resource store as the model files use it. Production: ResourceModelStore; every call
// works on a fresh store handle over the data directory.
class ModelStore {
 public:
  virtual ~ModelStore() = default;
  // The application data directory (its resolution error as failed).
  virtual std::expected<std::filesystem::path, common::Error> data_dir() const = 0;
  virtual std::expected<local_ai::resources::ResourceManifest, common::Error> resource(std::string_view id) const = 0;
  virtual std::expected<uint64_t, common::Error> retained_bytes(
      const local_ai::resources::ResourceManifest& manifest) const = 0;
  virtual std::expected<std::vector<std::filesystem::path>, common::Error> ensure_files(
      const local_ai::resources::ResourceManifest& manifest, std::string_view proxy_mode,
      local_ai::resources::ProgressCallback progress) const = 0;
  virtual std::expected<std::optional<std::vector<std::filesystem::path>>, common::Error> get_or_adopt_files(
      const local_ai::resources::ResourceManifest& manifest) const = 0;
  // The model files the user chose in the settings; none: only the store's files count. A
  // chosen file stands in for the store's (status, readiness) while it is unchanged.
  virtual const local_ai::user_files::UserFiles* user_files() const { return nullptr; }
};

// The real store: ResourceManager::create over the data directory `data_dir` (empty: none, and
// every use reports that).
class ResourceModelStore final : public ModelStore {
 public:
  ResourceModelStore(const local_ai::resources::ResourceStore& store, std::filesystem::path data_dir,
                     const local_ai::user_files::UserFiles* user_files = nullptr)
      : store_(store), data_dir_(std::move(data_dir)), user_files_(user_files) {}
  const local_ai::user_files::UserFiles* user_files() const override { return user_files_; }
  std::expected<std::filesystem::path, common::Error> data_dir() const override;
  std::expected<local_ai::resources::ResourceManifest, common::Error> resource(std::string_view id) const override;
  std::expected<uint64_t, common::Error> retained_bytes(
      const local_ai::resources::ResourceManifest& manifest) const override;
  std::expected<std::vector<std::filesystem::path>, common::Error> ensure_files(
      const local_ai::resources::ResourceManifest& manifest, std::string_view proxy_mode,
      local_ai::resources::ProgressCallback progress) const override;
  std::expected<std::optional<std::vector<std::filesystem::path>>, common::Error> get_or_adopt_files(
      const local_ai::resources::ResourceManifest& manifest) const override;

 private:
  std::expected<local_ai::resources::ResourceManager, common::Error> manager() const;
  const local_ai::resources::ResourceStore& store_;
  std::filesystem::path data_dir_;
  const local_ai::user_files::UserFiles* user_files_;
};

// The server runtime packages ("asr": whisper-server, "llm": llama-server) as the models use
// them. Production binds the runtime package module; tests give their own.
class RuntimeSetup {
 public:
  virtual ~RuntimeSetup() = default;
  // Makes sure the component's runtime package is installed and current.
  virtual std::expected<void, common::Error> prepare(std::string_view component, std::string_view proxy_mode,
                                                     local_ai::resources::ProgressCallback progress) const = 0;
  // The installed and verified server executable of the component; none when there is none.
  virtual std::expected<std::optional<std::filesystem::path>, common::Error> installed_executable(
      std::string_view component) const = 0;
  // Why this build cannot install the component's runtime package at all (no key to check a
  // package with); none when `prepare` may work. The user's own server does not need it.
  virtual std::optional<common::Error> packages_unavailable(std::string_view component) const {
    (void)component;
    return std::nullopt;
  }
};

// ---- records --------------------------------------------------------------------------------------

struct WhisperModelSpec {
  std::string name;  // always "small"
};

struct WhisperModelStatus {
  std::string model;
  bool installed = false;
  bool verified = false;
  std::string path;
  uint64_t sizeBytes = 0;
  uint64_t expectedSizeBytes = kWhisperExpectedBytes;
  std::optional<std::string> sha256;

  bool operator==(const WhisperModelStatus&) const = default;
};

struct GemmaModelStatus {
  bool installed = false;
  bool verified = false;
  std::string modelPath;
  std::string mmprojPath;
  uint64_t sizeBytes = 0;
  uint64_t expectedSizeBytes = kGemmaExpectedBytes;

  bool operator==(const GemmaModelStatus&) const = default;
};

struct LocalWhisperRuntimeConfig {
  bool available = false;
  std::string executablePath;
  std::string modelDir;
};

// JSON forms for the UI, keys in declaration order.
nlohmann::ordered_json to_json(const WhisperModelStatus& status);
nlohmann::ordered_json to_json(const GemmaModelStatus& status);
nlohmann::ordered_json to_json(const LocalWhisperRuntimeConfig& config);

// ---- operations -------------------------------------------------------------------------------------

// "small" after trimming white space and lower-casing; else (invalid input)
// "Unsupported Whisper model: {}; only small is available" with the name as received.
std::expected<WhisperModelSpec, common::Error> model_spec(std::string_view name);

// data dir/models/whisper, after deleting the tiny models of older versions
// ("Failed to remove legacy Whisper model {}: {}"). Creates nothing.
std::expected<std::filesystem::path, common::Error> whisper_model_dir(const ModelStore& store);
// data dir/models/gemma-4-e4b. Creates nothing.
std::expected<std::filesystem::path, common::Error> gemma_model_dir(const ModelStore& store);

std::expected<WhisperModelStatus, common::Error> whisper_model_status(const ModelStore& store, std::string_view model);
std::expected<GemmaModelStatus, common::Error> gemma_model_status(const ModelStore& store);

// The verified model file (the user's chosen one first), else "Whisper {} model is not
// installed or failed verification; download it or choose your Whisper model in Settings", or
// why the chosen file cannot be used.
std::expected<std::filesystem::path, common::Error> ensure_whisper_model_ready(const ModelStore& store,
                                                                               std::string_view model);
// The verified model and projector (the user's chosen pair first), else "Gemma 4 E4B is not
// installed or failed verification; download it or choose your language model in Settings",
// or why the chosen files cannot be used.
std::expected<std::pair<std::filesystem::path, std::filesystem::path>, common::Error> ensure_gemma_model_ready(
    const ModelStore& store);

// Bytes the store holds toward both Gemma files.
std::expected<uint64_t, common::Error> gemma_partial_download_bytes(const ModelStore& store);

std::expected<LocalWhisperRuntimeConfig, common::Error> get_local_whisper_runtime_config(const ModelStore& store,
                                                                                         const RuntimeSetup& runtimes);

}  // namespace local_ai::models
