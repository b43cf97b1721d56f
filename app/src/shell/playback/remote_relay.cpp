/*
 * Serves a playback request by fetching a registered remote address and relaying the response to
 * the connection. The request target yields a token and a remote URL, which must be https and on
 * the allowed list of that token's registration. The registration's client then drives a relay
 * object through head and body callbacks: media goes straight out, while a playlist is buffered,
 * rewritten and sent after the transfer. Rewriting adds the addresses it produced to the same
 * allowed list, which is how a player's follow-up requests are admitted. The registry is locked
 * only briefly, before the fetch and again after rewriting.
 */
#include "shell/playback/remote_relay.hpp"

#include "common/text/text.hpp"
#include "common/text/utf8.hpp"
#include "common/user_agent.hpp"
#include "shell/playback/connections.hpp"
#include "shell/playback/hls_rewrite.hpp"
#include "shell/playback/playback_urls.hpp"

namespace shell::playback {

namespace {

// Only the key is lowered, so `name` must be passed in lower case. The first match wins.
std::optional<std::string> upstream_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (common::text::to_lower_ascii(key) == name) return value;
  }
  return std::nullopt;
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
    // The name is decoded before comparing, so "%75rl=x" matches too. A bare "url" without '='
    // counts as present with an empty value, which differs from no parameter at all.
    if (form_decode(pair.substr(0, eq)) == "url")
      return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

// "/hls/{token}?url={remote}", the target read as the path and query of an address on this server.
std::expected<RemoteTarget, common::Error> remote_target(std::string_view target) {
  // The parse is a validity check only; token and query are cut from the raw target below, so the
  // token isn't normalised.
  auto target_check = parse_url("http://127.0.0.1" + std::string(target));
  if (!target_check) return std::unexpected(target_check.error());
  // The fragment goes first, so a '?' after '#' can't be taken for the start of the query.
  if (size_t hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  size_t question = target.find('?');
  std::string_view path = target.substr(0, question);
  std::string_view query = question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
  // "/hls/" is five characters, so a path of exactly that length has an empty token. Everything
  // after it is the token, further slashes included.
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
      // Set even when the write failed, since outcome() looks at write_failure_ first.
      answered_ = true;
      return false;
    }
    auto content_type = upstream_header(head.headers, "content-type");
    // The value is copied into this server's own head, so one that fails the header check is
    // replaced by the generic type.
    std::string type = content_type && is_header_safe(*content_type) ? *content_type : "application/octet-stream";
    extra_ = {{"Content-Type", type}};
    if (auto content_range = upstream_header(head.headers, "content-range");
        content_range && is_header_safe(*content_range)) {
      extra_.emplace_back("Content-Range", *content_range);
    }
    // Either sign is enough: the path's extension, or a type such as
    // "application/vnd.apple.mpegurl". Both are compared in lower case, and the path carries no
    // query that could hide the extension.
    playlist_ =
        lower_path_.ends_with(".m3u8") || common::text::to_lower_ascii(type).find("mpegurl") != std::string::npos;
    // Nothing is written yet, because the length to announce is known only after rewriting.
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
    // For a method other than GET the head is the whole answer, so the body isn't wanted.
    return with_body();
  }

  bool on_body(std::string_view chunk) {
    if (playlist_) {
      // Tested before appending, so the buffer never grows past the limit; a playlist of exactly
      // MAX_PLAYLIST_BYTES is accepted.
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
    // The order matters: causes recorded by the callbacks come before the transfer's own result,
    // so a stop they asked for is reported by its real reason. A failed transfer is an error even
    // if a media head has already gone out.
    if (write_failure_) return std::unexpected(*write_failure_);
    if (playlist_too_large_) return std::unexpected(common::Error::failed("Remote playlist is too large"));
    if (!fetched) return std::unexpected(fetched.error());
    if (answered_) return true;
    // on_head() either answers or marks a playlist, so reaching this point means it never ran.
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
      // The addresses are added before the playlist is sent, since a player may request them as
      // soon as it reads it and would otherwise get 403. If the registration has gone meanwhile,
      // the playlist is still sent, but later requests with its token get 404. The block ends the
      // lock before the socket writes.
      auto registry = context.registry->lock();
      if (!registry) return std::unexpected(common::Error::failed(std::string(kRegistryUnavailable)));
      auto it = (*registry)->remote.find(token);
      if (it != (*registry)->remote.end()) it->second.allowed.insert(produced.begin(), produced.end());
    }
    // The announced length is that of the rewritten text, which differs from the upstream's.
    auto head = write_headers(fd_, static_cast<int>(status_), reason(), extra_, rewritten.size(), request_.cors_origin);
    // Returns the write error, or success when the request wants the head alone.
    if (!head || !with_body()) return head;
    return send_all(fd_, rewritten);
  }

 private:
  bool with_body() const { return request_.method == "GET"; }
  // Other 2xx codes keep their number but are worded "OK".
  std::string_view reason() const { return status_ == 206 ? "Partial Content" : "OK"; }

  const int fd_;
  // Held by reference, so the request must outlive the relay.
  const Request& request_;
  const std::string lower_path_;
  bool answered_ = false;
  bool playlist_ = false;
  bool playlist_too_large_ = false;
  // Kept here because the callbacks can return only a bool; outcome() hands it on.
  std::optional<common::Error> write_failure_;
  long status_ = 0;
  Headers extra_;
  std::string playlist_body_;
};

}  // namespace

// Refusals (400, 403, 404) are written here and count as success if the write succeeds; an
// unusable target, a failed fetch or a failed write comes back as an error.
std::expected<void, common::Error> serve_remote(int fd, const Request& request, const ServerContext& context) {
  auto target = remote_target(request.target);
  if (!target) return std::unexpected(target.error());
  auto remote = parse_url(target->remote);
  if (!remote) return std::unexpected(remote.error());
  if (remote->scheme != "https") return write_error(fd, 400, "Bad Request", request.cors_origin);

  std::string base;
  // Copied out under the lock so that the fetch runs without it. The shared pointer keeps the
  // client alive even if the registration is removed during the transfer.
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
  // Forwarding the player's range lets the upstream answer 206, whose Content-Range the relay
  // passes back.
  if (auto range = find_header(request.head, "range"); range && is_header_safe(*range)) {
    upstream_headers.emplace_back("Range", *range);
  }
  UpstreamRelay relay(fd, request, common::text::to_lower_ascii(remote->path));
  // Both callbacks refer to the local relay, and its state is read only once get() has returned.
  auto fetched = client->get(
      remote->text, upstream_headers, [&](const UpstreamHead& head) { return relay.on_head(head); },
      [&](std::string_view chunk) { return relay.on_body(chunk); });
  auto answered = relay.outcome(fetched);
  if (!answered) return std::unexpected(answered.error());
  // True means the response has already been written; false leaves a collected playlist still to
  // be sent.
  if (*answered) return {};
  return relay.send_rewritten_playlist(context, target->token, remote->text, base);
}

}  // namespace shell::playback
