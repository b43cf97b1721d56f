/*
 * Sends HTTP requests through libcurl and turns their failures into flags and one-line messages. A
 * client is a shared state (proxy mode, time-out, options, connection pool) that its copies hold
 * together; building one validates the proxy settings, and the cached builders keep one client per
 * proxy mode and time-out. Every send goes through one path: check the headers, open the body
 * file, configure a transfer, perform it, then map curl's result to a response or an error. The
 * rest handles addresses: normalizing them, recognizing servers on the local network, probing such
 * a server once at start-up, and splitting a URL.
 */
#include "service/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <iconv.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/text/text.hpp"
#include "common/user_agent.hpp"
#include "common/text/utf8.hpp"
#include "runtime/http_rules.hpp"
#include "runtime/http_transfer.hpp"
#include "state/task_store.hpp"

namespace service {

// Reduces the setting to two modes: whatever does not read as "system" after trimming means no
// proxy.
state::ProxyMode normalize_proxy_mode(std::string_view mode) {
  return state::ProxyMode(common::text::trim_white_space(mode)) == state::ProxyKind::System ? state::ProxyKind::System
                                                                                            : state::ProxyKind::None;
}

std::string normalize_server_url(std::string_view address) {
  std::string_view text = common::text::trim_white_space(address);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.empty()) return {};
  if (text.starts_with("http://") || text.starts_with("https://")) return std::string(text);
  return "http://" + std::string(text);
}

namespace {

// The prefix must not be empty: every text starts with an empty one, and the loop would never end.
void strip_repeated(std::string_view& text, std::string_view prefix) {
  while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
}

// The address without its schemes, cut before the first of `stops`.
std::string_view bare_host_and_port(std::string_view address, std::string_view stops) {
  strip_repeated(address, "http://");
  strip_repeated(address, "https://");
  // When none of the stops occurs the search gives npos, and substr then returns the whole rest.
  return address.substr(0, address.find_first_of(stops));
}

// A part of a dotted host read as an unsigned 8-bit number ("+" allowed in front).
std::optional<unsigned> octet(std::string_view part) {
  // std::from_chars does not accept a plus sign, so it is removed here; a lone "+" is then empty
  // and gives no number.
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // Parsing must have used the whole part: "10a" stops at the letter and is refused, as is 256.
  if (ec != std::errc() || end != part.data() + part.size() || value > 255) return std::nullopt;
  return value;
}

}  // namespace

bool is_lan_server_url(std::string_view address) {
  const std::string normalized = normalize_server_url(address);
  std::string_view host = bare_host_and_port(normalized, "/");
  host = host.substr(0, host.find(':'));
  if (host.ends_with(".local")) return true;
  std::vector<unsigned> numbers;
  size_t start = 0;
  // The comparison includes the end so that the part behind the last dot is read too. There dot
  // becomes host.size(), start goes one past it, and the loop ends.
  while (start <= host.size()) {
    size_t dot = host.find('.', start);
    if (dot == std::string_view::npos) dot = host.size();
    if (auto n = octet(host.substr(start, dot - start))) numbers.push_back(*n);
    start = dot + 1;
  }
  if (numbers.size() != 4) return false;
  return numbers[0] == 10 || (numbers[0] == 172 && numbers[1] >= 16 && numbers[1] <= 31) ||
         (numbers[0] == 192 && numbers[1] == 168);
}

// Builds one line for the log or the user. Each field is present even when unknown, with a
// placeholder as its value. Causes are numbered, as in "[0] first; [1] second".
std::string format_http_request_error(const HttpError& error, std::string_view service_url,
                                      std::optional<uint64_t> timeout_seconds, std::string_view action) {
  auto flag = [](bool b) { return b ? "true" : "false"; };
  std::string chain;
  for (size_t i = 0; i < error.causes.size(); ++i) {
    if (i > 0) chain += "; ";
    chain += "[" + std::to_string(i) + "] " + error.causes[i];
  }
  if (chain.empty()) chain = "<none>";
  std::string line =
      std::string(action) + " failed status=" + (error.status ? std::to_string(*error.status) : "<none>") +
      " timeout=" + flag(error.timeout) + " connect=" + flag(error.connect) + " body=" + flag(error.body) +
      " decode=" + flag(error.decode) +
      " configured_timeout_seconds=" + (timeout_seconds ? std::to_string(*timeout_seconds) : "<unknown>") +
      " connect_timeout_seconds=" + std::to_string(kConnectTimeoutSeconds) + " error=" + error.message +
      " source_chain=" + chain;
  // The advice about servers and firewalls only fits a server on the local network, so other
  // addresses get the plain line.
  if (!is_lan_server_url(service_url)) return line;
  return line +
         ". Kestrova could not reach the server on the local network. Check that the server is running and that "
         "no firewall on this computer or on the server blocks the connection, and try again (this is usually the "
         "cause when terminal curl works but the client fails)";
}

