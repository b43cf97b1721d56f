#include "local_ai/llm/llm_chat_exchange.hpp"

#include <curl/curl.h>
#include <iconv.h>

#include <cerrno>
#include <string_view>

#include "common/text/text.hpp"
#include "common/text/utf8.hpp"
#include "runtime/http_transfer.hpp"

namespace local_ai::llm {

struct ChatCompletionRequest::Handle {
  std::string body;  // sent from here: outlives the transfer
  std::unique_ptr<::runtime::HttpTransfer> transfer;
  bool sent = false;
};

struct ExchangeAccess {
  static ChatCompletionRequest::Handle& handle(ChatCompletionRequest& request) { return *request.handle_; }
};

namespace {

constexpr std::string_view kDefaultCharset = "utf-8";

// Control characters (CR, LF among them) in a header value would end the header early.
bool fits_in_header(std::string_view value) {
  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

std::expected<void, common::Error> check_address(const std::string& url) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return std::unexpected(common::Error::failed("Cannot create an HTTP request"));
  const CURLUcode code = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0);
  char* scheme = nullptr;
  if (code == CURLUE_OK) curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0);
  const std::string scheme_text = scheme != nullptr ? common::text::to_lower_ascii(scheme) : "";
  curl_free(scheme);
  curl_url_cleanup(parsed);
  // The address itself stays out of the text: it may hold credentials.
  if (code != CURLUE_OK)
    return std::unexpected(
        common::Error::invalid_input("Invalid LLM endpoint address: " + std::string(curl_url_strerror(code))));
  if (scheme_text != "http" && scheme_text != "https")
    return std::unexpected(
        common::Error::invalid_input("Invalid LLM endpoint address: only http and https are supported"));
  return {};
}

// The bytes decoded from `charset` into UTF-8; bytes that do not decode become U+FFFD. An
// unknown charset decodes as UTF-8.
std::string decode_text(const std::string& bytes, const std::string& charset) {
  if (charset.empty() || charset == kDefaultCharset || charset == "utf8") return common::text::lossy_utf8(bytes);
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return common::text::lossy_utf8(bytes);
  std::string out;
  out.reserve(bytes.size());
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  char buffer[4096];
  while (in_left > 0) {
    char* o = buffer;
    size_t out_left = sizeof buffer;
    const size_t rc = iconv(cd, &in, &in_left, &o, &out_left);
    out.append(buffer, sizeof buffer - out_left);
    if (rc == static_cast<size_t>(-1) && errno != E2BIG) {
      out += "\xEF\xBF\xBD";
      ++in;
      --in_left;
    }
  }
  iconv_close(cd);
  return out;
}

}  // namespace

ChatCompletionRequest::ChatCompletionRequest(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
ChatCompletionRequest::ChatCompletionRequest(ChatCompletionRequest&&) noexcept = default;
ChatCompletionRequest& ChatCompletionRequest::operator=(ChatCompletionRequest&&) noexcept = default;
ChatCompletionRequest::~ChatCompletionRequest() = default;

std::expected<ChatCompletionRequest, common::Error> ChatCompletionRequest::prepare(
    const std::string& url, std::string body, const std::optional<std::string>& api_key, uint64_t timeout_seconds) {
  if (auto checked = check_address(url); !checked) return std::unexpected(checked.error());
  if (api_key && !fits_in_header(*api_key))
    return std::unexpected(
        common::Error::invalid_input("The LLM API key holds characters that cannot be sent in an HTTP header"));

  auto handle = std::make_unique<Handle>();
  handle->body = std::move(body);
  // "Expect:" keeps large bodies from waiting for a 100 Continue the server may never send.
  std::vector<std::string> header_lines{"Content-Type: application/json", "Expect:"};
  if (api_key) header_lines.push_back("Authorization: Bearer " + *api_key);
  handle->transfer = std::make_unique<::runtime::HttpTransfer>(::runtime::TransferOptions{
      .url = url,
      .protocols = "http,https",
      .total_timeout = std::chrono::seconds(timeout_seconds),
      .proxy = ::runtime::ProxyRoute::kDirect,
      .header_lines = std::move(header_lines),
      .max_body_bytes = kMaxChatResponseBytes,
  });
  if (!handle->transfer->ready()) return std::unexpected(common::Error::failed("Cannot create an HTTP request"));
  CURL* easy = handle->transfer->handle();
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, handle->body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(handle->body.size()));
  return ChatCompletionRequest(std::move(handle));
}

std::expected<ChatCompletionResult, common::Error> exchange_chat_completion(common::threads::JobContext& ctx,
                                                                            ChatCompletionRequest& request) {
  auto& handle = ExchangeAccess::handle(request);
  if (handle.sent) return std::unexpected(common::Error::failed("The LLM request was already sent"));
  handle.sent = true;
  ::runtime::HttpTransfer& transfer = *handle.transfer;
  const int code = transfer.perform(ctx);
  if (code == CURLE_ABORTED_BY_CALLBACK && ctx.aborted()) return std::unexpected(common::Error::cancelled());
  if (transfer.over_limit())
    return std::unexpected(common::Error::failed("The LLM response body is larger than " +
                                                 std::to_string(kMaxChatResponseBytes >> 20) + " MiB"));
  if (code != CURLE_OK) return std::unexpected(common::Error::failed(transfer.error_text(code)));
  char* content_type = nullptr;
  curl_easy_getinfo(transfer.handle(), CURLINFO_CONTENT_TYPE, &content_type);
  ChatCompletionResult result;
  result.status = static_cast<uint16_t>(transfer.response_code());
  result.text = decode_text(transfer.take_body(),
                            content_type != nullptr ? common::text::content_type_charset(content_type) : std::string());
  return result;
}

}  // namespace local_ai::llm
