#include "runtime/http_transfer.hpp"

#include <algorithm>
#include <cstdlib>

#include "common/text/text.hpp"
#include "runtime/async_http.hpp"
#include "runtime/http_rules.hpp"

namespace runtime {

namespace {

const std::string* find_named(const HttpHeaders& headers, std::string_view lower_name, bool last) {
  const std::string* found = nullptr;
  for (const auto& [name, value] : headers) {
    if (common::text::to_lower_ascii(name) != lower_name) continue;
    found = &value;
    if (!last) break;
  }
  return found;
}

// "HTTP/1.1 206 Partial Content": the code and the text after it.
void read_status_line(std::string_view line, HttpHead& head) {
  const size_t space = line.find(' ');
  if (space == std::string_view::npos) return;
  const std::string_view rest = line.substr(space + 1);
  const size_t space2 = rest.find(' ');
  head.status = std::strtol(std::string(rest.substr(0, space2)).c_str(), nullptr, 10);
  if (space2 != std::string_view::npos) head.reason = std::string(common::text::trim(rest.substr(space2 + 1)));
}

}  // namespace

const std::string* HttpHead::first(std::string_view lower_name) const { return find_named(headers, lower_name, false); }
const std::string* HttpHead::last(std::string_view lower_name) const { return find_named(headers, lower_name, true); }

HttpTransfer::HttpTransfer(TransferOptions options)
    : options_(std::move(options)), easy_(curl_easy_init()), detail_(new char[CURL_ERROR_SIZE]()) {
  if (easy_ != nullptr) configure();
}

HttpTransfer::~HttpTransfer() {
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
  curl_slist_free_all(header_list_);
}

void HttpTransfer::configure() {
  CURL* easy = easy_;
  curl_easy_setopt(easy, CURLOPT_URL, options_.url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, detail_.get());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, options_.protocols.c_str());
  if (options_.max_redirects > 0) {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, options_.max_redirects);
    // A redirect never leaves https for plain http (the scheme as libcurl's URL parser reads it).
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, redirect_protocols(options_.url));
  }
  if (options_.connect_timeout.count() > 0)
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  if (options_.total_timeout.count() > 0)
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout.count()));
  if (options_.low_speed_seconds > 0) {
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, options_.low_speed_seconds);
  }
  if (options_.proxy == ProxyRoute::kDirect) {
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  }
  if (options_.ca_file) curl_easy_setopt(easy, CURLOPT_CAINFO, options_.ca_file->c_str());
  if (!options_.user_agent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, options_.user_agent.c_str());
  for (const std::string& line : options_.header_lines) {
    if (curl_slist* next = curl_slist_append(header_list_, line.c_str())) header_list_ = next;
  }
  if (header_list_ != nullptr) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list_);
  if (options_.peers != nullptr) options_.peers->install(easy);
  if (options_.share != nullptr) curl_easy_setopt(easy, CURLOPT_SHARE, options_.share);
  if (options_.upload_file != nullptr) {
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(options_.upload_size));
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(easy, CURLOPT_READDATA, this);
    curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, on_seek);
    curl_easy_setopt(easy, CURLOPT_SEEKDATA, this);
  }
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  if (options_.should_stop) {
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
  }
}

size_t HttpTransfer::on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<HttpTransfer*>(user);
  const std::string_view text = common::text::trim(std::string_view(data, size * count));
  if (text.starts_with("HTTP/")) {
    // A new response (after a redirect or an interim answer) starts over.
    t->head_ = HttpHead{};
    t->head_seen_ = true;
    read_status_line(text, t->head_);
  } else if (const size_t colon = text.find(':'); colon != std::string_view::npos) {
    t->head_.headers.emplace_back(std::string(text.substr(0, colon)),
                                  std::string(common::text::trim(text.substr(colon + 1))));
  }
  return size * count;
}

bool HttpTransfer::deliver_head() {
  if (head_delivered_) return !stopped_;
  head_delivered_ = true;
  if (options_.on_head && !options_.on_head(head_)) stopped_ = true;
  return !stopped_;
}

size_t HttpTransfer::on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<HttpTransfer*>(user);
  const size_t n = size * count;
  if (!t->deliver_head()) return 0;
  if (t->options_.max_body_bytes && t->received_ + n > *t->options_.max_body_bytes) {
    t->over_limit_ = true;
    return 0;  // the rest is not read
  }
  t->received_ += n;
  if (!t->options_.on_body) {
    t->body_.append(data, n);
    return n;
  }
  if (!t->options_.on_body(std::string_view(data, n))) {
    t->stopped_ = true;
    return 0;
  }
  return n;
}

size_t HttpTransfer::on_read(char* buffer, size_t size, size_t count, void* user) {
  std::FILE* file = static_cast<HttpTransfer*>(user)->options_.upload_file;
  const size_t got = std::fread(buffer, 1, size * count, file);
  if (got == 0 && std::ferror(file)) return CURL_READFUNC_ABORT;
  return got;
}

// Rewinds the body for a resend (a redirect, an authentication round).
int HttpTransfer::on_seek(void* user, curl_off_t offset, int origin) {
  std::FILE* file = static_cast<HttpTransfer*>(user)->options_.upload_file;
  return std::fseek(file, static_cast<long>(offset), origin) == 0 ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

int HttpTransfer::on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<HttpTransfer*>(user);
  if (!t->options_.should_stop()) return 0;
  t->stopped_ = true;
  return 1;
}

int HttpTransfer::finish(int code) {
  // A response without a body still gives its head.
  if (code == CURLE_OK) deliver_head();
  return code;
}

int HttpTransfer::perform() { return finish(static_cast<int>(curl_easy_perform(easy_))); }

int HttpTransfer::perform(common::threads::JobContext& ctx) { return finish(runtime::perform(ctx, easy_)); }

long HttpTransfer::response_code() const {
  long status = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

std::string HttpTransfer::error_text(int code) const {
  return detail_[0] != '\0' ? std::string(detail_.get()) : curl_easy_strerror(static_cast<CURLcode>(code));
}

}  // namespace runtime
