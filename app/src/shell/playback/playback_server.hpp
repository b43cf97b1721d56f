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
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "shell/playback/connections.hpp"
#include "shell/playback/hls_rewrite.hpp"
#include "shell/playback/http_wire.hpp"
#include "shell/playback/local_media.hpp"
#include "shell/playback/playback_registry.hpp"
#include "shell/playback/playback_urls.hpp"
#include "shell/playback/remote_relay.hpp"
#include "shell/playback/upstream_client.hpp"

namespace shell::playback {

// The origin of the embedded front end: the only origin that gets CORS headers.
inline constexpr std::string_view APP_ORIGIN = "app://localhost";

class PlaybackServer {
 public:
  struct Options {
    std::vector<std::string> allowed_origins{std::string(APP_ORIGIN)};
    // Connections served at once (one thread each); further ones wait in the listen queue.
    size_t max_connections = 256;
    // Where the server writes its lines; empty: the installed session.
    common::log::LogSink log;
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

}  // namespace shell::playback
