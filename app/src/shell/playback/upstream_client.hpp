#pragma once
// The client that fetches a remote stream for the playback server: an interface that a
// registering component hands in, and the libcurl client the program gives it.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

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

}  // namespace shell::playback