// ---- response text -------------------------------------------------------------------------

namespace {

// `bytes` converted from `charset` to UTF-8; none when iconv does not know the charset.
std::optional<std::string> convert_to_utf8(const std::string& bytes, const std::string& charset) {
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  std::array<char, 4096> buffer;
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  // Each pass converts as much as fits into the buffer and appends it; iconv itself moves the
  // input pointer and lowers the count left.
  while (in_left > 0) {
    char* dst = buffer.data();
    size_t dst_left = buffer.size();
    size_t done = iconv(cd, &in, &in_left, &dst, &dst_left);
    out.append(buffer.data(), dst - buffer.data());
    // E2BIG only says that the buffer is full, and the next pass goes on from there. Any other
    // failure, including a character cut off at the end, replaces one byte and steps over it, so
    // the loop always advances.
    if (done == static_cast<size_t>(-1) && errno != E2BIG) {
      out += "\xEF\xBF\xBD";  // a byte that does not convert
      ++in;
      --in_left;
    }
  }
  iconv_close(cd);
  return out;
}

}  // namespace

// Converts only when the content type names a charset other than UTF-8. Without one, or with one
// that iconv does not know, the bytes are read as UTF-8 in a way that cannot fail.
std::string HttpResponse::text() const {
  const std::string charset = common::text::content_type_charset(content_type);
  if (!charset.empty() && charset != "utf-8" && charset != "utf8") {
    if (auto converted = convert_to_utf8(body, charset)) return *converted;
  }
  return common::text::lossy_utf8(body);
}

// ---- headers -------------------------------------------------------------------------------

namespace {

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 maps upper-case ASCII letters to lower case, so one range test covers both.
  // Bytes from 0x80 up stay above 'z' and are refused.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

// Accepts a name made of HTTP token characters and a value without control characters other than
// tab. Line breaks are thereby refused, which would otherwise end the header and begin another.
// The message repeats the name but not the value, and bytes from 0x80 up are allowed in a value.
std::expected<void, common::Error> check_header(std::string_view name, std::string_view value) {
  if (name.empty()) return std::unexpected(common::Error::invalid_input("invalid HTTP header name: empty"));
  for (unsigned char c : name)
    if (!is_token_char(c))
      return std::unexpected(common::Error::invalid_input("invalid HTTP header name: " + std::string(name)));
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f)
      return std::unexpected(common::Error::invalid_input("failed to parse header value"));
  return {};
}

// ---- clients -------------------------------------------------------------------------------

struct HttpClient::State {
  state::ProxyMode proxy_mode;
  uint64_t timeout_seconds = 0;
  ClientOptions options;
  std::string user_agent;  // added to requests that name none; empty: no user agent
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, indexed by curl's own constant.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  ~State() {
    // Runs before the members are destroyed, so the mutexes still exist if curl calls the lock
    // functions while it cleans up.
    if (share) curl_share_cleanup(share);
  }
};

namespace {

// The requested kind of access is ignored: readers lock each other out too, and the unlock
// callback then needs no knowledge of how the lock was taken.
void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<HttpClient::State*>(user)->locks[data].lock();
}
void share_unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<HttpClient::State*>(user)->locks[data].unlock();
}

// Sorts a curl failure into the flags the callers look at. The flags tell how far the request got,
// for which some codes need the number of bytes sent or whether a response head had arrived. The
// transfer's handle must still be alive, as it is asked for these figures.
HttpError error_for(CURL* easy, CURLcode code, const std::string& detail, bool status_seen) {
  HttpError e;
  e.message = curl_easy_strerror(code);
  // The detail is kept as a cause only when it says more than curl's general text.
  if (!detail.empty() && e.message != detail) e.causes.push_back(detail);
  curl_off_t uploaded = 0;
  curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
  long connect_code = 0;
  curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
  curl_off_t connect_time = 0;
  curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connect_time);
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      e.timeout = true;
      // A connect time of zero means that no connection had been made when the time ran out.
      e.connect = connect_time == 0;
      break;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION: e.connect = true; break;
    case CURLE_SEND_ERROR:
    case CURLE_READ_ERROR:
    // Once bytes of the body have gone out the failure belongs to the body, otherwise to the
    // request. A read error concerns the body in either case, since it is the body that is being
    // read.
    case CURLE_ABORTED_BY_CALLBACK: (uploaded > 0 || code == CURLE_READ_ERROR ? e.body : e.request) = true; break;
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    // After the response head the failure lies in the body, before it in the request. The write
    // error a caller asks for by not reading the body does not get here; run() has already turned
    // it into success.
    case CURLE_WRITE_ERROR: (status_seen ? e.body : e.request) = true; break;
    case CURLE_BAD_CONTENT_ENCODING:
      e.decode = true;
      e.body = true;
      break;
    case CURLE_GOT_NOTHING: e.request = true; break;
    // Other codes set no flag, and the message alone describes them.
    default: break;
  }
  return e;
}

