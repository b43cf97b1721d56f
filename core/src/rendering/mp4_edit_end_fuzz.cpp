// Fuzz target: the edit-list end of a written MP4, on mutated "moov" boxes. Properties: no
// crash; the box keeps its size; a refused box is left exactly as it was; a changed one is
// refused no further (cutting it again at the same end changes nothing).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "rendering/mp4_edit_end.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> original(data, data + size);
  std::vector<uint8_t> moov = original;
  const bool changed = kestrova::end_video_edits(moov, 1.5);
  FUZZ_CHECK(moov.size() == original.size(), std::to_string(moov.size()));
  if (!changed) {
    FUZZ_CHECK(moov == original, "a refused box was changed");
    return 0;
  }
  std::vector<uint8_t> again = moov;
  FUZZ_CHECK(kestrova::end_video_edits(again, 1.5) && again == moov, "a second cut changed the box");
  return 0;
}
