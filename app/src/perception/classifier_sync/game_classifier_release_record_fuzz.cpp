// Fuzz target: "version.json" of the release host (and the older pointer files). Properties: no
// crash; an accepted record names a safe version, its archive, a 64-digit digest and a size
// within the allowed range.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "perception/classifier_sync/game_classifier_release.hpp"
#include "perception/classifier_sync/game_classifier_sync.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto release = perception::classifier_sync::read_release(text);
  if (!release) return 0;
  FUZZ_CHECK(perception::classifier_sync::valid_version_name(release->version), release->version);
  FUZZ_CHECK(release->archive == release->version + ".zip", release->archive);
  FUZZ_CHECK(release->sha256.size() == 64, release->sha256);
  FUZZ_CHECK(release->size >= 1 && release->size <= perception::classifier_sync::kMaxArchiveBytes, "size");
  return 0;
}
