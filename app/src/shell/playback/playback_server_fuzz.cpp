// Fuzz target: the playback server's request handling. The input is what a client sends on
// one connection; the server reads it through a socket pair and answers into it. Registered:
// a local 3000-byte video (token "media1") and a remote stream (token "remote1") whose
// upstream is a stand-in client serving a small playlist and segment bytes.
// Properties: no crash; a request is answered with one well-formed response head (no bare
// line breaks in header values); the upstream is only ever asked for addresses the
// registration allows.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "fuzz_files.hpp"
#include "shell/playback/playback_server.hpp"

namespace ps = shell::playback;

namespace {

constexpr uint16_t kPort = 43117;
constexpr std::string_view kRemote = "https://media.example/live/index.m3u8";

class StandInUpstream : public ps::HttpClient {
 public:
  explicit StandInUpstream(const ps::SharedRegistry& registry) : registry_(registry) {}
  std::expected<void, common::Error> get(const std::string& url, const ps::Headers& headers,
                                         const std::function<bool(const ps::UpstreamHead&)>& on_head,
                                         const std::function<bool(std::string_view)>& on_body) override {
    {
      auto registry = registry_->lock();
      FUZZ_CHECK(registry && (*registry)->remote.at("remote1").allowed.contains(url), url);
    }
    for (const auto& [name, value] : headers)
      FUZZ_CHECK(value.find_first_of("\r\n") == std::string::npos, name + ": " + value);
    if (url.find("fail") != std::string::npos) return std::unexpected(common::Error::failed("connection refused"));
    ps::UpstreamHead head;
    std::string body;
    if (url.ends_with(".m3u8")) {
      head.status = url.find("gone") != std::string::npos ? 404 : 200;
      head.headers = {{"Content-Type", "application/vnd.apple.mpegurl"}};
      body =
          "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"keys/k1.key\"\n#EXTINF:2.0,\nseg-1.ts\n#EXTINF:2.0,\n"
          "https://cdn.example/seg-2.ts\r\nvariant/gone.m3u8\n";
    } else {
      head.status = 206;
      head.headers = {{"Content-Type", "video/mp2t"}, {"Content-Range", "bytes 0-9/10"}, {"Content-Length", "10"}};
      body = "0123456789";
    }
    if (!on_head(head)) return {};
    on_body(std::string_view(body).substr(0, 7));
    on_body(std::string_view(body).substr(7));
    return {};
  }

 private:
  ps::SharedRegistry registry_;
};

struct ServerFixture {
  std::filesystem::path video;
  ps::ServerContext context;
  std::shared_ptr<ps::HttpClient> upstream;
};

ServerFixture& server_fixture() {
  static ServerFixture f = [] {
    ServerFixture x;
    std::string bytes(3000, 'v');
    x.video = std::filesystem::canonical(fuzz_file("clip.mp4", bytes.data(), bytes.size()));
    x.context.registry = std::make_shared<common::threads::Mutex<ps::PlaybackRegistry>>();
    x.context.port = kPort;
    x.context.allowed_origins = {std::string(ps::APP_ORIGIN)};
    x.upstream = std::make_shared<StandInUpstream>(x.context.registry);
    return x;
  }();
  return f;
}

// A fresh registration for every input: what one input's playlist allowed does not carry over.
void register_fixture(ServerFixture& f) {
  auto registry = f.context.registry->lock();
  if (!registry) std::abort();
  ps::PlaybackRegistry fresh;
  fresh.media.emplace("media1", f.video);
  fresh.media_tokens.emplace(f.video, "media1");
  const std::string base = "http://127.0.0.1:" + std::to_string(kPort) + "/hls/remote1";
  fresh.remote.emplace("remote1", ps::RemotePlayback{base, f.upstream, {std::string(kRemote)}});
  **registry = std::move(fresh);
}

void check_response(const std::string& response) {
  if (response.empty()) return;  // a request that was not answered (the reason is logged)
  FUZZ_CHECK(response.starts_with("HTTP/1.1 "), response);
  const size_t head_end = response.find("\r\n\r\n");
  FUZZ_CHECK(head_end != std::string::npos, response);
  std::string_view head(response.data(), head_end);
  size_t start = 0;
  while (start <= head.size()) {
    size_t end = head.find("\r\n", start);
    std::string_view line = head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    FUZZ_CHECK(line.find_first_of("\r\n") == std::string_view::npos, response);
    FUZZ_CHECK(start == 0 || line.find(": ") != std::string_view::npos, response);
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;  // the socket buffer holds the whole request
  ServerFixture& f = server_fixture();
  register_fixture(f);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = ::send(fds[0], data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) std::abort();
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fds[0], SHUT_WR);
  (void)ps::handle_connection(fds[1], f.context);  // closes fds[1]
  std::string response;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::recv(fds[0], buffer, sizeof buffer, 0);
    if (n <= 0) break;
    response.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  check_response(response);
  return 0;
}
