#include "shell/playback/playback_server.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include "common/files/quiet_files.hpp"
#include "common/text/text.hpp"
#include "common/user_agent.hpp"
#include "common/text/utf8.hpp"
#include "common/crypto/uuid.hpp"
#include "common/log/logger.hpp"
#include "runtime/http_rules.hpp"

namespace shell::playback {

namespace {

constexpr size_t kReadChunk = 2048;
constexpr size_t kMaxHeadBytes = 32 * 1024;
constexpr std::string_view kRegistryUnavailable = "Local video playback registry is unavailable";
constexpr std::string_view kHeadTimedOut = "Playback request head did not arrive in time";
constexpr std::chrono::seconds kStopWait{2};

using common::files::errno_text;

void set_thread_name(const char* name) {
  // The kernel keeps 15 bytes of a thread's name.
  pthread_setname_np(pthread_self(), std::string(name).substr(0, 15).c_str());
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

std::expected<void, common::Error> send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(common::Error::failed(errno_text(errno)));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Tab and visible ASCII only: safe to repeat in a response head.
bool is_header_safe(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](unsigned char c) { return c == '\t' || (c >= 32 && c <= 126); });
}

std::optional<uint64_t> parse_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> upstream_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (common::text::to_lower_ascii(key) == name) return value;
  }
  return std::nullopt;
}

void log_request_failure(const std::string& error) {
  common::log::write_line("warn", "playback", "local_playback_request_failed error=" + error);
}

std::string make_token() {
  std::string id = common::crypto::uuid_v4();
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  return id;
}

// ---- libcurl client ----

class CurlClient final : public HttpClient {
 public:
  explicit CurlClient(CurlClientOptions options) : options_(std::move(options)) {}

  std::expected<void, common::Error> get(const std::string& target, const Headers& headers,
                                         const std::function<bool(const UpstreamHead&)>& on_head,
                                         const std::function<bool(std::string_view)>& on_body) override {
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
    } transfer{{}, false, false, &on_head, &on_body};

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

    auto header_cb = +[](char* data, size_t size, size_t count, void* user) -> size_t {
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
    };
    auto write_cb = +[](char* data, size_t size, size_t count, void* user) -> size_t {
      auto* t = static_cast<Transfer*>(user);
      if (!t->deliver_head()) return 0;
      if (!(*t->on_body)(std::string_view(data, size * count))) {
        t->stopped = true;
        return 0;
      }
      return size * count;
    };
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, header_cb);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, write_cb);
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

// ---- request handling ----

struct Request {
  std::string_view head;  // request line and header lines, without the blank line
  std::string method;
  std::string target;
  std::optional<std::string> cors_origin;
};

