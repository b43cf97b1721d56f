// Fuzz target: "state.json" as the state store reads it at start-up (UTF-8 check, then the
// strict record reader), and the task and settings records on their own.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text/utf8.hpp"
#include "fuzz_check.hpp"
#include "state/task_store_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!common::text::is_valid_utf8(text)) return 0;
  check_round_trip(
      text, [](std::string_view t) { return state::read_store_text(t, std::filesystem::path()); },
      [](const state::StoreData& d) { return state::write_store_text(d); });
  check_round_trip(
      text, [](std::string_view t) { return state::read_task_text(t); },
      [](const state::ClipTask& t) { return state::write_task(t, true); });
  if (auto config = state::read_config_text(text, std::filesystem::path()); config && *config)
    (void)state::write_config_ui(**config);
  return 0;
}
