#include "url_import/import_http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "common/text/text.hpp"
#include "common/user_agent.hpp"
#include "runtime/async_http.hpp"
#include "runtime/http_rules.hpp"

namespace url_import {
using common::text::is_ascii_space;
using common::text::is_blank;
using common::text::to_lower_ascii;
using common::text::trim;

namespace {

// What one transfer collects while curl runs it.
struct Transfer {
  BodySink* sink = nullptr;
  ResponseHead head;
  bool head_given = false;
  bool stopped = false;
  std::optional<runtime::PeerCheck> peers;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->head = ResponseHead{};
    const size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      const size_t sp2 = rest.find(' ');
      t->head.status = std::strtol(std::string(rest.substr(0, sp2)).c_str(), nullptr, 10);
      if (sp2 != std::string_view::npos) t->head.reason = std::string(trim(rest.substr(sp2 + 1)));
    }
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    t->head.headers[to_lower_ascii(trim(line.substr(0, colon)))] = std::string(trim(line.substr(colon + 1)));
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t->head_given) {
    t->head_given = true;
    if (t->head.reason.empty()) t->head.reason = std::string(runtime::reason_phrase(t->head.status));
    if (t->sink->on_head && !t->sink->on_head(t->head)) {
      t->stopped = true;
      return 0;
    }
  }
  if (n == 0) return 0;
  if (t->sink->on_piece && !t->sink->on_piece(std::string_view(data, n))) {
    t->stopped = true;
    return 0;
  }
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->sink->should_stop && t->sink->should_stop()) {
    t->stopped = true;
    return 1;
  }
  return 0;
}

struct Easy {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle{curl_easy_init(), &curl_easy_cleanup};
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers{nullptr, &curl_slist_free_all};
  std::array<char, CURL_ERROR_SIZE> detail{};
};

void configure(Easy& e, const NetworkOptions& options, const std::string& url, Transfer& t) {
  CURL* easy = e.handle.get();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_USERAGENT, common::user_agent().c_str());
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, options.total_timeout_seconds);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytes);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, options.low_speed_seconds);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, e.detail.data());
  const bool system_proxy = options.proxy_mode == state::ProxyKind::System;
  if (!system_proxy) curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  if (options.ca_file) curl_easy_setopt(easy, CURLOPT_CAINFO, options.ca_file->c_str());
  // Through a proxy the connection goes to the proxy the user set up, which resolves the host.
  t.peers.emplace(!system_proxy, &options.TEST_allowed_peers);
  t.peers->install(easy);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
}

TransferError error_of(const Easy& e, int code, const Transfer& t) {
  if (t.peers && t.peers->refused()) return {std::string(runtime::kNonPublicPeer), true, false, {}};
  if (code == CURLE_ABORTED_BY_CALLBACK) return {"cancelled", false, true, {}};
  if (auto refusal = runtime::refusal_of(code))
    return {std::string(runtime::refusal_text(*refusal)), false, false, refusal};
  std::string text = e.detail[0] != '\0' ? std::string(e.detail.data()) : curl_easy_strerror(static_cast<CURLcode>(code));
  return {text, false, false, {}};
}

std::expected<TransferResult, TransferError> perform(common::threads::JobContext& ctx, Easy& e, Transfer& t) {
  const int code = runtime::perform(ctx, e.handle.get());
  if (!t.head_given && code == CURLE_OK) {
    // A response without a body still gives its head.
    BodySink* sink = t.sink;
    t.head_given = true;
    if (t.head.reason.empty()) t.head.reason = std::string(runtime::reason_phrase(t.head.status));
    if (sink->on_head) t.stopped = !sink->on_head(t.head);
  }
  if (t.stopped) return TransferResult{t.head, true};
  if (code != CURLE_OK) return std::unexpected(error_of(e, code, t));
  return TransferResult{t.head, false};
}

}  // namespace

const std::string* ResponseHead::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? nullptr : &it->second;
}

std::expected<TransferResult, TransferError> ImportHttp::get(
    common::threads::JobContext& ctx, const std::string& url,
    const std::vector<std::pair<std::string, std::string>>& headers, BodySink& sink) const {
  Easy e;
  if (!e.handle) return std::unexpected(TransferError{"failed to initialise the HTTP client"});
  Transfer t;
  t.sink = &sink;
  configure(e, options_, url, t);
  for (const auto& [name, value] : headers)
    e.headers.reset(curl_slist_append(e.headers.release(), (name + ": " + value).c_str()));
  if (e.headers) curl_easy_setopt(e.handle.get(), CURLOPT_HTTPHEADER, e.headers.get());
  return perform(ctx, e, t);
}

std::expected<std::pair<long, std::string>, TransferError> ImportHttp::post_json(common::threads::JobContext& ctx,
                                                                                 const std::string& url,
                                                                                 const std::string& body,
                                                                                 size_t limit) const {
  Easy e;
  if (!e.handle) return std::unexpected(TransferError{"failed to initialise the HTTP client"});
  std::string answer;
  bool too_long = false;
  BodySink sink{.on_head = nullptr, .on_piece = [&](std::string_view piece) {
                  if (answer.size() + piece.size() > limit) return !(too_long = true);
                  answer.append(piece);
                  return true;
                }};
  Transfer t;
  t.sink = &sink;
  configure(e, options_, url, t);
  e.headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
  curl_easy_setopt(e.handle.get(), CURLOPT_HTTPHEADER, e.headers.get());
  curl_easy_setopt(e.handle.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(e.handle.get(), CURLOPT_POSTFIELDS, body.c_str());
  auto result = perform(ctx, e, t);
  if (!result) return std::unexpected(result.error());
  if (too_long) return std::unexpected(TransferError{"the answer is longer than " + std::to_string(limit) + " bytes"});
  return std::pair{result->head.status, std::move(answer)};
}

bool is_non_public_address(std::string_view address) { return runtime::is_non_public_address(address); }

}  // namespace url_import
