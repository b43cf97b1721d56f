#include "url_import/import_http.hpp"

#include <curl/curl.h>

#include "common/text/text.hpp"
#include "common/user_agent.hpp"
#include "runtime/async_http.hpp"
#include "runtime/http_rules.hpp"
#include "runtime/http_transfer.hpp"

namespace url_import {
using common::text::to_lower_ascii;
using common::text::trim;

namespace {

// The final head as the import reads it: header names in lower case, the last value of a
// repeated header, the standard reason phrase when the status line gives none.
ResponseHead head_of(const runtime::HttpHead& head) {
  ResponseHead out;
  out.status = head.status;
  out.reason = head.reason.empty() ? std::string(runtime::reason_phrase(head.status)) : head.reason;
  for (const auto& [name, value] : head.headers) out.headers[to_lower_ascii(trim(name))] = value;
  return out;
}

// The settings of every transfer of the import. Through a proxy the connection goes to the
// proxy the user set up, which resolves the host; without one every peer is checked.
runtime::TransferOptions transfer_options(const NetworkOptions& options, const std::string& url,
                                          std::optional<runtime::PeerCheck>& peers, BodySink& sink,
                                          ResponseHead& head) {
  const bool system_proxy = options.proxy_mode == state::ProxyKind::System;
  peers.emplace(!system_proxy, &options.TEST_allowed_peers);
  return runtime::TransferOptions{
      .url = url,
      .protocols = "https",
      .max_redirects = kMaxRedirects,
      .connect_timeout = std::chrono::seconds(kConnectTimeoutSeconds),
      .total_timeout = std::chrono::seconds(options.total_timeout_seconds),
      .low_speed_seconds = options.low_speed_seconds,
      .proxy = system_proxy ? runtime::ProxyRoute::kSystem : runtime::ProxyRoute::kDirect,
      .ca_file = options.ca_file,
      .user_agent = common::user_agent(),
      .peers = &*peers,
      .on_head =
          [&sink, &head](const runtime::HttpHead& received) {
            head = head_of(received);
            return !sink.on_head || sink.on_head(head);
          },
      .on_body = [&sink](std::string_view piece) { return !sink.on_piece || sink.on_piece(piece); },
      .should_stop = sink.should_stop,
  };
}

TransferError error_of(const runtime::HttpTransfer& transfer, int code, const runtime::PeerCheck& peers) {
  if (peers.refused()) return {std::string(runtime::kNonPublicPeer), true, false, {}};
  if (code == CURLE_ABORTED_BY_CALLBACK) return {"cancelled", false, true, {}};
  if (auto refusal = runtime::refusal_of(code))
    return {std::string(runtime::refusal_text(*refusal)), false, false, refusal};
  return {transfer.error_text(code), false, false, {}};
}

std::expected<TransferResult, TransferError> perform(common::threads::JobContext& ctx, runtime::HttpTransfer& transfer,
                                                     const runtime::PeerCheck& peers, const ResponseHead& head) {
  const int code = transfer.perform(ctx);
  if (transfer.stopped()) return TransferResult{head.status != 0 ? head : head_of(transfer.head()), true};
  if (code != CURLE_OK) return std::unexpected(error_of(transfer, code, peers));
  return TransferResult{head, false};
}

}  // namespace

const std::string* ResponseHead::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? nullptr : &it->second;
}

std::expected<TransferResult, TransferError> ImportHttp::get(
    common::threads::JobContext& ctx, const std::string& url,
    const std::vector<std::pair<std::string, std::string>>& headers, BodySink& sink) const {
  std::optional<runtime::PeerCheck> peers;
  ResponseHead head;
  runtime::TransferOptions options = transfer_options(options_, url, peers, sink, head);
  for (const auto& [name, value] : headers) options.header_lines.push_back(name + ": " + value);
  runtime::HttpTransfer transfer(std::move(options));
  if (!transfer.ready()) return std::unexpected(TransferError{"failed to initialise the HTTP client"});
  return perform(ctx, transfer, *peers, head);
}

std::expected<std::pair<long, std::string>, TransferError> ImportHttp::post_json(common::threads::JobContext& ctx,
                                                                                 const std::string& url,
                                                                                 const std::string& body,
                                                                                 size_t limit) const {
  std::string answer;
  bool too_long = false;
  BodySink sink{.on_head = nullptr, .on_piece = [&](std::string_view piece) {
                  if (answer.size() + piece.size() > limit) return !(too_long = true);
                  answer.append(piece);
                  return true;
                }};
  std::optional<runtime::PeerCheck> peers;
  ResponseHead head;
  runtime::TransferOptions options = transfer_options(options_, url, peers, sink, head);
  options.header_lines = {"Content-Type: application/json"};
  runtime::HttpTransfer transfer(std::move(options));
  if (!transfer.ready()) return std::unexpected(TransferError{"failed to initialise the HTTP client"});
  curl_easy_setopt(transfer.handle(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(transfer.handle(), CURLOPT_POSTFIELDS, body.c_str());
  auto result = perform(ctx, transfer, *peers, head);
  if (!result) return std::unexpected(result.error());
  if (too_long) return std::unexpected(TransferError{"the answer is longer than " + std::to_string(limit) + " bytes"});
  return std::pair{result->head.status, std::move(answer)};
}

bool is_non_public_address(std::string_view address) { return runtime::is_non_public_address(address); }

}  // namespace url_import
