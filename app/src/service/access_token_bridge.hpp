#pragma once
// The bridge that asks the page for the user's access token: the back end keeps no copy of
// it. A fetch sends the event "access-token-request" with a fresh request id to every window
// and waits up to 10 seconds for the page to answer with the command "provide_access_token".
//
//   access_token_bridge::Bridge bridge;   // one per application, built at start-up
//   auto token = bridge.fetch_access_token(emit_to_windows);   // on a worker thread
//   ... meanwhile the page calls provide_access_token(requestId, accessToken) ...
//
// Thread rules: any number of fetches may wait at once, each on its own request id; the
// pending map's lock is held only to add or remove an entry, never while waiting, so
// `provide_access_token` never blocks on a waiting thread.
#include <chrono>
#include <expected>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/threads/poison.hpp"

namespace service {

inline constexpr const char* kEvent = "access-token-request";
inline constexpr std::chrono::seconds kWait{10};
inline constexpr const char* kSignIn = "Please sign in before using clip features";

// Sends an event with its JSON payload text to every window; the framework's error when it
// could not.
using Emitter = std::function<std::expected<void, common::Error>(const std::string& event, const std::string& payload)>;

class Bridge {
 public:
  // The trimmed token, or why there is none (callers treat every failure as "no token").
  std::expected<std::string, common::Error> fetch_access_token(const Emitter& emit);
  // The page's answer to one request; an unknown or already answered id is no error.
  std::expected<void, common::Error> provide_access_token(const std::string& request_id,
                                                          const std::optional<std::string>& access_token);
  // Requests waiting for an answer (tests and diagnostics).
  size_t pending_count();

  // For tests only: the wait of a fetch (10 seconds in the program).
  void TEST_set_wait(std::chrono::milliseconds wait) { wait_ = wait; }

 private:
  // A reply: the token text, or why there is none.
  using Reply = std::expected<std::string, common::Error>;
  common::threads::Mutex<std::map<std::string, std::promise<Reply>>> pending_;
  std::chrono::milliseconds wait_ = kWait;
};

}  // namespace service
