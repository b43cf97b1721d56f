#include "shell/playback/upstream_client.hpp"

#include <curl/curl.h>

#include "common/text/text.hpp"
#include "runtime/http_rules.hpp"
#include "shell/playback/http_wire.hpp"

namespace shell::playback {

namespace {

// What one upstream transfer collects while curl runs it.
struct Transfer {
  UpstreamHead head;
  bool head_delivered = false;
  bool stopped = false;
  const std::function<bool(const UpstreamHead&)>* on_head;
  const std::function<bool(std::string_view)>* on_body;
  bool deliver_head() {
    if (head_delivered) return !stopped;
    head_delivered = true;
    if (!(*on_head)(head)) stopped = true;
    return !stopped;
  }
};

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  std::string_view text = common::text::trim(line);
  if (text.starts_with("HTTP/")) {
    // A new response (after a redirect or an interim answer) starts over.
    t->head = UpstreamHead{};
    size_t space = text.find(' ');
    if (space != std::string_view::npos) {
      auto code = parse_decimal(text.substr(space + 1, 3));
      t->head.status = code ? static_cast<long>(*code) : 0;
    }
  } else if (size_t colon = text.find(':'); colon != std::string_view::npos) {
    t->head.headers.emplace_back(std::string(text.substr(0, colon)),
                                 std::string(common::text::trim(text.substr(colon + 1))));
  }
  return size * count;
}

size_t on_body_piece(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->deliver_head()) return 0;
  if (!(*t->on_body)(std::string_view(data, size * count))) {
    t->stopped = true;
    return 0;
  }
  return size * count;
}

class CurlClient final : public HttpClient {
 public:
  explicit CurlClient(CurlClientOptions options) : options_(std::move(options)) {}

  std::expected<void, common::Error> get(const std::string& target, const Headers& headers,
                                         const std::function<bool(const UpstreamHead&)>& on_head,
                                         const std::function<bool(std::string_view)>& on_body) override {
    Transfer transfer{{}, false, false, &on_head, &on_body};

    CURL* easy = curl_easy_init();
    if (easy == nullptr) return std::unexpected(common::Error::failed("Cannot create an HTTP request"));
    struct curl_slist* list = nullptr;
    for (const auto& [name, value] : headers) list = curl_slist_append(list, (name + ": " + value).c_str());
    char error_buffer[CURL_ERROR_SIZE] = {};

    runtime::PeerCheck peers(true, &options_.TEST_allowed_peers);
    peers.install(easy);
    curl_easy_setopt(easy, CURLOPT_URL, target.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, options_.follow_redirects ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, options_.connect_timeout_ms);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, options_.stall_timeout_s);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
    if (options_.ca_file) curl_easy_setopt(easy, CURLOPT_CAINFO, options_.ca_file->c_str());
    if (list != nullptr) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);

    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header_line);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body_piece);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);

    CURLcode rc = curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    curl_slist_free_all(list);
    if (transfer.stopped) return {};
    if (peers.refused()) return std::unexpected(common::Error::invalid_input(std::string(runtime::kNonPublicPeer)));
    if (rc != CURLE_OK) {
      std::string message = error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(rc);
      return std::unexpected(common::Error::failed(message));
    }
    transfer.deliver_head();
    return {};
  }

 private:
  CurlClientOptions options_;
};

}  // namespace

std::shared_ptr<HttpClient> make_curl_client(CurlClientOptions options) {
  return std::make_shared<CurlClient>(std::move(options));
}

}  // namespace shell::playback
