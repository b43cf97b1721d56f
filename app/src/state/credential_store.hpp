#pragma once
// The operating system's credential store: secrets (API keys, access tokens) are kept
// there, one item per value, and never in our JSON files or logs.
//
// On Linux the store is the Secret Service (GNOME Keyring, KWallet) reached through
// libsecret. Every item carries the attributes "application" = "kestrova", "scope" (the
// data folder it belongs to, so two data folders never share secrets) and "name".
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"

namespace state {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // Keeps `value` under `name`, replacing an earlier value. Failed, with the store's text,
  // when the store refuses it (locked, unavailable, access denied).
  virtual std::expected<void, common::Error> store(const std::string& name, const std::string& value) = 0;

  // The value kept under `name`; none when no such item exists.
  virtual std::expected<std::optional<std::string>, common::Error> lookup(const std::string& name) = 0;

  // Forgets the item under `name`; a missing item is no error.
  virtual std::expected<void, common::Error> remove(const std::string& name) = 0;
};

// The Secret Service of the user's session bus, its items filed under `scope`.
std::shared_ptr<CredentialStore> secret_service(std::string scope);

}  // namespace state
