#include "pipeline/analysis/input_contract.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>
#include <system_error>

#include "common/files/file_identity.hpp"
#include "common/crypto/sha256.hpp"
#include "common/text/text.hpp"
#include "pipeline/documents/artifacts.hpp"
#include "speech/asr.hpp"

namespace pipeline::analysis {

namespace fs = std::filesystem;
using nlohmann::json;

ProviderMode provider_mode(const state::RecognitionMode& recognition_mode) {
  if (recognition_mode == state::RecognitionKind::Custom) return ProviderMode::Custom;
  if (recognition_mode == state::RecognitionKind::OrvaneCloud) return ProviderMode::OrvaneCloud;
  return ProviderMode::Local;
}

uint64_t clamp_candidates_per_hour(uint64_t value) { return std::clamp<uint64_t>(value, 1, kMaxCandidatesPerHour); }
uint64_t clamp_context_tokens(uint64_t value) { return std::clamp(value, kMinContextTokens, kMaxContextTokens); }

uint64_t candidates_per_hour(const ContractSettings& s) {
  switch (provider_mode(s.recognition_mode)) {
    case ProviderMode::Custom: return kCustomCandidatesPerHour;
    case ProviderMode::OrvaneCloud: return clamp_candidates_per_hour(s.cloud_candidate_max_per_hour);
    case ProviderMode::Local: break;
  }
  return clamp_candidates_per_hour(s.local_candidate_limit);
}

namespace {

std::expected<std::string, common::Error> file_digest(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(common::Error::failed("cannot read " + path.string()));
  std::stringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::unexpected(common::Error::failed("cannot read " + path.string()));
  return common::crypto::sha256_hex(bytes.str());
}

std::string without_prefix(const fs::path& root, const fs::path& path) {
  const std::string r = root.string(), p = path.string();
  if (p.size() > r.size() && p.compare(0, r.size(), r) == 0) {
    std::string rest = p.substr(r.size());
    if (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
    return rest;
  }
  return p;
}

int64_t duration_ms(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) return 0;
  return static_cast<int64_t>(std::llround(seconds * 1000.0));
}

std::string trimmed_base_url(std::string_view url) {
  std::string_view t = common::text::trim(url);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return std::string(t);
}

}  // namespace

std::expected<void, common::Error> append_directory_fingerprint(const fs::path& root, const fs::path& folder,
                                                                json& entries) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return std::unexpected(common::Error::failed(ec.message()));
  for (; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(common::Error::failed(ec.message()));
    const fs::path path = it->path();
    if (it->is_directory(ec)) {
      if (auto r = append_directory_fingerprint(root, path, entries); !r) return r;
      continue;
    }
    if (ec) return std::unexpected(common::Error::failed(ec.message()));
    const std::string ext = common::text::to_lower_ascii(path.extension().string());
    if (ext != ".json" && ext != ".md") continue;
    if (common::text::to_lower_ascii(path.filename().string()).find("editing-method") != std::string::npos) continue;
    auto digest = file_digest(path);
    if (!digest) return std::unexpected(digest.error());
    entries.push_back(json{{"path", without_prefix(root, path)}, {"sha256", *digest}});
  }
  if (ec) return std::unexpected(common::Error::failed(ec.message()));
  return {};
}

std::expected<json, common::Error> pipeline_input_contract(const ContractSettings& s) {
  const ProviderMode mode = provider_mode(s.recognition_mode);
  std::string asr_model = s.whisper_model;
  std::string vision_model = kDefaultVisionModel;
  if (mode == ProviderMode::OrvaneCloud) {
    auto llm = speech::orvane_cloud_llm_config(s.cloud_llm_base_url, s.cloud_llm_api_key, s.cloud_llm_model);
    if (!llm) return std::unexpected(llm.error());
    auto asr = speech::orvane_cloud_asr_config(s.cloud_asr_base_url, s.cloud_asr_api_key, s.cloud_asr_model);
    if (!asr) return std::unexpected(asr.error());
    vision_model = std::get<2>(*llm);
    asr_model = std::get<2>(*asr);
  } else if (mode == ProviderMode::Custom && !common::text::is_blank(s.provider_model)) {
    vision_model = s.provider_model;
  }

  // The source by what it holds, not where it lies: a moved or renamed video keeps its analysis.
  auto identity = common::files::identity_of(s.source_path);
  if (!identity) return std::unexpected(identity.error());
  json source = common::files::recorded_identity(*identity);

  std::error_code ec;

  json game_config = nullptr;
  if (s.classifier_config && fs::is_directory(*s.classifier_config, ec)) {
    json entries = json::array();
    if (auto r = append_directory_fingerprint(*s.classifier_config, *s.classifier_config, entries); !r)
      return std::unexpected(r.error());
    std::stable_sort(entries.begin(), entries.end(), [](const json& a, const json& b) {
      return a["path"].get_ref<const std::string&>() < b["path"].get_ref<const std::string&>();
    });
    game_config = std::move(entries);
  }

  json input{
      {"analysis_mode", s.analysis_mode},
      {"asr_language", s.asr_language.value_or("auto")},
      {"asr_model", asr_model},
      {"asr_scope", "selected_clips_only"},
      {"audio_slice_version", 2},
      {"candidate_max_per_hour", candidates_per_hour(s)},
      {"candidate_strategy", s.candidate_strategy},
      {"duration_ms", duration_ms(s.duration_sec)},
      {"frame_source", "original_video_png"},
      {"game_config", std::move(game_config)},
      {"incremental_output_policy_version", 3},
      {"llm_mode", s.recognition_mode.text()},
      {"pipeline_version", kPipelineVersion},
      {"session_model", s.session_model},
      {"source", std::move(source)},
      {"speaker_pipeline", "disabled"},
      {"target_clip_duration_sec", s.target_clip_duration_sec ? json(*s.target_clip_duration_sec) : json(nullptr)},
      {"vad", "silero-v6.2-onnx-asrbenchmark-v2"},
      {"vision_model", vision_model},
      {"whisper_model", s.whisper_model}};
  if (mode == ProviderMode::Custom) {
    input["llm_base_url"] = trimmed_base_url(s.provider_base_url);
    input["llm_context_tokens"] = clamp_context_tokens(s.provider_context_tokens);
  } else if (mode == ProviderMode::OrvaneCloud) {
    input["llm_context_tokens"] = clamp_context_tokens(s.cloud_llm_context_tokens);
  }
  const std::string compact = input.dump();
  return json{
      {"fingerprint", common::crypto::sha256_hex(compact)}, {"input", std::move(input)}, {"schema_version", "1.0"}};
}

json sampling_contract() { return json{{"sampling_version", 4}, {"schema_version", "1.0"}}; }

bool contract_text_matches(std::string_view stored, const json& expected) {
  auto value = pipeline::documents::parse_json(stored);
  return value && *value == expected;
}

bool stored_contract_matches(const fs::path& path, const json& expected) {
  auto value = pipeline::documents::read_json(path);
  return value && *value == expected;
}

}  // namespace pipeline::analysis
