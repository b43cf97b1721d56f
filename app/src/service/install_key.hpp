#pragma once
// The installation's Ed25519 key and the signature of signed requests.
//
// The key lives in "telemetry-install-key.json" in the data directory, readable by the owning
// user only (mode 0600); its secret half never leaves the machine. It is registered with the
// analysis service once, when it is made: the service then knows which public key belongs to
// the installation identifier, and the file records that the registration went through. A key
// whose registration failed is registered again by the next signing (and nothing is signed
// until it went through); a registered key is never sent again, so nobody who merely knows an
// installation identifier can have the service replace its key.
//
//   auto signature = service::sign_install_request(client, settings, body, data_dir / kInstallKeyFileName);
//   // headers: X-Kestrova-Install-Id: settings.installId, X-Kestrova-Signature: *signature
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "service/http_client.hpp"

namespace state {
struct AppConfig;
}

namespace service {

inline constexpr std::string_view kInstallKeyFileName = "telemetry-install-key.json";
inline constexpr std::string_view kInstallKeyPath = "/v1/telemetry/install-key";

struct StoredInstallKey {
  std::string installId;
  std::string publicKey;  // 32 bytes, standard padded Base64 (44 characters)
  std::string secretKey;  // the 32-byte seed, the same form
  std::string algorithm;  // "ed25519"
  bool registered = false;
};

// The file's text: the four key texts are required strings, `registered` a boolean (false
// when absent, as in files of earlier versions), other keys are ignored. The error is the
// reader's text (invalid input).
std::expected<StoredInstallKey, common::Error> read_install_key(std::string_view text);
// Pretty-printed, two-space indent, keys in the order above.
std::string write_install_key(const StoredInstallKey& key);

// Writes the file through a fresh temporary sibling created with mode 0600 and a rename, so
// the key is never half-written and never readable by another user.
std::expected<void, common::Error> store_install_key(const std::filesystem::path& path, const StoredInstallKey& key);

// Signs `body` (the exact bytes that are sent) with the installation's key in `key_file`,
// making and registering the key first when there is none for the settings' installId. The
// error is the first failure: writing the file, "install key registration failed HTTP
// <status>", the transfer's text, "invalid telemetry private key: ..." or "invalid telemetry
// private key length".
std::expected<std::string, common::Error> sign_install_request(const service::HttpClient& client,
                                                               const state::AppConfig& settings, std::string_view body,
                                                               const std::filesystem::path& key_file);

// The headers of a request: the bearer token alone when `access_token` is given (not blank),
// else the installation identifier and the body's signature with the key of the data folder
// `data_dir`. The error is the signer's.
std::expected<std::vector<std::pair<std::string, std::string>>, common::Error> authentication_headers(
    const std::filesystem::path& data_dir, const service::HttpClient& client, const state::AppConfig& settings,
    const std::optional<std::string>& access_token, std::string_view body);

// One POST of the JSON `body` to the service path, authenticated as above; the response body is
// not read. The error is the signer's, the transfer's, or "HTTP " and the refused status
// ("HTTP 503 Service Unavailable").
std::expected<void, common::Error> post_signed_json(const std::filesystem::path& data_dir,
                                                    const service::HttpClient& client, const state::AppConfig& settings,
                                                    const std::optional<std::string>& access_token,
                                                    std::string_view path, const std::string& body);

}  // namespace service
