// Fuzz target: the page's argument of the diagnostics upload ("upload pending client logs"),
// parsed as the bridge parses a message; a value nested deeper than the readers accept is refused.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json/json_record.hpp"
#include "fuzz_check.hpp"
#include "service/diagnostics.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = nlohmann::ordered_json::parse(text, nullptr, false);
  if (value.is_discarded()) return 0;
  auto request = service::read_upload_request(value);
  if (common::json::too_deep(value)) FUZZ_CHECK(!request, "a value nested too deep was read");
  if (request) FUZZ_CHECK(value.is_object(), std::string(text.substr(0, 200)));
  return 0;
}
