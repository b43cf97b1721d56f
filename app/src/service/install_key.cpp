#include "service/install_key.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "common/files/atomic_file.hpp"
#include "common/crypto/ed25519.hpp"
#include "common/json/json_record.hpp"
#include "common/files/paths.hpp"
#include "common/text/utf8.hpp"
#include "service/telemetry_http.hpp"
#include "state/task_store.hpp"

template <>
struct common::json::RecordDef<service::StoredInstallKey> {
  static const RecordDefinition<service::StoredInstallKey>& get() {
    using K = service::StoredInstallKey;
    static const RecordDefinition<K> def{"StoredInstallKey",
                                         {
                                             field("installId", &K::installId, Presence::Required),
                                             field("publicKey", &K::publicKey, Presence::Required),
                                             field("secretKey", &K::secretKey, Presence::Required),
                                             field("algorithm", &K::algorithm, Presence::Required),
                                             field("registered", &K::registered),
                                         },
                                         false};
    return def;
  }
};

namespace service {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAlgorithm = "ed25519";

// The stored key for this installation, or none (missing, unreadable, another installation's
// or another algorithm's key: a new key takes its place).
std::optional<StoredInstallKey> load_key(const fs::path& path, const std::string& install_id) {
  auto text = common::files::read_file(path);
  if (!text) return std::nullopt;
  auto key = read_install_key(*text);
  if (!key || key->installId != install_id || key->algorithm != kAlgorithm) return std::nullopt;
  return std::move(*key);
}

std::expected<StoredInstallKey, common::Error> make_key(const fs::path& path, const std::string& install_id) {
  auto pair = common::crypto::generate_key_pair();
  if (!pair) return std::unexpected(pair.error());
  StoredInstallKey key;
  key.installId = install_id;
  key.publicKey =
      common::crypto::base64_encode(std::string_view(reinterpret_cast<const char*>(pair->public_key.data()), 32));
  key.secretKey =
      common::crypto::base64_encode(std::string_view(reinterpret_cast<const char*>(pair->private_key.data()), 32));
  key.algorithm = kAlgorithm;
  if (auto stored = store_install_key(path, key); !stored) return std::unexpected(stored.error());
  return key;
}

std::expected<void, common::Error> register_key(const service::HttpClient& client, const state::AppConfig& settings,
                                                const StoredInstallKey& key) {
  common::json::Json body = common::json::Json::object();
  body["installId"] = key.installId;
  body["publicKey"] = key.publicKey;
  body["algorithm"] = kAlgorithm;
  auto reply = client.send({.method = "POST",
                            .url = service::service_url(settings.serverUrl, kInstallKeyPath),
                            .headers = {{"Content-Type", "application/json"}},
                            .body = common::json::dump_compact(body),
                            .read_body = false});
  if (!reply) return std::unexpected(common::Error(reply.error().kind, service::error_text(reply.error())));
  if (!service::is_success(reply->status))
    return std::unexpected(
        common::Error::failed("install key registration failed HTTP " + service::status_line(reply->status)));
  return {};
}

// An exclusive lock on "<key file>.lock", released when the object ends.
class KeyFileLock {
 public:
  static std::expected<KeyFileLock, common::Error> take(const fs::path& key_file) {
    std::error_code ec;
    fs::create_directories(key_file.parent_path(), ec);
    fs::path path = key_file;
    path += ".lock";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
      return std::unexpected(common::Error::failed("failed to open " + path.string() + ": " + std::strerror(errno)));
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(common::Error::failed("failed to lock " + path.string() + ": " + std::strerror(err)));
    }
    return KeyFileLock(fd);
  }
  KeyFileLock(KeyFileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  KeyFileLock& operator=(KeyFileLock&&) = delete;
  ~KeyFileLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  explicit KeyFileLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace

std::expected<StoredInstallKey, common::Error> read_install_key(std::string_view text) {
  auto key = common::json::read_text<StoredInstallKey>(text);
  if (!key) return std::unexpected(common::Error::invalid_input(key.error().message));
  return std::move(*key);
}

std::string write_install_key(const StoredInstallKey& key) { return common::json::write_pretty(key); }

std::expected<void, common::Error> store_install_key(const fs::path& path, const StoredInstallKey& key) {
  // A leftover temporary file would keep its own mode: the new one is always created afresh.
  std::error_code ec;
  fs::remove(common::files::temp_sibling(path), ec);
  if (auto done = common::files::write_atomically(path, write_install_key(key)); !done)
    return std::unexpected(done.error());
  return {};
}

std::expected<std::string, common::Error> sign_install_request(const service::HttpClient& client,
                                                               const state::AppConfig& settings, std::string_view body,
                                                               const fs::path& key_file) {
  // One signer at a time, in this process and in others, may make and register the key:
  // otherwise two first signings would each make one, and the service keeps only the first.
  auto lock = KeyFileLock::take(key_file);
  if (!lock) return std::unexpected(lock.error());
  std::optional<StoredInstallKey> key = load_key(key_file, settings.installId);
  if (!key) {
    auto made = make_key(key_file, settings.installId);
    if (!made) return std::unexpected(made.error());
    key = std::move(*made);
  }
  if (!key->registered) {
    if (auto registered = register_key(client, settings, *key); !registered) return std::unexpected(registered.error());
    key->registered = true;
    if (auto stored = store_install_key(key_file, *key); !stored) return std::unexpected(stored.error());
  }
  auto seed = common::crypto::base64_decode(key->secretKey);
  if (!seed)
    return std::unexpected(common::Error::failed("invalid telemetry private key: not standard padded Base64 text"));
  if (seed->size() != 32) return std::unexpected(common::Error::failed("invalid telemetry private key length"));
  common::crypto::PrivateKey private_key{};
  std::copy(seed->begin(), seed->end(), private_key.begin());
  auto signature = common::crypto::sign(private_key, body);
  if (!signature) return std::unexpected(signature.error());
  return common::crypto::base64_encode(
      std::string_view(reinterpret_cast<const char*>(signature->data()), signature->size()));
}

std::expected<std::vector<std::pair<std::string, std::string>>, common::Error> authentication_headers(
    const std::filesystem::path& data_dir, const service::HttpClient& client, const state::AppConfig& settings,
    const std::optional<std::string>& access_token, std::string_view body) {
  if (access_token) {
    const std::string_view token = common::text::trim_white_space(*access_token);
    if (!token.empty())
      return std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer " + std::string(token)}};
  }
  auto signature = sign_install_request(client, settings, body, data_dir / kInstallKeyFileName);
  if (!signature) return std::unexpected(signature.error());
  return std::vector<std::pair<std::string, std::string>>{{"X-Kestrova-Install-Id", settings.installId},
                                                          {"X-Kestrova-Signature", std::move(*signature)}};
}

std::expected<void, common::Error> post_signed_json(const fs::path& data_dir, const service::HttpClient& client,
                                                    const state::AppConfig& settings,
                                                    const std::optional<std::string>& access_token,
                                                    std::string_view path, const std::string& body) {
  auto auth = authentication_headers(data_dir, client, settings, access_token, body);
  if (!auth) return std::unexpected(auth.error());
  service::HttpRequest request{.method = "POST",
                               .url = service::service_url(settings.serverUrl, path),
                               .headers = {{"Content-Type", "application/json"}},
                               .body = body,
                               .read_body = false};
  request.headers.insert(request.headers.end(), auth->begin(), auth->end());
  auto reply = client.send(request);
  if (!reply) return std::unexpected(common::Error(reply.error().kind, service::error_text(reply.error())));
  if (!service::is_success(reply->status))
    return std::unexpected(common::Error::failed("HTTP " + service::status_line(reply->status)));
  return {};
}

}  // namespace service