std::expected<void, common::Error> serve_local(int fd, const Request& request, const ServerContext& context,
                                               const std::string& token) {
  std::filesystem::path path;
  {
    auto registry = context.registry->lock();
    if (!registry) return std::unexpected(common::Error::failed(std::string(kRegistryUnavailable)));
    auto it = (*registry)->media.find(token);
    if (it == (*registry)->media.end()) return write_error(fd, 404, "Not Found", request.cors_origin);
    path = it->second;
  }
  int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return std::unexpected(common::Error::failed(errno_text(errno)));
  FdCloser file_closer{file};
  struct stat info {};
  if (::fstat(file, &info) != 0) return std::unexpected(common::Error::failed(errno_text(errno)));
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  const std::string content_type = media_content_type(path);
  const bool with_body = request.method == "GET";

  uint64_t first = 0;
  uint64_t length = size;
  if (auto range_header = find_header(request.head, "range")) {
    auto range = parse_range(*range_header, size);
    if (!range) {
      return write_headers(fd, 416, "Range Not Satisfiable", {{"Content-Range", "bytes */" + std::to_string(size)}}, 0,
                           request.cors_origin);
    }
    first = range->first;
    length = range->second - range->first + 1;
    auto head = write_headers(fd, 206, "Partial Content",
                              {{"Content-Type", content_type},
                               {"Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                                     std::to_string(range->second) + "/" + std::to_string(size)}},
                              length, request.cors_origin);
    if (!head) return head;
  } else {
    auto head = write_headers(fd, 200, "OK", {{"Content-Type", content_type}}, size, request.cors_origin);
    if (!head) return head;
  }
  if (!with_body) return {};

  std::vector<char> buffer(64 * 1024);
  uint64_t offset = first;
  uint64_t left = length;
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
    ssize_t n = ::pread(file, buffer.data(), want, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(common::Error::failed(errno_text(errno)));
    }
    if (n == 0) return std::unexpected(common::Error::failed("Video file ended before the requested bytes"));
    auto sent = send_all(fd, std::string_view(buffer.data(), static_cast<size_t>(n)));
    if (!sent) return sent;
    offset += static_cast<uint64_t>(n);
    left -= static_cast<uint64_t>(n);
  }
  return {};
}

// What a remote playback request names: its registration's token and the remote address.
struct RemoteTarget {
  std::string token;
  std::string remote;
};

// The first "url" parameter of a query, form-decoded.
std::optional<std::string> url_parameter(std::string_view query) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    size_t eq = pair.find('=');
    if (url::form_decode(pair.substr(0, eq)) == "url")
      return eq == std::string_view::npos ? std::string() : url::form_decode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

// "/hls/{token}?url={remote}", the target read as the path and query of an address on this server.
std::expected<RemoteTarget, common::Error> remote_target(std::string_view target) {
  auto target_check = url::parse("http://127.0.0.1" + std::string(target));
  if (!target_check) return std::unexpected(target_check.error());
  if (size_t hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  size_t question = target.find('?');
  std::string_view path = target.substr(0, question);
  std::string_view query = question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
  if (!path.starts_with("/hls/") || path.size() <= 5)
    return std::unexpected(common::Error::invalid_input("Missing remote playback token"));
  auto remote = url_parameter(query);
  if (!remote) return std::unexpected(common::Error::invalid_input("Missing remote playback URL"));
  return RemoteTarget{std::string(path.substr(5)), std::move(*remote)};
}

// One upstream response passed on to the connection: a media response as it arrives, a
// playlist collected whole (up to MAX_PLAYLIST_BYTES) so that it can be rewritten first.
class UpstreamRelay {
 public:
  UpstreamRelay(int fd, const Request& request, std::string lower_path)
      : fd_(fd), request_(request), lower_path_(std::move(lower_path)) {}

  // The head received: an upstream failure is answered 502; a media head is passed on.
  bool on_head(const UpstreamHead& head) {
    status_ = head.status;
    if (status_ < 200 || status_ > 299) {
      auto written = write_error(fd_, 502, "Bad Gateway", request_.cors_origin);
      if (!written) write_failure_ = written.error();
      answered_ = true;
      return false;
    }
    auto content_type = upstream_header(head.headers, "content-type");
    std::string type = content_type && is_header_safe(*content_type) ? *content_type : "application/octet-stream";
    extra_ = {{"Content-Type", type}};
    if (auto content_range = upstream_header(head.headers, "content-range");
        content_range && is_header_safe(*content_range)) {
      extra_.emplace_back("Content-Range", *content_range);
    }
    playlist_ =
        lower_path_.ends_with(".m3u8") || common::text::to_lower_ascii(type).find("mpegurl") != std::string::npos;
    if (playlist_) return true;
    // Everything else is passed on as it arrives.
    std::optional<uint64_t> length;
    if (auto value = upstream_header(head.headers, "content-length"))
      length = parse_decimal(common::text::trim(*value));
    auto written = write_headers(fd_, static_cast<int>(status_), reason(), extra_, length, request_.cors_origin);
    answered_ = true;
    if (!written) {
      write_failure_ = written.error();
      return false;
    }
    return with_body();
  }

  bool on_body(std::string_view chunk) {
    if (playlist_) {
      if (playlist_body_.size() + chunk.size() > MAX_PLAYLIST_BYTES) {
        playlist_too_large_ = true;
        return false;
      }
      playlist_body_.append(chunk);
      return true;
    }
    auto sent = send_all(fd_, chunk);
    if (!sent) {
      write_failure_ = sent.error();
      return false;
    }
    return true;
  }

  // After the transfer: what went wrong, else whether the connection was answered already.
  std::expected<bool, common::Error> outcome(const std::expected<void, common::Error>& fetched) const {
    if (write_failure_) return std::unexpected(*write_failure_);
    if (playlist_too_large_) return std::unexpected(common::Error::failed("Remote playlist is too large"));
    if (!fetched) return std::unexpected(fetched.error());
    if (answered_) return true;
    if (!playlist_) return std::unexpected(common::Error::failed("Remote playback response ended without a head"));
    return false;
  }

  // The collected playlist as this server's playlist: every address it names comes through
  // the registration `token`, which may fetch them from now on.
  std::expected<void, common::Error> send_rewritten_playlist(const ServerContext& context, const std::string& token,
                                                             const std::string& remote, const std::string& base) const {
    if (!common::text::is_valid_utf8(playlist_body_))
      return std::unexpected(common::Error::failed("Remote playlist is not valid UTF-8"));
    std::vector<std::string> produced;
    std::string rewritten = rewrite_hls_playlist(playlist_body_, remote, base, &produced);
    {
      auto registry = context.registry->lock();
      if (!registry) return std::unexpected(common::Error::failed(std::string(kRegistryUnavailable)));
      auto it = (*registry)->remote.find(token);
      if (it != (*registry)->remote.end()) it->second.allowed.insert(produced.begin(), produced.end());
    }
    auto head = write_headers(fd_, static_cast<int>(status_), reason(), extra_, rewritten.size(), request_.cors_origin);
    if (!head || !with_body()) return head;
    return send_all(fd_, rewritten);
  }

 private:
  bool with_body() const { return request_.method == "GET"; }
  std::string_view reason() const { return status_ == 206 ? "Partial Content" : "OK"; }

  const int fd_;
  const Request& request_;
  const std::string lower_path_;
  bool answered_ = false;
  bool playlist_ = false;
  bool playlist_too_large_ = false;
  std::optional<common::Error> write_failure_;
  long status_ = 0;
  Headers extra_;
  std::string playlist_body_;
};

std::expected<void, common::Error> serve_remote(int fd, const Request& request, const ServerContext& context) {
  auto target = remote_target(request.target);
  if (!target) return std::unexpected(target.error());
  auto remote = url::parse(target->remote);
  if (!remote) return std::unexpected(remote.error());
  if (remote->scheme != "https") return write_error(fd, 400, "Bad Request", request.cors_origin);

  std::string base;
  std::shared_ptr<HttpClient> client;
  {
    auto registry = context.registry->lock();
    if (!registry) return std::unexpected(common::Error::failed(std::string(kRegistryUnavailable)));
    auto it = (*registry)->remote.find(target->token);
    if (it == (*registry)->remote.end()) return write_error(fd, 404, "Not Found", request.cors_origin);
    // Only what this registration was given or its own playlists named is fetched.
    if (!it->second.allowed.contains(remote->text)) return write_error(fd, 403, "Forbidden", request.cors_origin);
    base = it->second.base;
    client = it->second.client;
  }

  Headers upstream_headers{{"User-Agent", common::user_agent()}};
  if (auto range = find_header(request.head, "range"); range && is_header_safe(*range)) {
    upstream_headers.emplace_back("Range", *range);
  }
  UpstreamRelay relay(fd, request, common::text::to_lower_ascii(remote->path));
  auto fetched = client->get(
      remote->text, upstream_headers, [&](const UpstreamHead& head) { return relay.on_head(head); },
      [&](std::string_view chunk) { return relay.on_body(chunk); });
  auto answered = relay.outcome(fetched);
  if (!answered) return std::unexpected(answered.error());
  if (*answered) return {};
  return relay.send_rewritten_playlist(context, target->token, remote->text, base);
}

bool host_names_this_server(std::string_view host, uint16_t port) {
  const std::string value = common::text::to_lower_ascii(host);
  const std::string suffix = ":" + std::to_string(port);
  return value == "127.0.0.1" + suffix || value == "localhost" + suffix;
}

}  // namespace

std::shared_ptr<HttpClient> make_curl_client(CurlClientOptions options) {
  return std::make_shared<CurlClient>(std::move(options));
}

// ---- URLs ----

namespace url {

namespace {
struct CurlUrl {
  CURLU* handle = curl_url();
  ~CurlUrl() { curl_url_cleanup(handle); }
};

std::expected<Parsed, common::Error> read_back(CURLU* handle) {
  Parsed parsed;
  char* part = nullptr;
  if (curl_url_get(handle, CURLUPART_URL, &part, 0) != CURLUE_OK)
    return std::unexpected(common::Error::invalid_input("invalid URL"));
  parsed.text = part;
  curl_free(part);
  part = nullptr;
  if (curl_url_get(handle, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
    parsed.scheme = common::text::to_lower_ascii(part);
    curl_free(part);
    part = nullptr;
  }
  if (curl_url_get(handle, CURLUPART_PATH, &part, 0) == CURLUE_OK) {
    parsed.path = part;
    curl_free(part);
  }
  return parsed;
}

std::expected<void, common::Error> set_url(CURLU* handle, std::string_view text) {
  if (text.find('\0') != std::string_view::npos)
    return std::unexpected(common::Error::invalid_input("URL holds a NUL byte"));
  CURLUcode rc = curl_url_set(handle, CURLUPART_URL, std::string(text).c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return std::unexpected(common::Error::invalid_input(curl_url_strerror(rc)));
  return {};
}
}  // namespace

std::expected<Parsed, common::Error> parse(std::string_view text) {
  CurlUrl u;
  if (u.handle == nullptr) return std::unexpected(common::Error::failed("out of memory"));
  if (auto set = set_url(u.handle, text); !set) return std::unexpected(set.error());
  return read_back(u.handle);
}

std::expected<Parsed, common::Error> resolve(std::string_view base, std::string_view reference) {
  CurlUrl u;
  if (u.handle == nullptr) return std::unexpected(common::Error::failed("out of memory"));
  if (auto set = set_url(u.handle, base); !set) return std::unexpected(set.error());
  if (auto set = set_url(u.handle, reference); !set) return std::unexpected(set.error());
  return read_back(u.handle);
}

std::string form_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string form_decode(std::string_view text) {
  auto hex_value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace url

// ---- pure helpers ----

std::optional<std::pair<uint64_t, uint64_t>> parse_range(std::string_view value, uint64_t size) {
  if (size == 0 || value.find(',') != std::string_view::npos) return std::nullopt;
  if (!value.starts_with("bytes=")) return std::nullopt;
  std::string_view spec = value.substr(6);
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view first_text = spec.substr(0, dash);
  std::string_view last_text = spec.substr(dash + 1);
  if (!first_text.empty()) {
    auto first = parse_decimal(first_text);
    if (!first || *first >= size) return std::nullopt;
    uint64_t end = size - 1;
    if (!last_text.empty()) {
      auto last = parse_decimal(last_text);
      if (!last) return std::nullopt;
      end = std::min(end, *last);
    }
    if (end < *first) return std::nullopt;
    return std::make_pair(*first, end);
  }
  if (last_text.empty()) return std::nullopt;
  auto suffix = parse_decimal(last_text);
  if (!suffix || *suffix == 0) return std::nullopt;
  uint64_t start = *suffix >= size ? 0 : size - *suffix;
  return std::make_pair(start, size - 1);
}

std::string media_content_type(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  if (ext.size() == 3 || ext.size() == 4) {
    ext = common::text::to_lower_ascii(ext);
    if (ext == "webm") return "video/webm";
    if (ext == "mov") return "video/quicktime";
    if (ext == "mkv") return "video/x-matroska";
    if (ext == "avi") return "video/x-msvideo";
  }
  return "video/mp4";
}

std::string proxy_url(std::string_view local_base, std::string_view remote) {
  if (!url::parse(local_base)) return std::string(local_base);
  return std::string(local_base) + "?url=" + url::form_encode(remote);
}

std::string rewrite_hls_uri_attributes(std::string_view line, std::string_view upstream, std::string_view local_base,
                                       std::vector<std::string>* produced) {
  constexpr std::string_view opening = "URI=\"";
  std::string out(line);
  size_t pos = 0;
  for (;;) {
    size_t at = out.find(opening, pos);
    if (at == std::string::npos) break;
    size_t value_start = at + opening.size();
    size_t close = out.find('"', value_start);
    if (close == std::string::npos) break;
    std::string value = out.substr(value_start, close - value_start);
    auto resolved = url::resolve(upstream, value);
    if (resolved) {
      std::string replacement = proxy_url(local_base, resolved->text);
      if (produced) produced->push_back(resolved->text);
      out.replace(value_start, close - value_start, replacement);
      pos = value_start + replacement.size() + 1;
    } else {
      pos = close + 1;
    }
  }
  return out;
}

std::string rewrite_hls_playlist(std::string_view text, std::string_view upstream, std::string_view local_base,
                                 std::vector<std::string>* produced) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    std::string_view trimmed = common::text::trim(lines[i]);
    if (!trimmed.empty() && trimmed.front() != '#') {
      auto resolved = url::resolve(upstream, trimmed);
      if (resolved) {
        if (produced) produced->push_back(resolved->text);
        out += proxy_url(local_base, resolved->text);
      } else {
        out += lines[i];
      }
    } else {
      out += rewrite_hls_uri_attributes(lines[i], upstream, local_base, produced);
    }
  }
  return out;
}

std::optional<std::string> find_header(std::string_view head, std::string_view name) {
  size_t line_start = head.find('\n');
  const std::string wanted = common::text::to_lower_ascii(name);
  while (line_start != std::string_view::npos && line_start < head.size()) {
    ++line_start;
    size_t lf = head.find('\n', line_start);
    std::string_view line =
        head.substr(line_start, lf == std::string_view::npos ? std::string_view::npos : lf - line_start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && common::text::to_lower_ascii(line.substr(0, colon)) == wanted) {
      return std::string(common::text::trim(line.substr(colon + 1)));
    }
    line_start = lf;
  }
  return std::nullopt;
}

std::expected<void, common::Error> write_headers(int fd, int status, std::string_view reason, const Headers& extra,
                                                 std::optional<uint64_t> content_length,
                                                 std::optional<std::string_view> cors_origin) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  if (content_length) head += "Content-Length: " + std::to_string(*content_length) + "\r\n";
  head += "Accept-Ranges: bytes\r\n";
  if (cors_origin) {
    head += "Access-Control-Allow-Origin: " + std::string(*cors_origin) + "\r\n";
    head += "Vary: Origin\r\n";
    head += "Access-Control-Allow-Private-Network: true\r\n";
    head += "Access-Control-Allow-Methods: GET, HEAD, OPTIONS\r\n";
    head += "Access-Control-Allow-Headers: Range, Content-Type, Accept\r\n";
    head += "Access-Control-Expose-Headers: Accept-Ranges, Content-Length, Content-Range\r\n";
  }
  head += "Cache-Control: no-store\r\n";
  head += "Connection: close\r\n";
  for (const auto& [name, value] : extra) head += name + ": " + value + "\r\n";
  head += "\r\n";
  return send_all(fd, head);
}

std::expected<void, common::Error> write_error(int fd, int status, std::string_view reason,
                                               std::optional<std::string_view> cors_origin) {
  return write_headers(fd, status, reason, {{"Content-Type", "text/plain; charset=utf-8"}}, 0, cors_origin);
}

namespace {

// Sets the socket's read timeout to what is left until `deadline`; false when nothing is left.
bool read_until(int fd, std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  timeval timeout{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  return true;
}

// Serves one request on `fd`, which the caller closes.
std::expected<void, common::Error> answer_connection(int fd, const ServerContext& context) {
  timeval write_timeout{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &write_timeout, sizeof(write_timeout));

  // The whole head within the timeout: a client that sends a byte now and then must not hold
  // its connection thread for longer than an idle one.
  const auto deadline = std::chrono::steady_clock::now() + HEAD_TIMEOUT;
  std::string bytes;
  size_t head_end = std::string::npos;
  char chunk[kReadChunk];
  for (;;) {
    if (!read_until(fd, deadline)) return std::unexpected(common::Error::failed(std::string(kHeadTimedOut)));
    ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        return std::unexpected(common::Error::failed(std::string(kHeadTimedOut)));
      return std::unexpected(common::Error::failed(errno_text(errno)));
    }
    if (n == 0) break;
    size_t search_from = bytes.size() >= 3 ? bytes.size() - 3 : 0;
    bytes.append(chunk, static_cast<size_t>(n));
    head_end = bytes.find("\r\n\r\n", search_from);
    if (head_end != std::string::npos) break;
    if (bytes.size() >= kMaxHeadBytes)
      return std::unexpected(common::Error::failed("Playback request headers are too large"));
  }
  if (head_end != std::string::npos && head_end + 4 > kMaxHeadBytes) {
    return std::unexpected(common::Error::failed("Playback request headers are too large"));
  }
  if (!common::text::is_valid_utf8(bytes))
    return std::unexpected(common::Error::failed("Playback request head is not valid UTF-8"));

  Request request;
  request.head = std::string_view(bytes).substr(0, head_end);
  size_t line_end = bytes.find("\r\n");
  if (line_end == std::string::npos) return write_error(fd, 400, "Bad Request");
  std::string_view request_line = std::string_view(bytes).substr(0, line_end);
  {
    std::vector<std::string_view> words;
    size_t pos = 0;
    while (words.size() < 2) {
      pos = request_line.find_first_not_of(" \t", pos);
      if (pos == std::string_view::npos) break;
      size_t end = request_line.find_first_of(" \t", pos);
      words.push_back(request_line.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
      pos = end;
    }
    if (!words.empty()) request.method = std::string(words[0]);
    if (words.size() > 1) request.target = std::string(words[1]);
  }

  // A page elsewhere must not reach this server through a name that points at loopback.
  auto host = find_header(request.head, "host");
  if (!host || !host_names_this_server(*host, context.port)) return write_error(fd, 403, "Forbidden");
  if (auto origin = find_header(request.head, "origin")) {
    if (std::find(context.allowed_origins.begin(), context.allowed_origins.end(), *origin) !=
        context.allowed_origins.end()) {
      request.cors_origin = *origin;
    }
  }

  if (request.method == "OPTIONS") return write_headers(fd, 204, "No Content", {}, 0, request.cors_origin);
  if (request.method != "GET" && request.method != "HEAD") {
    return write_error(fd, 405, "Method Not Allowed", request.cors_origin);
  }
  std::string_view path = std::string_view(request.target).substr(0, request.target.find('?'));
  if (path.starts_with("/hls/")) return serve_remote(fd, request, context);
  if (path.starts_with("/media/") && path.size() > 7)
    return serve_local(fd, request, context, std::string(path.substr(7)));
  return write_error(fd, 404, "Not Found", request.cors_origin);
}

}  // namespace

std::expected<void, common::Error> handle_connection(int fd, const ServerContext& context) {
  FdCloser closer{fd};
  return answer_connection(fd, context);
}

bool ConnectionSet::admit(int fd) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return closed_ || open_.size() < limit_; });
  if (closed_) return false;
  open_.insert(fd);
  return true;
}

