// Fuzz target: a resource's "installed.json" as the store reads it back under its lock.
// Properties: what was read is written in a form that reads back the same record, and the
// manifest check never throws.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "local_ai/resources/resource_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_round_trip(text, local_ai::resources::parse_installation, local_ai::resources::installation_text);
  if (auto record = local_ai::resources::parse_installation(text)) {
    (void)record->manifest.validate();
    auto again = local_ai::resources::parse_installation(local_ai::resources::installation_text(*record));
    FUZZ_CHECK(again && *again == *record, local_ai::resources::installation_text(*record));
  }
  return 0;
}
