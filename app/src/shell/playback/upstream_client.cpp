/*
 * Performs HTTPS GETs through libcurl, passing the response to the caller's callbacks. Each get
 * builds its own peer check and transfer from the stored options, so requests share only those
 * settings. The result is then sorted into success, a refused peer or a transport failure.
 */
#include "shell/playback/upstream_client.hpp"

#include <curl/curl.h>

#include "runtime/http_rules.hpp"
#include "runtime/http_transfer.hpp"

namespace shell::playback {

namespace {

class CurlClient final : public HttpClient {
 public:
  explicit CurlClient(CurlClientOptions options) : options_(std::move(options)) {}

  std::expected<void, common::Error> get(const std::string& target, const Headers& headers,
                                         const std::function<bool(const UpstreamHead&)>& on_head,
                                         const std::function<bool(std::string_view)>& on_body) override {
    // Every connection is checked, through a proxy as well: the address came from a page.
    runtime::PeerCheck peers(true, &options_.TEST_allowed_peers);
    // The transfer keeps a pointer to peers and a reference to on_head, so both must outlive
    // perform() below.
    runtime::TransferOptions transfer_options{
        .url = target,
        .protocols = "https",
        .max_redirects = options_.follow_redirects ? 5L : 0L,
        .connect_timeout = std::chrono::milliseconds(options_.connect_timeout_ms),
        .low_speed_seconds = options_.stall_timeout_s,
        .proxy = runtime::ProxyRoute::kSystem,
        .ca_file = options_.ca_file,
        .peers = &peers,
        .on_head = [&](const runtime::HttpHead& head) { return on_head(UpstreamHead{head.status, head.headers}); },
        .on_body = on_body,
    };
    // Filled in before the options are moved into the transfer.
    for (const auto& [name, value] : headers) transfer_options.header_lines.push_back(name + ": " + value);
    runtime::HttpTransfer transfer(std::move(transfer_options));
    if (!transfer.ready()) return std::unexpected(common::Error::failed("Cannot create an HTTP request"));
    const int code = transfer.perform();
    // Tested before the code, because libcurl also reports an error when a callback ends the
    // transfer early.
    if (transfer.stopped()) return {};
    // Comes ahead of the general failure so that the caller gets invalid_input with the reason,
    // not libcurl's error text.
    if (peers.refused()) return std::unexpected(common::Error::invalid_input(std::string(runtime::kNonPublicPeer)));
    if (code != CURLE_OK) return std::unexpected(common::Error::failed(transfer.error_text(code)));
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
