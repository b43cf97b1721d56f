/*
 * Opens the loopback listening socket and hands out the addresses that lead to it. `start` binds,
 * fills the ServerContext and then launches the accept thread on `serve`, which holds the same
 * context. The registry in that context is the shared state: `url_for` and `url_for_remote` add
 * entries to it under its mutex and return an address built from the port and a token. `stop`,
 * also called by the destructor, ends the connections and the accept thread once.
 */
#include "shell/playback/playback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "common/crypto/uuid.hpp"
#include "common/files/quiet_files.hpp"

namespace shell::playback {

namespace {

using common::files::errno_text;

std::string make_token() {
  // A UUID without its four dashes leaves 32 hex digits, which need no escaping in a path.
  std::string id = common::crypto::uuid_v4();
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  return id;
}

}  // namespace


std::expected<std::shared_ptr<PlaybackServer>, common::Error> PlaybackServer::start(Options options) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0)
    return std::unexpected(
        common::Error::unavailable("Cannot start local video playback server: " + errno_text(errno)));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener, SOMAXCONN) != 0) {
    // The text is taken before close, which may overwrite errno.
    std::string error = errno_text(errno);
    ::close(listener);
    return std::unexpected(common::Error::unavailable("Cannot start local video playback server: " + error));
  }
  // Port 0 let the kernel choose, so the real port has to be read back before any address can be
  // built.
  socklen_t length = sizeof(address);
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::string error = errno_text(errno);
    ::close(listener);
    return std::unexpected(common::Error::unavailable("Cannot resolve local video playback address: " + error));
  }
  std::shared_ptr<PlaybackServer> server(new PlaybackServer());
  server->listener_ = listener;
  server->context_ = std::make_shared<ServerContext>();
  server->context_->registry = std::make_shared<common::threads::Mutex<PlaybackRegistry>>();
  server->context_->port = ntohs(address.sin_port);
  server->context_->allowed_origins = std::move(options.allowed_origins);
  // A limit of 0 would admit no connection, so it counts as 1.
  server->context_->connections = std::make_shared<ConnectionSet>(std::max<size_t>(options.max_connections, 1));
  server->context_->log = std::move(options.log);
  try {
    server->accept_thread_ = std::thread(serve, listener, std::shared_ptr<const ServerContext>(server->context_));
  } catch (const std::exception& e) {
    // Returning drops `server`, whose destructor runs stop and closes the listener; the thread is
    // not joinable then.
    return std::unexpected(
        common::Error::unavailable(std::string("Cannot start local video playback worker: ") + e.what()));
  }
  return server;
}

void PlaybackServer::stop() {
  std::call_once(stopped_, [this] {
    if (context_) context_->connections->close();
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    if (accept_thread_.joinable()) accept_thread_.join();
    // Closed only after the join, so the accept thread cannot use a descriptor number that has
    // been reused meanwhile.
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
    // Shut-down connections end at their next read or write; an upstream fetch that is still
    // waiting for its host ends with the client's own timeouts, and keeps the context alive.
    if (context_) await_closed(*context_->connections, context_->log);
  });
}

PlaybackServer::~PlaybackServer() { stop(); }

std::string PlaybackServer::addr() const { return "127.0.0.1:" + std::to_string(context_->port); }

std::expected<std::string, common::Error> PlaybackServer::url_for(const std::filesystem::path& path) {
  std::error_code ec;
  // Links and ".." are resolved first, so that different spellings of one file share a map key and
  // a token.
  std::filesystem::path canonical = std::filesystem::canonical(path, ec);
  if (ec) return std::unexpected(common::Error::failed("Cannot access video for playback: " + ec.message()));
  if (!std::filesystem::is_regular_file(canonical, ec))
    return std::unexpected(common::Error::not_found("Video file not found"));
  std::string token;
  {
    // Held across lookup and insertion; otherwise two callers could give one file two tokens.
    auto registry = context_->registry->lock();
    if (!registry) return std::unexpected(common::Error::failed(std::string(kRegistryUnavailable)));
    auto it = (*registry)->media_tokens.find(canonical);
    if (it != (*registry)->media_tokens.end()) {
      token = it->second;
    } else {
      token = make_token();
      (*registry)->media.emplace(token, canonical);
      (*registry)->media_tokens.emplace(canonical, token);
    }
  }
  return "http://" + addr() + "/media/" + token;
}

std::expected<std::string, common::Error> PlaybackServer::url_for_remote(std::string_view remote,
                                                                         std::shared_ptr<HttpClient> client) {
  auto parsed = parse_url(remote);
  if (!parsed)
    return std::unexpected(common::Error::invalid_input("Invalid remote playback URL: " + parsed.error().message()));
  if (parsed->scheme != "https")
    return std::unexpected(common::Error::invalid_input("Remote playback requires an HTTPS URL"));
  const std::string token = make_token();
  const std::string base = "http://" + addr() + "/hls/" + token;
  {
    auto registry = context_->registry->lock();
    // The allowed set starts with the parsed text, the same text that the returned address carries
    // in its query.
    if (!registry) return std::unexpected(common::Error::failed(std::string(kRegistryUnavailable)));
    (*registry)->remote.emplace(token, RemotePlayback{base, std::move(client), {parsed->text}});
  }
  return proxy_url(base, parsed->text);
}

}  // namespace shell::playback
