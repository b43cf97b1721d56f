#pragma once
// What the senders of telemetry, the diagnostics upload and the heartbeat share: each builds a
// client of its own for the call (service::commands::build_http_client with the proxy mode of
// the settings, so that "none" goes direct whatever the environment's proxies say; never the
// cached service clients), sends to the service address without its trailing "/" characters,
// and words a refused status as "HTTP 503 Service Unavailable".
//
//   auto client = telemetry_http::blocking_client(settings.proxyMode, 8);
//   auto reply = client->send({.method = "POST", .url = telemetry_http::service_url(url, path), ...});
//   if (reply && !telemetry_http::is_success(reply->status)) ... "HTTP " + status_line(reply->status)
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "service/http_client.hpp"

namespace service {

// A client of its own for one call: the settings' proxy mode ("system": the environment's
// proxies; anything else: direct) and a total time-out.
std::expected<service::HttpClient, common::Error> blocking_client(const state::ProxyMode& proxy_mode,
                                                                  uint64_t timeout_seconds);

// The client's text for a request that got no response.
std::string error_text(const service::HttpError& error);

inline bool is_success(long status) { return status >= 200 && status <= 299; }
// The code and its standard reason phrase: "503 Service Unavailable" (just the code when the
// code has no standard phrase).
std::string status_line(long status);
// The service address without its trailing "/" characters, then `path`.
std::string service_url(std::string_view server_url, std::string_view path);

}  // namespace service
