// kestrova-update-helper: installs a prepared application update while the main program exits.
//
//   kestrova-update-helper --request <request file>
//
// Exit status 0 after a successful run, 1 after any failure (recorded in update-state.json
// beside the request when there is a request path).
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "common/atomic_file.hpp"
#include "common/ed25519.hpp"
#include "package.hpp"
#include "request.hpp"
#include "run.hpp"
#include "state.hpp"

namespace {

namespace fs = std::filesystem;

// The identity of the key built in with KESTROVA_UPDATE_PUBLIC_KEY (Base64); without a key
// no update is trusted.
std::string trusted_identity(std::string_view key_text) {
  auto key = base64::decode(key_text);
  ed25519::PublicKey public_key{};
  if (!key || key->size() != public_key.size()) return {};
  std::copy(key->begin(), key->end(), public_key.begin());
  return update_package::identity_of(public_key);
}

update_run::RunOptions run_options() {
  update_run::RunOptions options{.trusted_identity = trusted_identity(KESTROVA_UPDATE_PUBLIC_KEY)};
#ifdef KESTROVA_UPDATE_HELPER_TEST_HOOKS
  // The tests' program only: their key and certificate authority, a stop (SIGKILL) at a swap step.
  if (const char* key = std::getenv("KESTROVA_UPDATE_TEST_PUBLIC_KEY")) options.trusted_identity = trusted_identity(key);
  if (const char* ca = std::getenv("KESTROVA_UPDATE_TEST_CA_FILE")) options.ca_file = fs::path(ca);
  if (const char* stop = std::getenv("KESTROVA_UPDATE_TEST_KILL_AT")) {
    const std::string at = stop;
    options.at_swap_step = [at](update_run::SwapStep step) {
      static constexpr const char* kNames[] = {"backup-removed", "exchanged", "backup-kept"};
      if (at == kNames[static_cast<int>(step)]) ::raise(SIGKILL);
    };
  }
#endif
  return options;
}

std::expected<update_request::UpdateRequest, std::string> read_and_check(const fs::path& path) {
  auto text = atomic_file::read(path);
  if (!text) return std::unexpected("failed to read update request: " + text.error().message);
  auto request = update_request::parse_request(*text);
  if (!request) return std::unexpected("invalid update request: " + request.error());
  if (auto valid = update_request::validate_request(*request); !valid) return std::unexpected(valid.error());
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
  auto path = update_request::request_path_from_args(args);
  if (!path) {
    std::fputs("kestrova-update-helper: missing --request argument\n", stderr);
    return 1;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const fs::path request_path = *path;
  update_state::StateFile state(request_path.parent_path());
  update_run::RunFailure failure;
  if (auto request = read_and_check(request_path); !request) {
    failure.text = request.error();
  } else {
    // Without a window of its own yet, a request that is not silent runs the same way.
    auto ran = update_run::run_from_path(request_path, state, run_options());
    if (ran) return 0;
    failure = ran.error();
  }
  std::fprintf(stderr, "kestrova-update-helper: %s\n", failure.text.c_str());
  if (failure.record) update_run::record_failure(request_path, state, failure.text);
  return 1;
}
