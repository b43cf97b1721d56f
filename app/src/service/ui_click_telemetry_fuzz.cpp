// Fuzz target: the page's argument of the UI-click report. The input is parsed as the bridge
// parses a message; a value nested deeper than the readers accept is refused; every request that reads gives a body
// that is one JSON object with an events list no longer than the inputs.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json/json_record.hpp"
#include "fuzz_check.hpp"
#include "service/ui_click_telemetry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = nlohmann::ordered_json::parse(text, nullptr, false);
  if (value.is_discarded()) return 0;
  auto inputs = service::read_ui_click_request(value);
  if (common::json::too_deep(value)) FUZZ_CHECK(!inputs, "a value nested too deep was read");
  if (!inputs) return 0;
  const service::UiClickBody body = service::ui_click_body("install-1", *inputs);
  FUZZ_CHECK(body.events <= inputs->size(), std::to_string(body.events));
  if (body.events == 0) return 0;
  const auto sent = nlohmann::json::parse(body.body, nullptr, false);
  FUZZ_CHECK(!sent.is_discarded() && sent.is_object(), body.body.substr(0, 200));
  return 0;
}
