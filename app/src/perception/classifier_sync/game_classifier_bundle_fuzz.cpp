// Fuzz target: "bundle.json" of a downloaded game-classifier release. Properties: no crash; the
// entries of an accepted manifest come back in ascending path order, and the presence checks
// run on any list without failing in another way than their own messages.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "perception/classifier_sync/game_classifier_release.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entries = perception::classifier_sync::read_bundle(text, "1.0");
  if (!entries) return 0;
  for (size_t i = 1; i < entries->size(); ++i)
    FUZZ_CHECK((*entries)[i - 1].path < (*entries)[i].path, "entries out of order");
  for (const auto& entry : *entries) (void)perception::classifier_sync::safe_bundle_path(entry.path);
  (void)perception::classifier_sync::check_listed(*entries);
  return 0;
}
