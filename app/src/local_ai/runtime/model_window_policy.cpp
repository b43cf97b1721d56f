#include "local_ai/runtime/model_window_policy.hpp"

#include <optional>

#include "common/text/text.hpp"
#include "common/text/utf8.hpp"
#include "local_ai/runtime/local_llm_hardware_probe.hpp"

namespace local_ai::runtime {

namespace {

// In lookup order. The local model's row holds its context for a match found only after
// trimming; its exact match measures instead.
constexpr ModelWindowPolicy kKnownModels[] = {
    {kLocalLlmModel, 32768, 1024, 512},
    {"qwen3.6-35b-a3b", 65536, 4096, 512},
};
constexpr ModelWindowPolicy kDefaultWindow{"unknown", 32768, 512, 512};

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (common::text::to_lower_ascii(a[i]) != common::text::to_lower_ascii(b[i])) return false;
  return true;
}

}  // namespace

ModelWindowPolicy model_window_policy(std::string_view model_id,
                                      const std::function<LocalLlmHardwareProfile()>& measure) {
  if (equals_ignoring_ascii_case(model_id, kLocalLlmModel)) {
    ModelWindowPolicy window = kKnownModels[0];
    window.context_tokens = measure().contextTokens;
    return window;
  }
  const std::string_view trimmed = common::text::trim_white_space(model_id);
  for (const auto& row : kKnownModels)
    if (equals_ignoring_ascii_case(trimmed, row.model)) return row;
  return kDefaultWindow;
}

ModelWindowPolicy model_window_policy(std::string_view model_id) {
  return model_window_policy(model_id, [] { return local_llm_hardware_profile_for_adapter(std::nullopt); });
}

}  // namespace local_ai::runtime
