// kestrova-update-helper: installs a prepared application update while the main program exits.
//
//   kestrova-update-helper --request <request file>
//
// Exit status 0 after a successful run, 1 after any failure (recorded in update-state.json
// beside the request when there is a request path).
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "common/files/atomic_file.hpp"
#include "common/files/paths.hpp"
#include "common/crypto/ed25519.hpp"
#include "package.hpp"
#include "request.hpp"
#include "run.hpp"
#include "state.hpp"
#include "ui.hpp"

namespace {

namespace fs = std::filesystem;

// The identity of the key built in with KESTROVA_UPDATE_PUBLIC_KEY (Base64); without a key
// no update is trusted.
std::string trusted_identity(std::string_view key_text) {
  auto key = common::crypto::base64_decode(key_text);
  common::crypto::PublicKey public_key{};
  if (!key || key->size() != public_key.size()) return {};
  std::copy(key->begin(), key->end(), public_key.begin());
  return update_helper::identity_of(public_key);
}

update_helper::RunOptions run_options() {
  update_helper::RunOptions options{.user_data_dir = common::files::user_data_dir(),
                                    .trusted_identity = trusted_identity(KESTROVA_UPDATE_PUBLIC_KEY)};
#ifdef KESTROVA_UPDATE_HELPER_TEST_HOOKS
  // The tests' program only: their key and certificate authority, a stop (SIGKILL) at a swap
  // step, the swap of a file system without the exchange.
  if (const char* key = std::getenv("KESTROVA_UPDATE_TEST_PUBLIC_KEY")) options.trusted_identity = trusted_identity(key);
  if (const char* ca = std::getenv("KESTROVA_UPDATE_TEST_CA_FILE")) options.ca_file = fs::path(ca);
  options.without_exchange = std::getenv("KESTROVA_UPDATE_TEST_WITHOUT_EXCHANGE") != nullptr;
  if (const char* stop = std::getenv("KESTROVA_UPDATE_TEST_KILL_AT")) {
    const std::string at = stop;
    options.at_swap_step = [at](update_helper::SwapStep step) {
      static constexpr const char* kNames[] = {"backup-removed", "old-set-aside", "exchanged", "backup-kept"};
      if (at == kNames[static_cast<int>(step)]) ::raise(SIGKILL);
    };
  }
  if (const char* slow = std::getenv("KESTROVA_UPDATE_TEST_SLOW_SWAP")) {  // the swap takes that many ms longer
    const auto pause = std::chrono::milliseconds(std::atoi(slow));
    options.at_swap_step = [pause](update_helper::SwapStep step) {
      if (step == update_helper::SwapStep::BackupRemoved) std::this_thread::sleep_for(pause);
    };
  }
#endif
  return options;
}

std::expected<update_helper::UpdateRequest, common::Error> read_and_check(const fs::path& path) {
  auto text = common::files::read_file(path);
  if (!text) return std::unexpected(common::Error::failed("failed to read update request: " + text.error().message));
  auto request = update_helper::parse_request(*text);
  if (!request)
    return std::unexpected(common::Error::invalid_input("invalid update request: " + request.error().message()));
  if (auto valid = update_helper::validate_request(*request); !valid) return std::unexpected(valid.error());
  return request;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::puts("kestrova-update-helper " KESTROVA_VERSION);
      return 0;
    }
  }
  auto path = update_helper::request_path_from_args(args);
  if (!path) {
    std::fputs("kestrova-update-helper: missing --request argument\n", stderr);
    return 1;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const fs::path request_path = *path;
  update_helper::StateFile state(request_path.parent_path());
  update_helper::RunFailure failure{common::Error::failed("")};
  if (auto request = read_and_check(request_path); !request) {
    failure.error = request.error();
  } else {
    static std::mutex swap_lock;
    auto options = run_options();
    options.swap_lock = &swap_lock;
    if (!request->silent) {
      update_helper::WindowServices window{
          .run = [options, &state](const fs::path& path) { return update_helper::run_from_path(path, state, options); },
          .record_failure = [&state](const fs::path& path,
                                     std::string_view error) { update_helper::record_failure(path, state, error); },
          .record_cancel =
              [&state](const fs::path& path) { update_helper::record_failure(path, state, "Update canceled", true); },
          .swap_lock = &swap_lock};
#ifdef KESTROVA_UPDATE_HELPER_TEST_HOOKS
      if (const char* at = std::getenv("KESTROVA_UPDATE_TEST_CLOSE_AT")) window.close_at = at;
      if (const char* at = std::getenv("KESTROVA_UPDATE_TEST_POST_AT")) {  // "<state>:<message>"
        const std::string hook = at;
        const size_t colon = hook.find(':');
        window.post_at = hook.substr(0, colon);
        if (colon != std::string::npos) window.post_message = hook.substr(colon + 1);
      }
#endif
      failure.error = common::Error::failed(
          update_helper::run_update_window(request_path, request->mainWindowBounds, std::move(window)));
    } else if (auto ran = update_helper::run_from_path(request_path, state, options); ran) {
      return 0;
    } else {
      failure = ran.error();
    }
  }
  std::fprintf(stderr, "kestrova-update-helper: %s\n", failure.error.message().c_str());
  if (failure.record) update_helper::record_failure(request_path, state, failure.error.message());
  return 1;
}
