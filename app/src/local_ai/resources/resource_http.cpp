// The store's HTTP client settings and the exchange of one ranged block, run as a job of the
// asynchronous runtime (the blocking downloader hands it to the pause gate's run_async).
#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "common/threads/async_runtime.hpp"
#include "common/text/text.hpp"
#include "common/user_agent.hpp"
#include "local_ai/resources/resource_manager.hpp"
#include "runtime/async_http.hpp"
#include "runtime/http_rules.hpp"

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
  long status = 0;
  std::string reason;
  bool refused = false;   // the status was judged before the body: no bytes taken
  bool complete = false;  // the expected count was collected; the rest is not read

  bool status_acceptable() const { return status == 206; }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<RangeTransfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 206 Partial Content\r\n": a new response (after a redirect or 100) starts.
    const size_t sp = line.find(' ');
    t->status = 0;
    t->reason.clear();
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
      const size_t sp2 = rest.find(' ');
      t->status = std::strtol(std::string(rest.substr(0, sp2)).c_str(), nullptr, 10);
      if (sp2 != std::string_view::npos) t->reason = std::string(rest.substr(sp2 + 1));
    }
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<RangeTransfer*>(user);
  const size_t n = size * count;
  if (!t->status_acceptable()) {
    t->refused = true;
    return 0;  // stops the transfer: nothing of this answer is kept
  }
  const size_t missing = t->expected - t->body.size();
  t->body.append(data, std::min(n, missing));
  if (t->body.size() >= t->expected) {
    t->complete = true;
    return n == missing ? n : 0;  // a surplus is dropped and the transfer ends here
  }
  return n;
}

std::string status_text(const RangeTransfer& t) {
  std::string reason = t.reason.empty() ? canonical_reason(t.status) : t.reason;
  return std::to_string(t.status) + (reason.empty() ? "" : " " + reason);
}

// The settings every request of the store shares. Only http and https are spoken, so that no
// download address can make the client read local files; a download that starts on https is
// never redirected off it.
void configure(CURL* easy, const DownloadClient& client, const std::string& url, char* detail) {
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_USERAGENT, client.user_agent.c_str());
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(client.connect_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(client.total_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, ::runtime::redirect_protocols(url));
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // "direct": no proxy at all, whatever the environment says. "system": libcurl's proxy variables.
  if (!client.system_proxy) curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  if (client.ca_file) curl_easy_setopt(easy, CURLOPT_CAINFO, client.ca_file->c_str());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, detail);
}

// A transfer's failure: a refusal (a certificate that does not verify, an address or redirect
// off the allowed protocols) as invalid input in the program's words, which no retry mends;
// anything else in libcurl's words.
Error transfer_error(int code, const char* detail) {
  if (auto refusal = ::runtime::refusal_of(code))
    return Error::invalid_input("the download was refused: " + std::string(::runtime::refusal_text(*refusal)));
  return Error::failed(detail[0] != '\0' ? std::string(detail) : curl_easy_strerror(static_cast<CURLcode>(code)));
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
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return std::unexpected(Error::failed("failed to initialise the HTTP client"));
  HttpAnswer answer;
  char detail[CURL_ERROR_SIZE] = {0};
  configure(easy, client, url, detail);
  curl_easy_setopt(
      easy, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* user) {
        static_cast<std::string*>(user)->append(data, size * count);
        return size * count;
      });
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer.body);
  const CURLcode code = curl_easy_perform(easy);
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_easy_cleanup(easy);
  if (code != CURLE_OK) return std::unexpected(transfer_error(code, detail));
  return answer;
}

namespace {

// What one bounded exchange collects while curl runs it.
struct LimitedTransfer {
  size_t limit = 0;
  LimitedAnswer answer;
  RangeTransfer status;  // the status line, read by on_header
};

size_t on_limited_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<LimitedTransfer*>(user);
  on_header(data, size, count, &t->status);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) t->answer.declared_length.reset();
  if (line.size() > 15 && common::text::to_lower_ascii(line.substr(0, 15)) == "content-length:") {
    const std::string value(common::text::trim(line.substr(15)));
    char* end = nullptr;
    errno = 0;
    const unsigned long long n = std::strtoull(value.c_str(), &end, 10);
    if (errno == 0 && end != value.c_str() && *end == '\0') t->answer.declared_length = n;
  }
  return size * count;
}

size_t on_limited_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<LimitedTransfer*>(user);
  const size_t n = size * count;
  const size_t room = t->limit + 1 - t->answer.body.size();
  t->answer.body.append(data, std::min(n, room));
  if (t->answer.body.size() > t->limit) {
    t->answer.over_limit = true;
    return 0;  // the rest is not read
  }
  return n;
}

}  // namespace

std::expected<LimitedAnswer, Error> http_get_limited(const DownloadClient& client, const std::string& url,
                                                     size_t limit) {
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return std::unexpected(Error::failed("failed to initialise the HTTP client"));
  LimitedTransfer t;
  t.limit = limit;
  char detail[CURL_ERROR_SIZE] = {0};
  configure(easy, client, url, detail);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_limited_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_limited_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  const CURLcode code = curl_easy_perform(easy);
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &t.answer.status);
  curl_easy_cleanup(easy);
  if (code != CURLE_OK && !t.answer.over_limit) return std::unexpected(transfer_error(code, detail));
  t.status.status = t.answer.status;
  t.answer.status_text = status_text(t.status);
  return std::move(t.answer);
}

std::expected<std::string, Error> fetch_range(common::threads::JobContext& ctx, const DownloadClient& client,
                                              const std::string& url, uint64_t first, uint64_t last) {
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return std::unexpected(Error::failed("failed to initialise the HTTP client"));
  RangeTransfer t;
  t.expected = static_cast<size_t>(last - first + 1);
  t.body.reserve(t.expected);
  char detail[CURL_ERROR_SIZE] = {0};
  const std::string range = std::to_string(first) + "-" + std::to_string(last);
  configure(easy, client, url, detail);
  curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  const int code = ::runtime::perform(ctx, easy);
  curl_easy_cleanup(easy);

  if (t.complete) return std::move(t.body);
  if (code != CURLE_OK && !t.refused) return std::unexpected(transfer_error(code, detail));
  if (t.status >= 400) return std::unexpected(Error::failed("The requested URL returned error: " + status_text(t)));
  if (t.status != 206) return std::unexpected(Error::failed(status_text(t) + " instead of a ranged response"));
  return std::move(t.body);
}

}  // namespace local_ai::resources
