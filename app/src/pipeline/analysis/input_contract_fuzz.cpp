// Fuzz target: a stored input contract read back and compared with a fresh one.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pipeline/analysis/input_contract.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const nlohmann::json expected = {{"fingerprint", std::string(64, 'a')},
                                          {"input", {{"asr_scope", "selected_clips_only"}}},
                                          {"schema_version", "1.0"}};
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)pipeline::analysis::contract_text_matches(text, expected);
  (void)pipeline::analysis::contract_text_matches(text, pipeline::analysis::sampling_contract());
  return 0;
}