using Mime = std::unique_ptr<curl_mime, decltype(&curl_mime_free)>;

// The multipart body of the request, in field order; files are read while it is sent.
Mime multipart_body(CURL* easy, const HttpRequest& request) {
  Mime mime(curl_mime_init(easy), curl_mime_free);
  for (const MultipartField& field : request.multipart) {
    curl_mimepart* part = curl_mime_addpart(mime.get());
    curl_mime_name(part, field.name.c_str());
    if (field.file) {
      curl_mime_filedata(part, field.file->c_str());
      // Has to follow curl_mime_filedata, which sets the part's file name from the local path;
      // this replaces it with the name given for the upload.
      curl_mime_filename(part, field.value.c_str());
      if (!field.content_type.empty()) curl_mime_type(part, field.content_type.c_str());
    } else {
      // The explicit size keeps values with NUL bytes whole, and curl takes its own copy of the
      // data.
      curl_mime_data(part, field.value.data(), field.value.size());
    }
  }
  return mime;
}

// Header names are compared without regard to ASCII case, as HTTP requires.
bool has_header(const HttpRequest& request, std::string_view name) {
  const std::string lower = common::text::to_lower_ascii(name);
  for (const auto& header : request.headers)
    if (common::text::to_lower_ascii(header.first) == lower) return true;
  return false;
}

// The request refused before anything is sent: a header that could smuggle another one in.
std::optional<HttpError> refused_headers(const HttpRequest& request) {
  for (const auto& [name, value] : request.headers) {
    if (auto ok = check_header(name, value); !ok)
      return HttpError{.message = ok.error().message(), .request = true, .kind = ok.error().kind()};
  }
  return std::nullopt;
}

// How the request's body is sent, and the method it implies.
enum class BodyKind { kNone, kMultipart, kFile, kFields };

// A multipart body wins over a file, and a file over text. An empty POST still counts as having a
// body, so that it is sent as a POST of length zero.
BodyKind body_kind(const HttpRequest& request) {
  if (!request.multipart.empty()) return BodyKind::kMultipart;
  if (request.body_file) return BodyKind::kFile;
  if (!request.body.empty() || request.method == "POST") return BodyKind::kFields;
  return BodyKind::kNone;
}

// The request's header lines: the caller's, then the library's defaults switched off ("Name:"
// removes one) unless the caller set them.
std::vector<std::string> header_lines(const HttpClient::State& state, const HttpRequest& request) {
  std::vector<std::string> lines;
  // In curl's header list "Name:" removes a header and "Name;" sends it with an empty value, so an
  // empty value needs the semicolon.
  for (const auto& [name, value] : request.headers) lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  auto unless_given = [&](std::string_view name, const std::string& line) {
    if (!has_header(request, name)) lines.push_back(line);
  };
  if (!state.user_agent.empty()) unless_given("User-Agent", "User-Agent: " + state.user_agent);
  unless_given("Accept", "Accept:");
  const BodyKind kind = body_kind(request);
  // Curl would label these bodies as form data. A multipart body keeps curl's own header, because
  // that one carries the boundary between the parts.
  if (kind == BodyKind::kFields) unless_given("Content-Type", "Content-Type:");
  // Without this curl may ask for a "100 Continue" before a larger body and wait for a server that
  // does not answer it.
  if (kind != BodyKind::kNone) unless_given("Expect", "Expect:");
  return lines;
}

