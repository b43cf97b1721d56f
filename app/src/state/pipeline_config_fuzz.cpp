// Fuzz target: the stored production preferences (pipeline configuration), as text and as
// an already parsed value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "state/pipeline_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool pretty : {true, false})
    check_round_trip(text, state::read_preferences_text,
                     [pretty](const state::ProductionPreferences& p) { return state::write_preferences(p, pretty); });
  const auto value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_discarded()) {
    if (auto prefs = state::read_preferences_value(value)) {
      // What a parsed value gave is kept the same way as what text gave.
      auto again = state::read_preferences_value(state::preferences_to_value(*prefs));
      FUZZ_CHECK(again && *again == *prefs, text);
    }
  }
  return 0;
}
