// Fuzz target: a project manifest's text, as the relink reads the project's length from it.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "project/project_source.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto duration = project::duration_in_manifest(text); duration && !(std::isfinite(*duration) && *duration > 0))
    std::abort();
  return 0;
}
