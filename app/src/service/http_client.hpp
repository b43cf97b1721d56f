#pragma once
// The HTTP clients of the analysis service and of outside downloads, and the canonical forms
// of the service address and the proxy setting.
//
// A request carries exactly the headers its caller gives, plus only what framing needs (Host,
// Content-Length, the boundary of a multipart body); the HTTP library's own defaults (Accept,
// a form Content-Type, Expect) are never sent. A header whose name or value could end its line
// early is refused before anything is sent. The cached clients add "User-Agent:
// Kestrova/<version>" to every request that names none; a client built alone sends no user
// agent. Every client connects within 3 seconds; only the total time-out and the proxy mode
// differ. Clients are cached per (normalised proxy mode, total time-out) in an `HttpClients`
// object that start-up builds once and passes to the commands that send requests; a cached
// client keeps its connections for later requests.
//
//   service::commands::HttpClients clients;
//   auto client = service::commands::kestrova_http_client(clients, config.proxyMode, 15);
//   if (!client) return std::unexpected(client.error());
//   auto response = client->send({.url = address});
//
// Thread rules: every function and every client may be used from any thread at once; the
// cache's lock is held only to look up or store a client, never while one is built or sends.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "state/modes.hpp"
#include "common/threads/poison.hpp"

namespace common::threads {
class JobContext;
}
namespace state {
struct AppConfig;
}

namespace service {

inline constexpr uint64_t kConnectTimeoutSeconds = 3;
inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

// "system" when the trimmed text is exactly "system", else "none".
state::ProxyMode normalize_proxy_mode(std::string_view mode);
// Trimmed, trailing "/" removed, "http://" put in front unless it begins with "http://" or
// "https://" (case-sensitive); empty stays empty.
std::string normalize_server_url(std::string_view address);
// True for a host ending in ".local" and for the private IPv4 ranges 10/8, 172.16/12 and
// 192.168/16; false for loopback, "localhost" and every other name.
bool is_lan_server_url(std::string_view address);

// Why a request got no response (or, with `status`, was refused for its status).
struct HttpError {
  std::string message;              // the client's own display text
  std::vector<std::string> causes;  // underlying causes, the immediate one first
  std::optional<uint16_t> status;   // when raised for a response status
  bool timeout = false;             // the request timed out
  bool connect = false;             // no connection was made
  bool body = false;                // sending or receiving a body failed
  bool decode = false;              // decoding the response failed
  bool request = false;             // sending the request failed before any body
  // kInvalidInput: the request was refused as given (a header that could smuggle another
  // one in) and nothing was sent; kFailed for every other error.
  common::ErrorKind kind = common::ErrorKind::kFailed;
};

// Whether a header may be sent as given: a name of token characters and a value without line
// breaks, NUL or other control bytes (a tab is allowed), so that no header can end its line
// early and smuggle another one in. The error (invalid input) is the text a refused request carries.
std::expected<void, common::Error> check_header(std::string_view name, std::string_view value);

// The one-line diagnostic of a failed request ("<action> failed status=... source_chain=..."),
// with advice about the local network appended when `service_url` is a LAN server.
std::string format_http_request_error(const HttpError& error, std::string_view service_url,
                                      std::optional<uint64_t> timeout_seconds, std::string_view action);

// One field of a multipart/form-data body: text, or a file streamed from disk.
struct MultipartField {
  std::string name;
  std::string value;                          // the text; for a file, the file name sent
  std::optional<std::filesystem::path> file;  // streamed from here while the body is sent
  std::string content_type;                   // of a file; empty: the library's default
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent when not empty, or when `method` is POST
  // Streamed as the body instead of `body`, `body_file_size` bytes (sent as Content-Length).
  std::optional<std::filesystem::path> body_file;
  uint64_t body_file_size = 0;
  // Sent as a multipart/form-data POST, fields in this order, when not empty (instead of
  // `body` and `body_file`).
  std::vector<MultipartField> multipart;
  bool read_body = true;  // false: the response body is not read (the connection is closed)
};

struct HttpResponse {
  uint16_t status = 0;
  std::string content_type;  // the Content-Type header, empty without one
  std::string body;          // raw bytes
  // The body as text, decoded with the charset of Content-Type (UTF-8 when it names none or
  // an unknown one; bad sequences become U+FFFD).
  std::string text() const;
};

// What every client of one cache shares beyond the user agent and the connect time-out.
struct ClientOptions {
  // Trust these certificates instead of the system's (loopback TLS servers in tests).
  std::optional<std::filesystem::path> ca_file;
};

// A configured client: a cheap shared reference, so copies share one connection pool.
class HttpClient {
 public:
  const std::string& proxy_mode() const;
  uint64_t timeout_seconds() const;
  // True when both copies refer to the same client.
  bool same_as(const HttpClient& other) const { return state_ == other.state_; }

