#include "service/access_token_bridge.hpp"

#include "common/crypto/uuid.hpp"
#include "common/text/utf8.hpp"

namespace service {

namespace {
constexpr const char* kPoisoned = "Access token bridge lock poisoned";
}

std::expected<std::string, common::Error> Bridge::fetch_access_token(const Emitter& emit) {
  const std::string id = common::crypto::uuid_v4();
  std::future<Reply> reply;
  {
    auto pending = pending_.lock();
    if (!pending) return std::unexpected(common::Error::failed(kPoisoned));
    reply = (**pending)[id].get_future();
  }
  // Removes the entry; true when it was still there (nobody has answered it).
  auto forget = [&]() -> std::expected<bool, common::Error> {
    auto pending = pending_.lock();
    if (!pending) return std::unexpected(common::Error::failed(kPoisoned));
    auto node = (*pending)->extract(id);
    return !node.empty();
  };
  // The id is a UUID: it needs no escaping inside the payload.
  if (auto sent = emit(kEvent, "{\"requestId\":\"" + id + "\"}"); !sent) {
    if (auto gone = forget(); !gone) return std::unexpected(gone.error());
    return std::unexpected(
        common::Error(sent.error().kind(), "Failed to request access token from UI: " + sent.error().message()));
  }
  if (reply.wait_for(wait_) != std::future_status::ready) {
    auto unanswered = forget();
    if (!unanswered) return std::unexpected(unanswered.error());
    // Otherwise the page took the entry between the wait and the removal: its answer follows.
    if (*unanswered)
      return std::unexpected(common::Error::failed("Timed out waiting for access token from UI; please sign in again"));
  }
  Reply answer;
  try {
    answer = reply.get();
  } catch (const std::future_error&) {
    return std::unexpected(common::Error::failed("Access token request channel closed"));
  }
  if (!answer) return std::unexpected(answer.error());
  std::string token(common::text::trim_white_space(*answer));
  if (token.empty()) return std::unexpected(common::Error::failed(kSignIn));
  return token;
}

std::expected<void, common::Error> Bridge::provide_access_token(const std::string& request_id,
                                                                const std::optional<std::string>& access_token) {
  const std::string id(common::text::trim_white_space(request_id));
  if (id.empty()) return std::unexpected(common::Error::invalid_input("request_id is required"));
  std::promise<Reply> channel;
  {
    auto pending = pending_.lock();
    if (!pending) return std::unexpected(common::Error::failed(kPoisoned));
    auto it = (*pending)->find(id);
    if (it == (*pending)->end()) return {};
    channel = std::move(it->second);
    (*pending)->erase(it);
  }
  if (!access_token || common::text::trim_white_space(*access_token).empty()) {
    channel.set_value(std::unexpected(common::Error::failed(kSignIn)));
  } else {
    channel.set_value(*access_token);
  }
  return {};
}

size_t Bridge::pending_count() {
  auto pending = pending_.lock();
  return pending ? (*pending)->size() : 0;
}

}  // namespace service
