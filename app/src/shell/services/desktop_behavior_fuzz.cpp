// Fuzz target: "desktop-behavior.json" as it is read at start-up, the saved hardware profile
// inside it included. Property: what was read is written in a form that reads back the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shell/services/desktop_behavior.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const shell::services::DesktopBehavior read = shell::services::read_preferences_text(text);
  const std::string written = shell::services::preferences_text(read);
  FUZZ_CHECK(shell::services::read_preferences_text(written) == read, written);
  return 0;
}