  // Sends the request and waits for the whole response, whatever its status.
  std::expected<HttpResponse, HttpError> send(const HttpRequest& request) const;
  // The same inside a job of the asynchronous runtime: aborting the job cancels the request.
  std::expected<HttpResponse, HttpError> send(common::threads::JobContext& ctx, const HttpRequest& request) const;

  struct State;
  explicit HttpClient(std::shared_ptr<const State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<const State> state_;
};

// The two caches of configured clients (blocking and asynchronous use), keyed by the
// normalised proxy mode and the total time-out. Entries live as long as the object.
class HttpClients {
 public:
  HttpClients() = default;
  explicit HttpClients(ClientOptions options) : options_(std::move(options)) {}
  HttpClients(const HttpClients&) = delete;
  HttpClients& operator=(const HttpClients&) = delete;

  const ClientOptions& options() const { return options_; }

  using Key = std::pair<std::string, uint64_t>;
  using Map = std::map<Key, HttpClient>;
  common::threads::Mutex<Map>& blocking() { return blocking_; }
  common::threads::Mutex<Map>& async() { return async_; }

 private:
  ClientOptions options_;
  common::threads::Mutex<Map> blocking_;
  common::threads::Mutex<Map> async_;
};

// Builds a client outside every cache (the telemetry senders make one per call); it sends no
// user agent unless a request names one.
std::expected<HttpClient, common::Error> build_http_client(std::string_view proxy_mode, uint64_t timeout_seconds,
                                                           const ClientOptions& options = {});

// The cached client for (normalise_proxy_mode(mode), timeout), built on first use; it sends
// common::user_agent() with every request that names no User-Agent of its own.
std::expected<HttpClient, common::Error> kestrova_http_client(HttpClients& clients, std::string_view proxy_mode,
                                                              uint64_t timeout_seconds);
std::expected<HttpClient, common::Error> kestrova_async_http_client(HttpClients& clients, std::string_view proxy_mode,
                                                                    uint64_t timeout_seconds);

// One POST of `json_body` ("Content-Type: application/json") to `url` inside a job of the
// asynchronous runtime: the status and the body text, whatever the status, or the
// diagnostic text ("send request" / "read response body"). `service_url` only words errors.
std::expected<std::pair<uint16_t, std::string>, common::Error> kestrova_async_post_json(
    common::threads::JobContext& ctx, HttpClients& clients, std::string_view service_url, const std::string& url,
    std::string_view proxy_mode, uint64_t timeout_seconds, const std::string& json_body);

// The target the start-up probe connects to: the host and port of a LAN service address,
// none for every other address.
std::optional<std::string> local_probe_target(std::string_view server_url);
// At start-up: when the stored service address is a LAN server, one TCP connection to it
// from a thread of its own after 500 ms, so that the system may ask for network access early.
// Returns at once; true when the thread was started.
bool probe_local_server_on_startup(const std::optional<state::AppConfig>& config);

// A parsed absolute URL's parts, through the HTTP library's own URL parser.
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // empty when there is none
};
// Invalid input with the parser's text for what is not a URL.
std::expected<UrlParts, common::Error> parse_url(const std::string& url);

}  // namespace service
