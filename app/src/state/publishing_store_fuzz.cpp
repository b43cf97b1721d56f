// Fuzz target: "publishing-state.json" as the publishing store reads it, and the settings
// argument of the publishing commands.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "state/publishing_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_round_trip(text, state::read_store_data, state::write_store_data);
  const auto value = nlohmann::ordered_json::parse(text, nullptr, false);
  if (!value.is_discarded()) {
    if (auto settings = state::read_settings_value(value)) (void)state::settings_json(*settings).dump();
  }
  return 0;
}
