// The store's HTTP client settings and the exchange of one ranged block, run as a job of the
// asynchronous runtime (the blocking downloader hands it to the pause gate's run_async).
#include <curl/curl.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "common/threads/async_runtime.hpp"
#include "common/text/text.hpp"
#include "common/user_agent.hpp"
#include "local_ai/resources/resource_manager.hpp"
#include "runtime/http_rules.hpp"
#include "runtime/http_transfer.hpp"

namespace local_ai::resources {
using common::Error;

namespace {

// The reason phrase when the status line carries none (HTTP/2).
std::string canonical_reason(long code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    default: return "";
  }
}

// What one ranged exchange collects while curl runs it.
struct RangeTransfer {
  size_t expected = 0;
  std::string body;
  bool refused = false;   // the status was judged before the body: no bytes taken
  bool complete = false;  // the expected count was collected; the rest is not read
};

std::string status_text(const ::runtime::HttpHead& head) {
  std::string reason = head.reason.empty() ? canonical_reason(head.status) : head.reason;
  return std::to_string(head.status) + (reason.empty() ? "" : " " + reason);
}

// The settings every request of the store shares. Only http and https are spoken, so that no
// download address can make the client read local files; a download that starts on https is
// never redirected off it. "direct": no proxy at all, whatever the environment says. "system":
// libcurl's proxy variables.
::runtime::TransferOptions transfer_options(const DownloadClient& client, const std::string& url) {
  return ::runtime::TransferOptions{
      .url = url,
      .protocols = "http,https",
      .max_redirects = 10,
      .connect_timeout = client.connect_timeout,
      .total_timeout = client.total_timeout,
      .proxy = client.system_proxy ? ::runtime::ProxyRoute::kSystem : ::runtime::ProxyRoute::kDirect,
      .ca_file = client.ca_file,
      .user_agent = client.user_agent,
  };
}

// A transfer's failure: a refusal (a certificate that does not verify, an address or redirect
// off the allowed protocols) as invalid input in the program's words, which no retry mends;
// anything else in libcurl's words.
Error transfer_error(const ::runtime::HttpTransfer& transfer, int code) {
  if (auto refusal = ::runtime::refusal_of(code))
    return Error::invalid_input("the download was refused: " + std::string(::runtime::refusal_text(*refusal)));
  return Error::failed(transfer.error_text(code));
}

// The last Content-Length of the head that reads as a number.
std::optional<uint64_t> declared_length(const ::runtime::HttpHead& head) {
  std::optional<uint64_t> length;
  for (const auto& [name, value] : head.headers) {
    if (common::text::to_lower_ascii(name) != "content-length") continue;
    char* end = nullptr;
    errno = 0;
    const unsigned long long n = std::strtoull(value.c_str(), &end, 10);
    if (errno == 0 && end != value.c_str() && *end == '\0') length = n;
  }
  return length;
}

}  // namespace

std::string DownloadClient::route_label() const { return system_proxy ? "system proxy" : "direct"; }

std::expected<RoutedClient, Error> download_async_http_client(const state::ProxyMode& proxy_mode,
                                                              std::chrono::milliseconds connect_timeout,
                                                              std::chrono::milliseconds total_timeout) {
  // The client is built per exchange; check once that the library can build one.
  CURL* probe = curl_easy_init();
  if (probe == nullptr) return std::unexpected(Error::failed("failed to initialise the HTTP client"));
  curl_easy_cleanup(probe);
  DownloadClient client;
  client.user_agent = common::user_agent();
  client.system_proxy = proxy_mode == state::ProxyKind::System;
  client.connect_timeout = connect_timeout;
  client.total_timeout = total_timeout;
  std::string route = client.route_label();
  return RoutedClient{std::move(client), std::move(route)};
}

std::expected<RoutedClient, Error> download_http_client(std::string_view proxy_mode,
                                                        std::chrono::milliseconds connect_timeout,
                                                        std::chrono::milliseconds total_timeout) {
  return download_async_http_client(proxy_mode, connect_timeout, total_timeout);
}

std::expected<HttpAnswer, Error> http_get(const DownloadClient& client, const std::string& url) {
  ::runtime::HttpTransfer transfer(transfer_options(client, url));
  if (!transfer.ready()) return std::unexpected(Error::failed("failed to initialise the HTTP client"));
  const int code = transfer.perform();
  if (code != CURLE_OK) return std::unexpected(transfer_error(transfer, code));
  return HttpAnswer{.status = transfer.response_code(), .body = transfer.take_body()};
}

std::expected<LimitedAnswer, Error> http_get_limited(const DownloadClient& client, const std::string& url,
                                                     size_t limit) {
  ::runtime::TransferOptions options = transfer_options(client, url);
  options.max_body_bytes = limit;
  ::runtime::HttpTransfer transfer(std::move(options));
  if (!transfer.ready()) return std::unexpected(Error::failed("failed to initialise the HTTP client"));
  const int code = transfer.perform();
  if (code != CURLE_OK && !transfer.over_limit()) return std::unexpected(transfer_error(transfer, code));
  LimitedAnswer answer;
  answer.status = transfer.response_code();
  ::runtime::HttpHead head = transfer.head();
  head.status = answer.status;
  answer.status_text = status_text(head);
  answer.declared_length = declared_length(transfer.head());
  answer.over_limit = transfer.over_limit();
  answer.body = transfer.take_body();
  return answer;
}

std::expected<std::string, Error> fetch_range(common::threads::JobContext& ctx, const DownloadClient& client,
                                              const std::string& url, uint64_t first, uint64_t last) {
  RangeTransfer t;
  t.expected = static_cast<size_t>(last - first + 1);
  t.body.reserve(t.expected);
  ::runtime::TransferOptions options = transfer_options(client, url);
  options.on_head = [&t](const ::runtime::HttpHead& head) {
    t.refused = head.status != 206;  // nothing of another answer is kept
    return !t.refused;
  };
  options.on_body = [&t](std::string_view piece) {
    const size_t missing = t.expected - t.body.size();
    t.body.append(piece.substr(0, missing));
    if (t.body.size() < t.expected) return true;
    t.complete = true;
    return piece.size() == missing;  // a surplus is dropped and the transfer ends here
  };
  ::runtime::HttpTransfer transfer(std::move(options));
  if (!transfer.ready()) return std::unexpected(Error::failed("failed to initialise the HTTP client"));
  const std::string range = std::to_string(first) + "-" + std::to_string(last);
  curl_easy_setopt(transfer.handle(), CURLOPT_RANGE, range.c_str());
  const int code = transfer.perform(ctx);

  if (t.complete) return std::move(t.body);
  if (code != CURLE_OK && !t.refused) return std::unexpected(transfer_error(transfer, code));
  const ::runtime::HttpHead& head = transfer.head();
  if (head.status >= 400)
    return std::unexpected(Error::failed("The requested URL returned error: " + status_text(head)));
  if (head.status != 206) return std::unexpected(Error::failed(status_text(head) + " instead of a ranged response"));
  return std::move(t.body);
}

}  // namespace local_ai::resources
