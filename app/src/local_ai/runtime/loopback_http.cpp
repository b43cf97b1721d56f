#include "local_ai/runtime/loopback_http.hpp"

#include <curl/curl.h>

#include "runtime/http_transfer.hpp"

namespace local_ai::runtime {

std::expected<Response, common::Error> get(const std::string& url, std::chrono::milliseconds timeout,
                                           size_t max_body_bytes) {
  // Plain http to the local server only: no proxy, no redirect.
  ::runtime::HttpTransfer transfer({.url = url,
                                    .protocols = "http",
                                    .total_timeout = timeout,
                                    .proxy = ::runtime::ProxyRoute::kDirect,
                                    .max_body_bytes = max_body_bytes});
  if (!transfer.ready()) return std::unexpected(common::Error::failed("cannot create an HTTP client"));
  const int rc = transfer.perform();
  if (rc != CURLE_OK) return std::unexpected(common::Error::failed(curl_easy_strerror(static_cast<CURLcode>(rc))));
  return Response{.status = transfer.response_code(), .body = transfer.take_body()};
}

}  // namespace local_ai::runtime
