// Fuzz target: "manifest.json" of a gameplay-scene model package, which arrives inside a
// downloaded release.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "perception/game_scene/game_scene_model.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)perception::game_scene::read_manifest(text);
  return 0;
}
