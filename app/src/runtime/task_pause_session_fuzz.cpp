// Fuzz target: "paused-tasks.json", the persisted pause session, as it is read at start-up.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "runtime/task_pause_session.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_round_trip(text, runtime::read_session_text, runtime::write_session_text);
  return 0;
}
