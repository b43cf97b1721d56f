// Fuzz target: a word list as the download host or a damaged cache file gives it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "service/profanity_sync.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)service::parse_profanity_list(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
