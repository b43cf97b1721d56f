// Fuzz target: a chat-completion answer as an endpoint sends it. The first byte picks the
// status, the rest is the body. Properties: a success keeps the body's length and a content
// that is valid UTF-8 text read from the body; a failure of a 2xx answer keeps its status and
// is never retryable; any other status gives "HTTP <status> ..." with that status, a few hundred
// bytes of the body at most and never the key, even where the body holds it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/text/utf8.hpp"
#include "fuzz_check.hpp"
#include "local_ai/llm/llm_provider.hpp"

namespace {

constexpr uint16_t kStatuses[] = {200, 201, 204, 299, 301, 400, 404, 413, 422, 429, 500, 503, 599, 100};
const std::string kKey = "sk-fuzz-key";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint16_t status = kStatuses[data[0] % (sizeof kStatuses / sizeof kStatuses[0])];
  // Bodies reach the reader as decoded text, so as UTF-8.
  const std::string body =
      common::text::lossy_utf8(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  const std::string secrets[] = {kKey};
  auto answer = local_ai::llm::read_chat_completion(status, body, secrets);
  const bool success = status >= 200 && status <= 299;
  if (answer) {
    FUZZ_CHECK(success, std::to_string(status));
    FUZZ_CHECK(answer->body_bytes == body.size(), body);
    FUZZ_CHECK(common::text::is_valid_utf8(answer->content), answer->content);
    FUZZ_CHECK(answer->stats.get().is_object(), body);
    return 0;
  }
  const auto& e = answer.error();
  FUZZ_CHECK(e.status == status, e.message);
  if (success) {
    FUZZ_CHECK(!e.retryable && !e.context_overflow, e.message);
  } else {
    FUZZ_CHECK(e.message.rfind("HTTP " + std::to_string(status) + " ", 0) == 0, e.message);
    FUZZ_CHECK(e.message.find(kKey) == std::string::npos, e.message);
    FUZZ_CHECK(e.message.size() <= 400, e.message);
    FUZZ_CHECK(!(e.retryable && e.context_overflow), e.message);
  }
  return 0;
}
