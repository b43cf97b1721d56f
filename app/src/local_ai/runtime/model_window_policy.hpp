#pragma once
// The planning window of a language model: the context to plan with, the tokens kept free
// as a safety margin and the tokens counted per image, looked up by model identifier. The
// local model's context follows the machine's hardware profile; every other known model has
// fixed values, and any other identifier gets the default row.
//
//   auto window = local_ai_runtime::model_window_policy("gemma-4-e4b");   // measures the machine
//   uint64_t context = window.context_tokens;
//
// The table is constant; the lookup keeps no state and may run on any thread.
#include <cstdint>
#include <functional>
#include <string_view>

#include "local_ai/runtime/local_llm_hardware_profile.hpp"

namespace local_ai::runtime {

struct ModelWindowPolicy {
  std::string_view model;  // the canonical identifier of the matched row, or "unknown"
  uint64_t context_tokens = 0;
  uint64_t safety_margin_tokens = 0;
  uint64_t estimated_tokens_per_image = 0;

  bool operator==(const ModelWindowPolicy&) const = default;
};

// The local model's identifier: its exact match (ASCII letters in any case, untrimmed) takes
// the measured context.
inline constexpr std::string_view kLocalLlmModel = "gemma-4-e4b";

// Never fails: an empty, misspelt or unknown identifier gives the default row.
ModelWindowPolicy model_window_policy(std::string_view model_id);
// The same with another measurement of the machine in place of the real one.
ModelWindowPolicy model_window_policy(std::string_view model_id,
                                      const std::function<LocalLlmHardwareProfile()>& measure);

}  // namespace local_ai::runtime
