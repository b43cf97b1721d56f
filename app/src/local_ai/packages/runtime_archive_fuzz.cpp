// Fuzz target: the entry checks of runtime ZIP archives, over arbitrary archive bytes and over
// the input read as one entry name. Properties: no crash; an accepted archive has at most the
// allowed entries and declared bytes, and every accepted entry lies below the target (no root,
// no "..").
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "local_ai/packages/runtime_archive.hpp"

using namespace local_ai::packages;

namespace {

void check_inside(const std::filesystem::path& relative, std::string_view name) {
  FUZZ_CHECK(!relative.has_root_path(), std::string(name));
  for (const auto& element : relative) FUZZ_CHECK(element != ".." && element != ".", std::string(name));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto inside = enclosed_name(bytes)) check_inside(*inside, bytes);

  ArchiveLimits limits;
  limits.max_entries = 64;
  limits.max_total_bytes = 1 << 20;
  if (auto entries = check_archive_bytes(bytes, limits)) {
    FUZZ_CHECK(entries->size() <= limits.max_entries, "entry count");
    uint64_t total = 0;
    for (const ArchiveEntry& entry : *entries) {
      check_inside(entry.relative, entry.name);
      if (!entry.directory) total += entry.size;
    }
    FUZZ_CHECK(total <= limits.max_total_bytes, "declared bytes");
  }
  return 0;
}
