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

namespace url_import {
using common::text::is_ascii_space;
using common::text::is_blank;
using common::text::to_lower_ascii;
using common::text::trim;

namespace {

bool v4_non_public(uint32_t a) {
  const auto in = [&](uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  return in(0x00000000, 8) || in(0x0A000000, 8) || in(0x7F000000, 8) || in(0xA9FE0000, 16) || in(0xAC100000, 12) ||
         in(0xC0A80000, 16) || in(0x64400000, 10) || in(0xC0000000, 24) || in(0xC6120000, 15) || a >= 0xE0000000;
}

bool v6_non_public(const in6_addr& a) {
  const uint8_t* b = a.s6_addr;
  static const std::array<uint8_t, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, kMapped.data(), 12) == 0) {
    uint32_t v4 = (uint32_t(b[12]) << 24) | (uint32_t(b[13]) << 16) | (uint32_t(b[14]) << 8) | b[15];
    return v4_non_public(v4);
  }
  bool zero_prefix = true;
  for (int i = 0; i < 15; ++i) zero_prefix = zero_prefix && b[i] == 0;
  if (zero_prefix && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
  if ((b[0] & 0xfe) == 0xfc) return true;                       // unique local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;       // link-local
  if (b[0] == 0xff) return true;                                // multicast
  return false;
}

bool sockaddr_non_public(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) return v4_non_public(ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr));
  if (sa->sa_family == AF_INET6) return v6_non_public(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
  return true;
}

// What one transfer collects while curl runs it.
struct Transfer {
  BodySink* sink = nullptr;
  ResponseHead head;
  bool head_given = false;
  bool stopped = false;
  bool refused_address = false;
  bool check_addresses = true;
  const std::vector<std::string>* allowed_peers = nullptr;
};

// "127.0.0.1:8443", "[::1]:8443".
std::string peer_text(const sockaddr* sa) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6->sin6_port));
  }
  return {};
}

bool peer_allowed(const Transfer& t, const sockaddr* sa) {
  if (!t.check_addresses || !sockaddr_non_public(sa)) return true;
  if (t.allowed_peers == nullptr || t.allowed_peers->empty()) return false;
  const std::string peer = peer_text(sa);
  return std::find(t.allowed_peers->begin(), t.allowed_peers->end(), peer) != t.allowed_peers->end();
}

// Every connection of the transfer, redirects included, passes here before it is made.
curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  if (!peer_allowed(*t, &address->addr)) {
    t->refused_address = true;
    return CURL_SOCKET_BAD;
  }
  return socket(address->family, address->socktype, address->protocol);
}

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
  t.check_addresses = !system_proxy;
  t.allowed_peers = &options.TEST_allowed_peers;
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
}

TransferError error_of(const Easy& e, int code, const Transfer& t) {
  if (t.refused_address) return {"the address of this host is not on the public internet", true, false, {}};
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

bool is_non_public_address(std::string_view address) {
  const std::string text(address);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return v4_non_public(ntohl(v4.s_addr));
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return v6_non_public(v6);
  return true;
}

}  // namespace url_import
