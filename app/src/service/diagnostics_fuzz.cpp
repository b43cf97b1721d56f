// Fuzz target: what the diagnostics upload reads from outside: the service's answer to a
// preparation request, and the upload ledgers in the data folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/diagnostics.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)service::read_upload_response(text);
  if (auto names = service::read_ledger(text)) {
    auto again = service::read_ledger(service::write_ledger(*names));
    if (!again || *again != *names) std::abort();
  }
  (void)service::redact_log_text(text);
  return 0;
}
