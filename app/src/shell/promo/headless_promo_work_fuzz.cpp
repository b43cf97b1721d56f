// Fuzz target: the record a headless promo keeps in its work folder ("headless-promo.json"),
// read at every promo's start from folders that outlived a kill. A record it accepts writes back
// to a text that reads as the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "shell/promo/headless_promo_work.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_round_trip(text, shell::promo::read_promo_record, shell::promo::write_promo_record);
  return 0;
}
