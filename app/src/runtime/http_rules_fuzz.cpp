// Fuzz target: an address as the downloads judge it (release hosts, manifest entries, import
// links): what passes the https rule is an https URL, or plain http to a loopback host.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "runtime/http_rules.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  const auto parts = runtime::parse_url(url);
  if (runtime::check_https(url, false)) {
    FUZZ_CHECK(parts && parts->scheme == "https" && !parts->host.empty() && !parts->has_user, std::string(url));
  }
  if (runtime::check_https(url, true))
    FUZZ_CHECK(parts && (parts->scheme == "https" || runtime::is_loopback_host(parts->host)), std::string(url));
  const std::string protocols = runtime::redirect_protocols(url);
  FUZZ_CHECK(protocols == "https" || (parts && parts->scheme == "http"), std::string(url));
  return 0;
}
