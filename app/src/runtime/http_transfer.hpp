#pragma once
// One HTTP transfer on libcurl: the one place of the program that sets up an easy handle, reads
// the head of the response, takes its body (with its size bound) and applies the rules of
// `runtime/http_rules` to the protocols and redirects. The program's clients (the service client,
// the resource store, the local servers' probes, the video import, the playback server's
// upstream) are thin users of it, each with its own options.
//
//   runtime::HttpTransfer transfer({.url = url, .max_redirects = 10,
//                                   .total_timeout = std::chrono::seconds(15), .max_body_bytes = 1 << 20});
//   if (!transfer.ready()) ... "failed to initialise" ...
//   const int code = transfer.perform(ctx);  // or perform() outside a job
//   if (transfer.over_limit()) ... too long ...
//   if (code != CURLE_OK) ... transfer.error_text(code) ...
//   use(transfer.head().status, transfer.body());
//
// Rules every transfer keeps: only `protocols` are spoken; redirects (when followed) keep to the
// protocols `redirect_protocols(url)` allows, so that a transfer that starts on https stays
// there; no signal is used for time-outs; a direct transfer uses no proxy of the environment.
//
// Thread rules: a transfer belongs to the thread that performs it; its callbacks run there.
#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>


namespace common::threads {
class JobContext;
}

namespace runtime {

class PeerCheck;

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The head of the final response (a redirect or an interim answer starts it over), as its
// lines arrived.
struct HttpHead {
  long status = 0;
  std::string reason;   // the status line's text after the code, trimmed; empty without one (HTTP/2)
  HttpHeaders headers;  // names as sent, values trimmed, in arrival order
  // The first or the last value of the header named `lower_name` (names compared in lower case).
  const std::string* first(std::string_view lower_name) const;
  const std::string* last(std::string_view lower_name) const;
};

// How a transfer reaches its host: libcurl's proxy variables of the environment, or no proxy
// at all, whatever the environment says.
enum class ProxyRoute { kSystem, kDirect };

struct TransferOptions {
  std::string url;
  // The protocols the first request may speak ("https", "http,https", "http").
  std::string protocols = "https";
  // Redirects followed at most; 0 follows none. A redirect keeps to `redirect_protocols(url)`.
  long max_redirects = 0;
  // 0 for either: libcurl's default (no total limit).
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds total_timeout{0};
  // A transfer that moves less than one byte a second for this long is cut off; 0: never.
  long low_speed_seconds = 0;
  ProxyRoute proxy = ProxyRoute::kDirect;
  // Trust these certificates instead of the system's (loopback TLS servers in tests).
  std::optional<std::filesystem::path> ca_file;
  std::string user_agent;                 // empty: none but what `header_lines` name
  std::vector<std::string> header_lines;  // sent as given ("Name: value", "Name:" removes a default)
  PeerCheck* peers = nullptr;             // checks every connection before it is made; must outlive it
  CURLSH* share = nullptr;                // a connection pool shared with other transfers
  // The body is streamed from this file (`upload_size` bytes, rewound for a resend) in a PUT.
  std::FILE* upload_file = nullptr;
  uint64_t upload_size = 0;
  // A body longer than this ends the transfer (`over_limit()`); none: no bound.
  std::optional<size_t> max_body_bytes;
  // Called once with the final head before the first body byte, or after a transfer that
  // succeeded without a body; false stops the transfer (`stopped()`).
  std::function<bool(const HttpHead&)> on_head;
  // Gets the body piece by piece; false stops the transfer. None: the body is collected (`body()`).
  std::function<bool(std::string_view)> on_body;
  // Asked while the transfer runs and while it waits for bytes (about once a second at
  // least); true stops it.
  std::function<bool()> should_stop;
};

class HttpTransfer {
 public:
  explicit HttpTransfer(TransferOptions options);
  ~HttpTransfer();
  HttpTransfer(const HttpTransfer&) = delete;
  HttpTransfer& operator=(const HttpTransfer&) = delete;

  // False when libcurl could not make a handle: nothing can be performed.
  bool ready() const { return easy_ != nullptr; }
  // The handle, for the request's own options (its method and body) before the transfer and
  // what libcurl says of it afterwards.
  CURL* handle() const { return easy_; }

  // Runs the transfer like curl_easy_perform and returns its CURLcode.
  int perform();
  // The same inside a job of the asynchronous runtime: aborting the job cancels it
  // (CURLE_ABORTED_BY_CALLBACK).
  int perform(common::threads::JobContext& ctx);

  const HttpHead& head() const { return head_; }
  bool head_seen() const { return head_seen_; }  // a status line arrived
  long response_code() const;                    // as libcurl read it
  const std::string& body() const { return body_; }
  std::string take_body() { return std::move(body_); }
  bool stopped() const { return stopped_; }        // a callback stopped the transfer
  bool over_limit() const { return over_limit_; }  // the body was longer than its bound
  // libcurl's detail of a failure; empty without one.
  std::string detail() const { return detail_.get(); }
  // The detail when there is one, else libcurl's text for `code`.
  std::string error_text(int code) const;

 private:
  static size_t on_header(char* data, size_t size, size_t count, void* user);
  static size_t on_write(char* data, size_t size, size_t count, void* user);
  static size_t on_read(char* buffer, size_t size, size_t count, void* user);
  static int on_seek(void* user, curl_off_t offset, int origin);
  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  void configure();
  bool deliver_head();
  int finish(int code);

  TransferOptions options_;
  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  std::unique_ptr<char[]> detail_;
  HttpHead head_;
  bool head_seen_ = false;
  bool head_delivered_ = false;
  std::string body_;
  size_t received_ = 0;
  bool stopped_ = false;
  bool over_limit_ = false;
};

}  // namespace runtime
