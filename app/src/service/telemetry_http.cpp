/*
 * Helpers around a single HTTP call: building its client, joining its address and wording its
 * failure.
 */
#include "service/telemetry_http.hpp"

#include <string_view>

#include "runtime/async_http.hpp"

namespace service {
std::expected<service::HttpClient, common::Error> blocking_client(const state::ProxyMode& proxy_mode,
                                                                  uint64_t timeout_seconds) {
  return service::build_http_client(proxy_mode.text(), timeout_seconds);
}

std::string error_text(const service::HttpError& error) { return error.message; }

std::string status_line(long status) {
  // Without the empty check, a code with no phrase would end in a stray space.
  const std::string_view reason = runtime::reason_phrase(status);
  return reason.empty() ? std::to_string(status) : std::to_string(status) + " " + std::string(reason);
}

std::string service_url(std::string_view server_url, std::string_view path) {
  while (!server_url.empty() && server_url.back() == '/') server_url.remove_suffix(1);
  // No "/" is added, so `path` must begin with one: "host///" and "/v1/x" give "host/v1/x".
  return std::string(server_url) + std::string(path);
}

}  // namespace service
