#pragma once
// The loopback playback server: a small HTTP/1.1 server on 127.0.0.1 that lets the webview
// play local video files (with byte ranges, so seeking works) and remote HTTPS streams
// (fetched on request; HLS playlists are rewritten so that everything they name comes
// through this server too).
//
// Components register a file or a remote address and get back a loopback address:
//   "http://127.0.0.1:{port}/media/{token}"            a local file
//   "http://127.0.0.1:{port}/hls/{token}?url={remote}"  a remote stream
// Only the registered remote address and the addresses a rewritten playlist of the same
// registration named are fetched; requests must name the server itself in Host; CORS
// headers go only to the application's own origin.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/threads/poison.hpp"

namespace shell::playback {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The head of an upstream response: its status code and header lines as received.
struct UpstreamHead {
  long status = 0;
  Headers headers;
};

// The blocking HTTP client a registering component hands in for its remote stream. Its
// settings (timeouts, proxy, trusted certificates) apply to every upstream request of
// that registration.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // GET `url` with `headers`. `on_head` is called once, before the first body bytes (or
  // at the end when there are none), with the final response's head; `on_body` gets the
  // body piece by piece. Either callback returning false ends the transfer early, which
  // is not an error. A transport failure fails with the client's error text.
  virtual std::expected<void, common::Error> get(const std::string& url, const Headers& headers,
                                                 const std::function<bool(const UpstreamHead&)>& on_head,
                                                 const std::function<bool(std::string_view)>& on_body) = 0;
};

struct CurlClientOptions {
  long connect_timeout_ms = 15000;
  // A transfer slower than 1 byte/s for this long is abandoned.
  long stall_timeout_s = 30;
  // Extra trusted certificates (PEM); none uses the system's store only.
  std::optional<std::filesystem::path> ca_file;
  // Redirects are followed to HTTPS addresses only.
  bool follow_redirects = true;
  // The loopback servers a test stands up for the internet ("127.0.0.1:8443"); the program
  // gives none, so every connection to a host outside the public internet is refused.
  std::vector<std::string> TEST_allowed_peers;
};
// The libcurl client; HTTPS only, every connection (redirects included) to a public address
// only, system proxy settings of libcurl apply.
std::shared_ptr<HttpClient> make_curl_client(CurlClientOptions options = {});

// The origin of the embedded front end: the only origin that gets CORS headers.
inline constexpr std::string_view APP_ORIGIN = "app://localhost";
// Playlists larger than this are not rewritten (the request fails).
inline constexpr size_t MAX_PLAYLIST_BYTES = 8 * 1024 * 1024;

struct RemotePlayback {
  std::string base;  // "http://{addr}/hls/{token}"
  std::shared_ptr<HttpClient> client;
  // Remote addresses this registration may fetch: the registered one and those its
  // rewritten playlists produced.
  std::set<std::string> allowed;
};

struct PlaybackRegistry {
  std::map<std::string, std::filesystem::path> media;         // token -> canonical path
  std::map<std::filesystem::path, std::string> media_tokens;  // canonical path -> token
  std::map<std::string, RemotePlayback> remote;               // token -> registration
};
using SharedRegistry = std::shared_ptr<common::threads::Mutex<PlaybackRegistry>>;

// The connections being served: their number is bounded, and the server ends them when it
// stops. Thread-safe.
class ConnectionSet {
 public:
  explicit ConnectionSet(size_t limit) : limit_(limit) {}
  // Takes `fd` in once fewer than `limit` connections are open; false (nothing taken) once
  // the set is closed.
  bool admit(int fd);
  // Takes `fd` out and closes it.
  void release(int fd);
  // Admits nothing more and shuts every open connection down, which ends their reads and writes.
  void close();
  // Waits until every connection was released or `limit` passed; whether none is left.
  bool wait_empty(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  const size_t limit_;
  // --- guarded by mutex_
  bool closed_ = false;
  std::set<int> open_;
};

// What a connection needs to know of its server.
struct ServerContext {
  SharedRegistry registry;
  uint16_t port = 0;
  std::vector<std::string> allowed_origins;
  std::shared_ptr<ConnectionSet> connections;
};

// A request head must arrive whole within this time, however slowly its bytes come.
inline constexpr std::chrono::seconds HEAD_TIMEOUT{5};

class PlaybackServer {
 public:
  struct Options {
    std::vector<std::string> allowed_origins{std::string(APP_ORIGIN)};
    // Connections served at once (one thread each); further ones wait in the listen queue.
    size_t max_connections = 256;
  };

