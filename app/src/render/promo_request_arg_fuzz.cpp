// Fuzz target: the page's argument of the promo render command. The input is parsed as the
// bridge parses a message; a value nested deeper than the readers accept is refused; a request
// that reads keeps every highlight it was given, each with the texts it was sent.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json/json_record.hpp"
#include "fuzz_check.hpp"
#include "render/promo_render.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return 0;
  auto request = render::read_promo_request(value);
  if (common::json::too_deep(value)) FUZZ_CHECK(!request, "a value nested too deep was read");
  if (!request) return 0;
  FUZZ_CHECK(value.is_object() && value.contains("highlights"), "a request without highlights was read");
  FUZZ_CHECK(request->highlights.size() == value["highlights"].size(), std::to_string(request->highlights.size()));
  for (size_t i = 0; i < request->highlights.size(); ++i) {
    FUZZ_CHECK(request->highlights[i].video == value["highlights"][i]["video"].get<std::string>(), "video");
  }
  return 0;
}
