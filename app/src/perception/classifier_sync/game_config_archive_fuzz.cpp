// Fuzz target: the entry checks of release archives, over arbitrary archive bytes and over the
// input read as one entry name. Properties: no crash; every accepted entry lies below the
// destination (no root, no ".."), and the declared bytes stay within the limit.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "perception/classifier_sync/game_config_archive.hpp"

namespace {

void check_inside(const std::filesystem::path& relative, std::string_view name) {
  FUZZ_CHECK(!relative.has_root_path(), std::string(name));
  for (const auto& element : relative) FUZZ_CHECK(element != ".." && element != ".", std::string(name));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto inside = perception::classifier_sync::enclosed_name(bytes)) check_inside(*inside, bytes);
  constexpr uint64_t kLimit = 1 << 20;
  if (auto entries = perception::classifier_sync::check_archive_bytes(bytes, kLimit)) {
    uint64_t total = 0;
    for (const auto& entry : *entries) {
      check_inside(entry.relative, entry.name);
      if (!entry.directory) total += entry.size;
    }
    FUZZ_CHECK(total <= kLimit, "declared bytes");
  }
  return 0;
}