// The client's settings of every transfer: the connect and total time-outs, at most 10
// redirects that never leave https for plain http, no proxy in mode "none", the shared pool.
runtime::TransferOptions transfer_options(const HttpClient::State& state, const HttpRequest& request,
                                          std::FILE* body_file, bool& stopped_reading, std::string& body) {
  // The options hold references to the request, the flag and the body text, so all three must
  // outlive the transfer.
  return runtime::TransferOptions{
      .url = request.url,
      .protocols = "http,https",
      .max_redirects = 10,
      .connect_timeout = std::chrono::seconds(kConnectTimeoutSeconds),
      .total_timeout = std::chrono::milliseconds(state.timeout_seconds * 1000),
      .proxy = state.proxy_mode == state::ProxyKind::None ? runtime::ProxyRoute::kDirect : runtime::ProxyRoute::kSystem,
      .ca_file = state.options.ca_file,
      .header_lines = header_lines(state, request),
      .share = state.share,
      .upload_file = body_file,
      .upload_size = request.body_file_size,
      .on_body =
          [&request, &stopped_reading, &body](std::string_view piece) {
            // The assignment sets the flag and the negation returns false, which makes curl stop
            // with a write error; run() uses the flag to tell this stop from a real failure.
            if (!request.read_body) return !(stopped_reading = true);
            body.append(piece);
            return true;
          },
  };
}

// The request's method and its body other than a file (which the transfer streams itself).
void set_method_and_body(CURL* easy, const HttpRequest& request, Mime& mime) {
  // The method curl uses by itself for this kind of body. It is overridden only when the request
  // names another: a PATCH with text is set up like a POST and then renamed.
  std::string_view default_method = "GET";
  switch (body_kind(request)) {
    case BodyKind::kMultipart:
      default_method = "POST";
      mime = multipart_body(easy, request);
      curl_easy_setopt(easy, CURLOPT_MIMEPOST, mime.get());
      break;
    case BodyKind::kFile: default_method = "PUT"; break;
    case BodyKind::kFields:
      default_method = "POST";
      // Curl keeps this pointer without copying, so the request must stay unchanged until the
      // transfer ends. The size is given separately because the body may contain NUL bytes.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      break;
    case BodyKind::kNone: break;
  }
  if (request.method == "HEAD") {
    // HEAD needs this option: with only the method's name changed, curl would wait for a body that
    // never comes.
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (request.method != default_method) {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
}

// The common path of both send functions, which differ only in how the transfer is performed. An
// HTTP error status is not a failure here: a 404 comes back as a response, and only a request that
// could not be completed gives an error.
template <class Perform>
std::expected<HttpResponse, HttpError> run(const HttpClient::State& state, const HttpRequest& request,
                                           Perform perform) {
  if (auto refused = refused_headers(request)) return std::unexpected(std::move(*refused));
  // The file, the response and the flag are declared before the transfer, so they are destroyed
  // after it.
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(nullptr, std::fclose);
  if (request.body_file) {
    file.reset(std::fopen(request.body_file->c_str(), "rb"));
    if (!file) {
      return std::unexpected(
          HttpError{.message = "failed to open the request body: " + std::string(strerror(errno)), .body = true});
    }
  }
  HttpResponse response;
  bool stopped_reading = false;
  // The multipart body is freed after the transfer that uses it.
  Mime mime(nullptr, curl_mime_free);
  runtime::HttpTransfer transfer(transfer_options(state, request, file.get(), stopped_reading, response.body));
  if (!transfer.ready()) return std::unexpected(HttpError{.message = "failed to create an HTTP transfer"});
  set_method_and_body(transfer.handle(), request, mime);
  CURLcode code = static_cast<CURLcode>(perform(transfer));
  // The body was stopped on purpose, so the response with its status counts as complete.
  if (code == CURLE_WRITE_ERROR && stopped_reading) code = CURLE_OK;
  if (code != CURLE_OK) return std::unexpected(error_for(transfer.handle(), code, transfer.detail(), transfer.head_seen()));
  if (const std::string* type = transfer.head().last("content-type")) response.content_type = *type;
  response.status = static_cast<uint16_t>(transfer.response_code());
  return response;
}

// In mode "system" the proxies come from the environment, as the HTTP library reads them; a
// value it could not use fails the client's build with the variable's name (never its value,
// which may hold a password).
std::expected<void, std::string> check_environment_proxies() {
  // HTTP_PROXY in capitals is missing because libcurl does not read it: in CGI programs a client
  // can set that variable through a request header.
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* value = std::getenv(name);
    // An empty variable counts as unset.
    if (value == nullptr || *value == '\0') continue;
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
    if (!handle) return std::unexpected(std::string("out of memory"));
    // Guessing the scheme accepts "proxy:3128", and the second flag accepts schemes that curl does
    // not transfer itself, such as socks5.
    if (curl_url_set(handle.get(), CURLUPART_URL, value, CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
      return std::unexpected("The system proxy setting " + std::string(name) + " is not a valid proxy URL");
  }
  return {};
}

}  // namespace

const std::string& HttpClient::proxy_mode() const { return state_->proxy_mode.text(); }
uint64_t HttpClient::timeout_seconds() const { return state_->timeout_seconds; }

std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request) const {
  return run(*state_, request, [](runtime::HttpTransfer& transfer) { return transfer.perform(); });
}

// Performs the same request under a job context, which is handed to the transfer.
std::expected<HttpResponse, HttpError> HttpClient::send(common::threads::JobContext& ctx,
                                                        const HttpRequest& request) const {
  return run(*state_, request, [&ctx](runtime::HttpTransfer& transfer) { return transfer.perform(ctx); });
}

namespace {

std::expected<HttpClient, common::Error> build_client(std::string_view proxy_mode, uint64_t timeout_seconds,
                                                      const ClientOptions& options, std::string user_agent) {
  // Initialized once in the process, on first use; C++ lets other threads wait for it. A failure
  // is remembered too, and each later build reports it.
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) return std::unexpected(common::Error::failed(curl_easy_strerror(global)));
  auto state = std::make_shared<HttpClient::State>();
  state->proxy_mode = normalize_proxy_mode(proxy_mode);
  // Checked while building, so a bad variable shows up before the first request. In mode "none"
  // the variables play no part and are not looked at.
  if (state->proxy_mode == state::ProxyKind::System) {
    if (auto proxies = check_environment_proxies(); !proxies)
      return std::unexpected(common::Error::failed(proxies.error()));
  }
  state->timeout_seconds = timeout_seconds;
  state->options = options;
  state->user_agent = std::move(user_agent);
  state->share = curl_share_init();
  if (state->share == nullptr)
    return std::unexpected(common::Error::failed("failed to create the HTTP connection pool"));
  curl_share_setopt(state->share, CURLSHOPT_LOCKFUNC, share_lock);
  curl_share_setopt(state->share, CURLSHOPT_UNLOCKFUNC, share_unlock);
  // Curl keeps this raw pointer. Handing the shared pointer to the client below does not move the
  // state itself, so the pointer stays valid. The lock functions are set before any data is
  // shared.
  curl_share_setopt(state->share, CURLSHOPT_USERDATA, state.get());
  // Name lookups, TLS sessions and open connections are reused between the transfers of this
  // client and its copies.
  for (auto data : {CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_CONNECT}) {
    if (CURLSHcode rc = curl_share_setopt(state->share, CURLSHOPT_SHARE, data); rc != CURLSHE_OK)
      return std::unexpected(common::Error::failed(curl_share_strerror(rc)));
  }
  return HttpClient(std::move(state));
}

}  // namespace

