// Fuzz target: the first line of a crash report, which any program on the machine can write
// into the folder the archive reads. The header names this application exactly when it is a
// JSON object whose "bundleID" is the identifier or its development form.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "service/crash_dump.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view header(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kIdentifier = "com.kestrova.app";
  const bool names = service::header_names_application(header, kIdentifier);
  const auto value = nlohmann::json::parse(header, nullptr, false);
  const nlohmann::json* id = nullptr;
  if (!value.is_discarded() && value.is_object()) {
    auto it = value.find("bundleID");
    if (it != value.end() && it->is_string()) id = &*it;
  }
  const bool expected = id && (*id == std::string(kIdentifier) || *id == std::string(kIdentifier) + ".dev");
  FUZZ_CHECK(names == expected, std::string(header.substr(0, 200)));
  return 0;
}
