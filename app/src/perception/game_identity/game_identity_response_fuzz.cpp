// Fuzz target: the game identity worker's response file, as the parent reads it. Properties:
// no crash; an accepted answer holds exactly the profiles asked for and names a backend.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "perception/game_identity/game_identity_worker.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (size_t groups : {size_t(0), size_t(1), size_t(3)}) {
    auto answer = perception::game_identity::read_response(text, groups, "CPU");
    if (!answer) continue;
    FUZZ_CHECK(answer->profiles.size() == groups, text);
    FUZZ_CHECK(!answer->backend.empty() || text.find("\"backend\"") != std::string_view::npos, text);
  }
  return 0;
}