// Builds a fresh client with its own pool at each call, and one that sends no user agent; the
// cached clients below send the application's.
std::expected<HttpClient, common::Error> build_http_client(std::string_view proxy_mode, uint64_t timeout_seconds,
                                                           const ClientOptions& options) {
  return build_client(proxy_mode, timeout_seconds, options, {});
}

namespace {

std::expected<HttpClient, common::Error> cached_client(common::threads::Mutex<HttpClients::Map>& map,
                                                       const ClientOptions& options, std::string_view proxy_mode,
                                                       uint64_t timeout_seconds) {
  // Normalizing first lets " system " and "system" share a client. Each time-out has its own
  // client, because the time-out is part of the client's state.
  HttpClients::Key key{normalize_proxy_mode(proxy_mode).text(), timeout_seconds};
  {
    auto guard = map.lock();
    if (!guard) return std::unexpected(common::Error::failed(std::string(kPoisonedLock)));
    if (auto it = (*guard)->find(key); it != (*guard)->end()) return it->second;
  }
  // Built without holding the lock, so a slow build does not block other callers. Two threads may
  // then build for the same key: the later one replaces the map's entry, and the earlier caller's
  // client goes on working, since it holds its own state.
  auto built = build_client(key.first, key.second, options, common::user_agent());
  if (!built) return built;
  auto guard = map.lock();
  if (!guard) return std::unexpected(common::Error::failed(std::string(kPoisonedLock)));
  (*guard)->insert_or_assign(key, *built);
  return *built;
}

}  // namespace

