#pragma once
// The one libcurl client configuration shared by the service transfers, and the owners
// of its handles.
#include <memory>
#include <string>

typedef void CURL;
struct curl_slist;

namespace kestrova::internal {

struct CurlHandleCleanup {
  void operator()(CURL* handle) const;
};
struct CurlHeaderListFree {
  void operator()(curl_slist* list) const;
};
// An easy handle, released with curl_easy_cleanup.
using CurlHandlePtr = std::unique_ptr<CURL, CurlHandleCleanup>;
// A header list, released with curl_slist_free_all.
using CurlHeaderListPtr = std::unique_ptr<curl_slist, CurlHeaderListFree>;

// Initialises libcurl once per process, whatever the number of threads calling it.
void ensure_curl_global_init();

// Applies the client options to a new handle: no signals, 10 s to connect, abort below
// 1 byte/s for 30 s, TCP keep-alive, follow redirects. No overall time limit.
void configure_curl_handle(CURL* handle);

// Sets the address of the handle's next transfer and the protocols it and its redirects may
// use: http and https, a redirect of an https address to https only (the scheme read by
// libcurl's URL parser, in any case), so that no answer moves a transfer off https.
void set_curl_url(CURL* handle, const std::string& url);

// "curl: <libcurl's text>" or "curl perform failed" when libcurl has none.
std::string curl_perform_error(int code);

// Percent-encodes every byte but the unreserved characters, so that an identifier
// received from the service can only ever name one path segment.
std::string encode_path_segment(const std::string& text);

}  // namespace kestrova::internal