  // Binds 127.0.0.1 port 0 and starts the accept thread.
  static std::expected<std::shared_ptr<PlaybackServer>, common::Error> start(Options options);
  static std::expected<std::shared_ptr<PlaybackServer>, common::Error> start() { return start(Options{}); }

  // "http://{addr}/media/{token}"; one file always gets the same token.
  std::expected<std::string, common::Error> url_for(const std::filesystem::path& path);
  // "http://{addr}/hls/{token}?url={remote}"; a new token for every call.
  std::expected<std::string, common::Error> url_for_remote(std::string_view url, std::shared_ptr<HttpClient> client);

  // "127.0.0.1:{port}".
  std::string addr() const;
  uint16_t port() const { return context_->port; }

  // Stops accepting, ends the connections in progress and waits (two seconds at most) for
  // their threads; once, from any thread.
  void stop();
  ~PlaybackServer();
  PlaybackServer(const PlaybackServer&) = delete;
  PlaybackServer& operator=(const PlaybackServer&) = delete;

 private:
  PlaybackServer() = default;
  int listener_ = -1;
  std::once_flag stopped_;
  std::shared_ptr<ServerContext> context_;
  std::thread accept_thread_;
};

// The accept loop: one detached thread per connection, at most the connection set's limit at
// once; returns when the listener is shut down or the connection set closed.
void serve(int listener, std::shared_ptr<const ServerContext> context);
// Serves one request on `fd` (which it closes). An error is a request that was not answered.
std::expected<void, common::Error> handle_connection(int fd, const ServerContext& context);

// A single byte range "bytes=a-b", "bytes=a-" or "bytes=-n" of a file of `size` bytes.
std::optional<std::pair<uint64_t, uint64_t>> parse_range(std::string_view value, uint64_t size);
std::string media_content_type(const std::filesystem::path& path);

// Every URI line and URI="..." attribute, resolved against `upstream`, becomes a proxy
// address under `local_base`. The absolute addresses produced are appended to `produced`.
std::string rewrite_hls_playlist(std::string_view text, std::string_view upstream, std::string_view local_base,
                                 std::vector<std::string>* produced = nullptr);
std::string rewrite_hls_uri_attributes(std::string_view line, std::string_view upstream, std::string_view local_base,
                                       std::vector<std::string>* produced = nullptr);
// "{base}?url={form-encoded remote}"; the base unchanged when it does not parse as a URL.
std::string proxy_url(std::string_view local_base, std::string_view remote);

// The first header named `name` (any letter case) of a request head, value trimmed.
std::optional<std::string> find_header(std::string_view head, std::string_view name);

// The response head: status line, Content-Length (left out when unknown), Accept-Ranges,
// CORS lines for an allowed origin, Cache-Control, Connection, the extra headers.
std::expected<void, common::Error> write_headers(int fd, int status, std::string_view reason, const Headers& extra,
                                                 std::optional<uint64_t> content_length,
                                                 std::optional<std::string_view> cors_origin = std::nullopt);
std::expected<void, common::Error> write_error(int fd, int status, std::string_view reason,
                                               std::optional<std::string_view> cors_origin = std::nullopt);

namespace url {
// A parsed, normalised absolute URL.
struct Parsed {
  std::string text;    // normalised form
  std::string scheme;  // lower case
  std::string path;
};
std::expected<Parsed, common::Error> parse(std::string_view text);
// `reference` resolved against `base`.
std::expected<Parsed, common::Error> resolve(std::string_view base, std::string_view reference);
std::string form_encode(std::string_view text);
std::string form_decode(std::string_view text);
}  // namespace url

}  // namespace shell::playback
