// Fuzz target: the update request file (written by the program, but read from a folder the
// user owns). Properties: no crash; a request that passes the checks names a target newer
// than its current version and an https address.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto request = update_helper::parse_request(text);
  if (!request) return 0;
  if (update_helper::validate_request(*request)) {
    FUZZ_CHECK(update_helper::newer_version(request->targetVersion, request->currentVersion), std::string(text));
    FUZZ_CHECK(request->downloadUrl.starts_with("https://"), std::string(text));
  }
  return 0;
}
