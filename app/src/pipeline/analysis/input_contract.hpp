#pragma once
// The two contracts an analysis starts from. The input contract "local-pipeline-input.json"
// describes everything that decides the result (the source file by its identity, never by its
// path; models, modes, settings, the classifier configuration's digests); its "fingerprint" is the SHA-256 of the compact input
// object, and the digest of the whole document is the supplied fingerprint of every node of
// the project. The sampling contract "local-sampling-contract.json" versions the frame and
// audio sampling scheme. A stored contract that differs from the new one makes the driver
// delete the artifacts it governs.
//
//   auto contract = pipeline_analysis::pipeline_input_contract(settings);
//   if (!contract) return std::unexpected(contract.error());
//   bool changed = !pipeline_analysis::stored_contract_matches(work / kInputContractName, *contract);
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "state/modes.hpp"

namespace pipeline::analysis {

inline constexpr const char* kInputContractName = "local-pipeline-input.json";
inline constexpr const char* kSamplingContractName = "local-sampling-contract.json";
inline constexpr const char* kPipelineVersion = "local-smart-clip-v18-cnn";
inline constexpr const char* kDefaultVisionModel = "gemma-4-e4b";
inline constexpr uint64_t kMinContextTokens = 32768;
inline constexpr uint64_t kMaxContextTokens = 65536;
inline constexpr uint64_t kMaxCandidatesPerHour = 120;
inline constexpr uint64_t kCustomCandidatesPerHour = 30;

// The provider mode of a `recognitionMode` value: "custom", "orvanecloud", anything else local.
enum class ProviderMode { Local, OrvaneCloud, Custom };
ProviderMode provider_mode(const state::RecognitionMode& recognition_mode);

// What the input contract is built from.
struct ContractSettings {
  std::filesystem::path source_path;
  std::string whisper_model;
  state::RecognitionMode recognition_mode;
  std::string provider_base_url;
  std::string provider_model;
  uint64_t provider_context_tokens = 0;
  std::string cloud_llm_base_url, cloud_llm_api_key, cloud_llm_model;
  uint64_t cloud_llm_context_tokens = 0;
  std::string cloud_asr_base_url, cloud_asr_api_key, cloud_asr_model;
  // The normalised two-letter code; none for automatic detection.
  std::optional<std::string> asr_language;
  std::optional<double> target_clip_duration_sec;
  double duration_sec = 0;
  uint64_t local_candidate_limit = 90;
  uint64_t cloud_candidate_max_per_hour = 0;
  std::string candidate_strategy;
  std::string analysis_mode;
  // The classifier configuration folder; none or a path that is not a folder gives null.
  std::optional<std::filesystem::path> classifier_config;
  // The identity document of the scene model in use; null when no model is installed.
  nlohmann::json session_model;
};

// 1..120 with 0 becoming 1.
uint64_t clamp_candidates_per_hour(uint64_t value);
uint64_t clamp_context_tokens(uint64_t value);
// The candidates per hour of the mode (30 custom, the cloud limit, else the local limit).
uint64_t candidates_per_hour(const ContractSettings& settings);

// The input contract document (keys sorted), or the first failure: a cloud setting check,
// the source's metadata, a configuration file that cannot be read.
std::expected<nlohmann::json, common::Error> pipeline_input_contract(const ContractSettings& settings);

// {"sampling_version": 4, "schema_version": "1.0"}.
nlohmann::json sampling_contract();

// Appends {"path", "sha256"} for every .json and .md file (any letter case) below `folder`,
// except names containing "editing-method"; the caller sorts the list by "path".
std::expected<void, common::Error> append_directory_fingerprint(const std::filesystem::path& root,
                                                                const std::filesystem::path& folder,
                                                                nlohmann::json& entries);

// Whether the stored text is a JSON document equal to `expected`; text that is not JSON,
// or is cut short, differs.
bool contract_text_matches(std::string_view stored, const nlohmann::json& expected);
// The same for the file; a missing or unreadable file differs.
bool stored_contract_matches(const std::filesystem::path& path, const nlohmann::json& expected);

}  // namespace pipeline::analysis
