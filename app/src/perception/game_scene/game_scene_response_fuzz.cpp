// Fuzz target: the gameplay-scene worker's response file, as the parent reads it, and the
// stored form of an accepted output.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "perception/game_scene/game_scene_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_round_trip(text, perception::game_scene::read_response, perception::game_scene::write_response);
  if (auto response = perception::game_scene::read_response(text); response && response->output) {
    auto stored = response->output->serialize();
    FUZZ_CHECK(stored.has_value(), text);
    auto back = perception::game_scene::read_output(*stored);
    FUZZ_CHECK(back.has_value(), stored->dump());
  }
  return 0;
}
