#pragma once
// The chat-completion exchange of the language-model client: one POST of a JSON body to an
// OpenAI-compatible chat-completions address, run as a job of the asynchronous runtime while
// the caller waits in PauseGate::run_async.
//
//   auto request = llm_provider::ChatCompletionRequest::prepare(url, body, key, timeout);
//   if (!request) ...                                  // the client could not be built
//   auto result = gate.run_async<llm_provider::ChatCompletionResult>(
//       [r = std::move(*request)](common::threads::JobContext& ctx) mutable {
//         return llm_provider::exchange_chat_completion(ctx, r);
//       });
//
// The request is prepared on the caller's thread, so a request that cannot be built fails
// before anything is sent. It connects directly (no proxy), follows no redirect (the key is
// never sent to another address), and bounds the whole exchange by its timeout. The bearer
// authorisation lives only in the prepared request's header list: it is never logged and no
// error text carries it.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "common/threads/async_runtime.hpp"
#include "common/error.hpp"

namespace local_ai::llm {

// The largest response body an exchange reads; a longer one fails as a body read failure.
inline constexpr uint64_t kMaxChatResponseBytes = 64ull << 20;

class ChatCompletionRequest {
 public:
  // A POST of `body` (application/json) to `url` with "Authorization: Bearer <key>" when a
  // key is given, taking at most `timeout_seconds` in all. Fails with a text fit to show when
  // the HTTP client cannot be built: invalid input for an address that is not http or https and
  // a key that holds control characters (it would break the header), failed otherwise.
  static std::expected<ChatCompletionRequest, common::Error> prepare(const std::string& url, std::string body,
                                                                     const std::optional<std::string>& api_key,
                                                                     uint64_t timeout_seconds);

  ChatCompletionRequest(ChatCompletionRequest&&) noexcept;
  ChatCompletionRequest& operator=(ChatCompletionRequest&&) noexcept;
  ~ChatCompletionRequest();

  struct Handle;  // the configured transfer; owned here

 private:
  explicit ChatCompletionRequest(std::unique_ptr<Handle> handle);
  friend struct ExchangeAccess;
  std::unique_ptr<Handle> handle_;
};

// What came back, whatever the status: the client judges it.
struct ChatCompletionResult {
  uint16_t status = 0;
  std::string text;  // the whole body, decoded by the response's charset (UTF-8 when none)
};

// Sends the request and reads the whole body. A transport failure (connection, time-out, a
// broken or oversized body) fails with the HTTP client's text; an aborted job fails as
// cancelled. A request is sent at most once.
std::expected<ChatCompletionResult, common::Error> exchange_chat_completion(common::threads::JobContext& ctx,
                                                                            ChatCompletionRequest& request);

}  // namespace local_ai::llm
