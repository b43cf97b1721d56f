#include "local_ai/runtime/loopback_http.hpp"

#include <curl/curl.h>

#include <memory>

namespace local_ai::runtime {
namespace {

struct Sink {
  std::string body;
  size_t limit = 0;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  if (sink->body.size() + n > sink->limit) return 0;  // aborts the transfer
  sink->body.append(data, n);
  return n;
}

}  // namespace

std::expected<Response, common::Error> get(const std::string& url, std::chrono::milliseconds timeout,
                                           size_t max_body_bytes) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy) return std::unexpected(common::Error::failed("cannot create an HTTP client"));
  Sink sink;
  sink.limit = max_body_bytes;
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) return std::unexpected(common::Error::failed(curl_easy_strerror(rc)));
  Response response;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(sink.body);
  return response;
}

}  // namespace local_ai::runtime
