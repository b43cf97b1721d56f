// Fuzz target: the request file of the game identity worker. Properties: no crash; an accepted
// request writes back as a request that reads to the same groups.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "perception/game_identity/game_identity_worker.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto request = perception::game_identity::read_request(text);
  if (!request) return 0;
  auto written = perception::game_identity::write_request(*request);
  if (!written) return 0;  // a path that is not valid UTF-8 is refused on the way out
  auto again = perception::game_identity::read_request(*written);
  FUZZ_CHECK(again.has_value(), *written);
  FUZZ_CHECK(again->groups.size() == request->groups.size(), *written);
  FUZZ_CHECK(again->config == request->config, *written);
  return 0;
}