std::expected<HttpClient, common::Error> kestrova_http_client(HttpClients& clients, std::string_view proxy_mode,
                                                              uint64_t timeout_seconds) {
  return cached_client(clients.blocking(), clients.options(), proxy_mode, timeout_seconds);
}

// Uses a map of its own, so clients for jobs and for blocking callers do not share a pool even
// with equal settings.
std::expected<HttpClient, common::Error> kestrova_async_http_client(HttpClients& clients, std::string_view proxy_mode,
                                                                    uint64_t timeout_seconds) {
  return cached_client(clients.async(), clients.options(), proxy_mode, timeout_seconds);
}

// Posts JSON and returns the status with the decoded text whatever the status is, so the caller
// has to judge a 500 itself. Only a failed transfer becomes an error, worded with the advice for
// local servers where that applies.
std::expected<std::pair<uint16_t, std::string>, common::Error> kestrova_async_post_json(
    common::threads::JobContext& ctx, HttpClients& clients, std::string_view service_url, const std::string& url,
    std::string_view proxy_mode, uint64_t timeout_seconds, const std::string& json_body) {
  auto client = kestrova_async_http_client(clients, proxy_mode, timeout_seconds);
  if (!client) return std::unexpected(client.error());
  HttpRequest request{
      .method = "POST", .url = url, .headers = {{"Content-Type", "application/json"}}, .body = json_body};
  auto response = client->send(ctx, request);
  if (!response) {
    const bool reading = response.error().body && !response.error().request;
    return std::unexpected(common::Error::failed(format_http_request_error(
        response.error(), service_url, timeout_seconds, reading ? "read response body" : "send request")));
  }
  return std::pair<uint16_t, std::string>{response->status, response->text()};
}

// ---- start-up probe ------------------------------------------------------------------------

std::optional<std::string> local_probe_target(std::string_view server_url) {
  if (!is_lan_server_url(server_url)) return std::nullopt;
  std::string normalized = normalize_server_url(server_url);
  std::string_view text = common::text::trim_white_space(normalized);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  std::string_view target = bare_host_and_port(text, "/");
  // A query can follow the port without a slash, so it is cut off as well.
  target = target.substr(0, target.find('?'));
  if (target.empty()) return std::nullopt;
  return std::string(target);
}

namespace {

// One TCP connection to the first IPv4 address of `target` ("host:port"), closed at once.
void probe_once(const std::string& target) {
  size_t colon = target.rfind(':');
  // The probe needs an explicit port; a target without one is skipped.
  if (colon == std::string::npos) return;
  std::string host = target.substr(0, colon), port = target.substr(colon + 1);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return;
  // Frees the whole list on every way out, so the loop must not keep an entry beyond this
  // function.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, freeaddrinfo);
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET) continue;
    // Non-blocking, so that the wait is bounded by the poll below and not by the system's own
    // connect time-out.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    // A connection made or refused at once needs no wait. While it is in progress the poll waits
    // for the socket to become writable, at most for the connect time-out; the outcome is not
    // reported.
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(kConnectTimeoutSeconds * 1000));
    }
    ::close(fd);
    // Only the first IPv4 address is tried, even when connecting to it fails.
    return;
  }
}

}  // namespace

// The result says whether a probe was started, not whether the server answered. The work happens
// on a detached thread, so the caller does not wait.
bool probe_local_server_on_startup(const std::optional<state::AppConfig>& config) {
  if (!config || !is_lan_server_url(config->serverUrl)) return false;
  std::optional<std::string> target = local_probe_target(config->serverUrl);
  // The thread owns its copy of the target, because the configuration may be gone by the time it
  // runs.
  std::thread([target = std::move(target)] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (target) probe_once(*target);
  }).detach();
  return true;
}

// ---- URLs ----------------------------------------------------------------------------------

std::expected<UrlParts, common::Error> parse_url(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  if (!handle) return std::unexpected(common::Error::failed("out of memory"));
  // No scheme is guessed, so an address without one is an error, while schemes unknown to curl are
  // accepted.
  if (CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
    return std::unexpected(common::Error::invalid_input(curl_url_strerror(rc)));
  UrlParts parts;
  char* part = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
    // The text belongs to curl, so it is copied before it is freed. Lower case lets callers
    // compare the scheme directly.
    parts.scheme = common::text::to_lower_ascii(part);
    curl_free(part);
  }
  part = nullptr;
  // A URL without a host is no error here; the field then stays empty.
  if (curl_url_get(handle.get(), CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    parts.host = part;
    curl_free(part);
  }
  return parts;
}

}  // namespace service
