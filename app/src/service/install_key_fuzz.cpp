// Fuzz target: the install key file reader (the file lies in the user's data folder and may be
// damaged or edited by hand); a text that reads writes back and reads again the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/install_key.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto key = service::read_install_key(text);
  if (!key) return 0;
  auto again = service::read_install_key(service::write_install_key(*key));
  if (!again || again->installId != key->installId || again->secretKey != key->secretKey ||
      again->registered != key->registered)
    std::abort();
  return 0;
}
