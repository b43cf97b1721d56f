#include "local_ai/runtime/local_ai_runtime.hpp"

#include "common/text/utf8.hpp"
#include "state/task_store.hpp"

namespace local_ai::runtime {

std::string_view preference_name(LocalAiBackendPreference preference) {
  switch (preference) {
    case LocalAiBackendPreference::kCuda: return "cuda";
    case LocalAiBackendPreference::kVulkan: return "vulkan";
    case LocalAiBackendPreference::kCpu: return "cpu";
    case LocalAiBackendPreference::kAuto: break;
  }
  return "auto";
}

LocalAiBackendPreference preference_from_config(std::string_view text) {
  std::string word(common::text::trim_white_space(text));
  for (char& c : word)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (word == "cpu") return LocalAiBackendPreference::kCpu;
  if (word == "vulkan") return LocalAiBackendPreference::kVulkan;
  if (word == "cuda") return LocalAiBackendPreference::kCuda;
  return LocalAiBackendPreference::kAuto;
}

LocalAiBackendPreference configured_backend_preference(const state::TaskStore* store) {
  if (store == nullptr) return LocalAiBackendPreference::kAuto;
  auto config = store->config();
  return config ? preference_from_config(config->localAiBackend) : LocalAiBackendPreference::kAuto;
}

std::string_view whisper_backend_name(WhisperBackend backend) {
  switch (backend) {
    case WhisperBackend::kCuda: return "cuda";
    case WhisperBackend::kVulkan: return "vulkan";
    case WhisperBackend::kCpu: return "cpu";
    case WhisperBackend::kPlatformDefault: break;
  }
  return "platform-default";
}

int whisper_fallback_rank(WhisperBackend backend) { return backend == WhisperBackend::kCuda ? 3 : 1; }

}  // namespace local_ai::runtime
