#pragma once
// The import's HTTP transfers: a GET whose body streams to the caller piece by piece, driven
// inside a job of the asynchronous runtime so that a pause cancels it in flight.
//
// Only https is spoken, on the first request and on every redirect (at most 10). Without a
// proxy, every connection's address is checked before it is made: loopback, private, link-local
// and other non-public addresses are refused (never connected to), so that a link cannot reach
// this machine or its network. A certificate that does not verify and an address or redirect
// off https are refusals too: the transfer says so, and the import does not try again. Tests
// reach their own loopback servers, and only those, through `TEST_allowed_peers`, and trust
// their own CA through `ca_file`; the program sets neither.
//
//   url_import::ImportHttp http{options};
//   auto result = http.get(ctx, url, {{"Range", "bytes=100-"}}, sink);
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "state/modes.hpp"
#include "runtime/http_rules.hpp"

namespace common::threads {
class JobContext;
}

namespace url_import {

inline constexpr long kMaxRedirects = 10;
inline constexpr long kConnectTimeoutSeconds = 3;
inline constexpr long kTotalTimeoutSeconds = 3600;
// A transfer that moves fewer than this many bytes per second for the given time is cut off.
inline constexpr long kLowSpeedBytes = 1;
inline constexpr long kLowSpeedSeconds = 60;

struct NetworkOptions {
  state::ProxyMode proxy_mode = state::ProxyKind::None;  // System: libcurl's proxy variables; else no proxy at all
  std::optional<std::filesystem::path> ca_file;
  // Peers ("127.0.0.1:8443") whose non-public address is let through (tests only: their own
  // loopback servers; every other port and address stays refused).
  std::vector<std::string> TEST_allowed_peers;
  // The longest silence of a transfer before it is cut off.
  long low_speed_seconds = kLowSpeedSeconds;
  // The longest a whole transfer may take.
  long total_timeout_seconds = kTotalTimeoutSeconds;
};

// The head of the final response (after redirects).
struct ResponseHead {
  long status = 0;
  std::string reason;
  // Header names in lower case; the last value of a repeated header.
  std::map<std::string, std::string> headers;
  const std::string* header(const std::string& lower_name) const;
};

// What a transfer hands the caller: the head once, then the body in pieces. Returning false
// from either stops the transfer (the result then says `stopped`).
struct BodySink {
  std::function<bool(const ResponseHead&)> on_head;
  std::function<bool(std::string_view)> on_piece;
  // Asked while the transfer waits for bytes too (about once a second at least); true stops it.
  std::function<bool()> should_stop;
};

struct TransferResult {
  ResponseHead head;
  bool stopped = false;  // a sink asked to stop
};

// Why a transfer failed: the transport's text; `refused_address` when the host resolved to an
// address the import may not reach; `refusal` when the peer may not be used as it is (its
// certificate, a protocol off https), which no retry mends.
struct TransferError {
  std::string message;
  bool refused_address = false;
  bool aborted = false;  // the job was aborted (a pause)
  std::optional<runtime::Refusal> refusal;
};

class ImportHttp {
 public:
  explicit ImportHttp(NetworkOptions options) : options_(std::move(options)) {}
  const NetworkOptions& options() const { return options_; }

  std::expected<TransferResult, TransferError> get(common::threads::JobContext& ctx, const std::string& url,
                                                   const std::vector<std::pair<std::string, std::string>>& headers,
                                                   BodySink& sink) const;
  // A POST of a JSON body; the status and the whole body (at most `limit` bytes).
  std::expected<std::pair<long, std::string>, TransferError> post_json(common::threads::JobContext& ctx,
                                                                       const std::string& url, const std::string& body,
                                                                       size_t limit) const;

 private:
  NetworkOptions options_;
};

// Whether an IPv4 or IPv6 address (as text) lies outside the public internet.
bool is_non_public_address(std::string_view address);

}  // namespace url_import
