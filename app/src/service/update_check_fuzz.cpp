// Fuzz target: the update service's answer to a check, read and described for the log.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "service/update_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto answer = service::read_update_answer(text);
  if (answer) (void)service::describe_update_answer(200, *answer);
  return 0;
}
