// Fuzz target: the depth-checked JSON reader on arbitrary text.
// Properties: no crash (copying, comparing and writing what it gives included); it refuses
// exactly the texts its depth look finds too deep; what it gives is no deeper than the strict
// reader takes and reads back, written, as the same value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json/json_reader.hpp"
#include "common/json/json_record.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = common::json::parse<nlohmann::ordered_json>(text);
  const bool deep = common::json::nests_too_deep(text);
  if (deep) FUZZ_CHECK(!value && value.error().message() == common::json::kTooDeep, "a text nested too deep was read");
  FUZZ_CHECK(common::json::parse_or_discarded(text).is_discarded() == !value.has_value(), "the two forms disagree");
  if (!value) return 0;
  FUZZ_CHECK(!common::json::too_deep(*value), "a value deeper than the strict reader takes");
  const nlohmann::ordered_json copy = *value;
  const std::string written = copy.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  auto again = common::json::parse<nlohmann::ordered_json>(written);
  FUZZ_CHECK(again.has_value(), written);
  FUZZ_CHECK(again->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) == written, written);
  return 0;
}
