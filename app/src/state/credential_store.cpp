#include "state/credential_store.hpp"

#include <libsecret/secret.h>

#include <mutex>

namespace state {
namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {"com.kestrova.Credential",
                                 SECRET_SCHEMA_NONE,
                                 {
                                     {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"scope", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"name", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

constexpr const char* kApplication = "kestrova";

// Takes the message out of a GError and frees it.
std::string take_error(GError* error, const char* fallback) {
  std::string text = (error != nullptr && error->message != nullptr) ? error->message : fallback;
  if (error != nullptr) g_error_free(error);
  return text;
}

class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(std::string scope) : scope_(std::move(scope)) {}

  std::expected<void, common::Error> store(const std::string& name, const std::string& value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string label = "Kestrova " + name;
    GError* error = nullptr;
    gboolean ok =
        secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr, &error,
                                   "application", kApplication, "scope", scope_.c_str(), "name", name.c_str(), nullptr);
    if (!ok) return std::unexpected(fail(error, "the credential store refused the value"));
    return {};
  }

  std::expected<std::optional<std::string>, common::Error> lookup(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mutex_);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "application", kApplication, "scope",
                                                scope_.c_str(), "name", name.c_str(), nullptr);
    if (error != nullptr) return std::unexpected(fail(error, "the credential store could not be read"));
    if (secret == nullptr) return std::optional<std::string>{};
    std::string value(secret);
    secret_password_free(secret);
    return std::optional<std::string>(std::move(value));
  }

  std::expected<void, common::Error> remove(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mutex_);
    GError* error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error, "application", kApplication, "scope", scope_.c_str(), "name",
                               name.c_str(), nullptr);
    if (error != nullptr) return std::unexpected(fail(error, "the credential store could not remove the value"));
    return {};
  }

 private:
  // After a failure the cached connection to the service may be stale (the keyring daemon
  // restarted, the session changed): drop it so that the next call connects afresh.
  static common::Error fail(GError* error, const char* fallback) {
    std::string text = take_error(error, fallback);
    secret_service_disconnect();
    return common::Error::failed(std::move(text));
  }

  std::string scope_;
  std::mutex mutex_;
};

}  // namespace

std::shared_ptr<CredentialStore> secret_service(std::string scope) {
  return std::make_shared<SecretServiceStore>(std::move(scope));
}

}  // namespace state