void ConnectionSet::release(int fd) {
  {
    std::lock_guard lock(mutex_);
    // Closed under the lock, so that `close` never shuts down a number that was reused.
    open_.erase(fd);
    ::close(fd);
  }
  changed_.notify_all();
}

void ConnectionSet::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
}

bool ConnectionSet::wait_empty(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return open_.empty(); });
}

void serve(int listener, std::shared_ptr<const ServerContext> context) {
  set_thread_name("kestrova-playback-server");
  const std::shared_ptr<ConnectionSet> connections = context->connections;
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINVAL || errno == EBADF || errno == ENOTSOCK) return;  // the listener was shut down
      continue;
    }
    if (!connections->admit(fd)) {
      ::close(fd);
      return;
    }
    try {
      std::thread([fd, context, connections] {
        set_thread_name("kestrova-playback-request");
        auto served = answer_connection(fd, *context);
        if (!served) log_request_failure(served.error().message());
        connections->release(fd);  // last: once every connection is released, stop may return
      }).detach();
    } catch (const std::exception&) {
      connections->release(fd);
    }
  }
}

// ---- the server ----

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
    std::string error = errno_text(errno);
    ::close(listener);
    return std::unexpected(common::Error::unavailable("Cannot start local video playback server: " + error));
  }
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
  server->context_->connections = std::make_shared<ConnectionSet>(std::max<size_t>(options.max_connections, 1));
  try {
    server->accept_thread_ = std::thread(serve, listener, std::shared_ptr<const ServerContext>(server->context_));
  } catch (const std::exception& e) {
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
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
    // Shut-down connections end at their next read or write; an upstream fetch that is still
    // waiting for its host ends with the client's own timeouts, and keeps the context alive.
    if (context_ && !context_->connections->wait_empty(kStopWait)) {
      common::log::write_line("warn", "playback", "local_playback_server_stop connections still open");
    }
  });
}

PlaybackServer::~PlaybackServer() { stop(); }

std::string PlaybackServer::addr() const { return "127.0.0.1:" + std::to_string(context_->port); }

std::expected<std::string, common::Error> PlaybackServer::url_for(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(path, ec);
  if (ec) return std::unexpected(common::Error::failed("Cannot access video for playback: " + ec.message()));
  if (!std::filesystem::is_regular_file(canonical, ec))
    return std::unexpected(common::Error::not_found("Video file not found"));
  std::string token;
  {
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
  auto parsed = url::parse(remote);
  if (!parsed)
    return std::unexpected(common::Error::invalid_input("Invalid remote playback URL: " + parsed.error().message()));
  if (parsed->scheme != "https")
    return std::unexpected(common::Error::invalid_input("Remote playback requires an HTTPS URL"));
  const std::string token = make_token();
  const std::string base = "http://" + addr() + "/hls/" + token;
  {
    auto registry = context_->registry->lock();
    if (!registry) return std::unexpected(common::Error::failed(std::string(kRegistryUnavailable)));
    (*registry)->remote.emplace(token, RemotePlayback{base, std::move(client), {parsed->text}});
  }
  return proxy_url(base, parsed->text);
}

}  // namespace shell::playback
