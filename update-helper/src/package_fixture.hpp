#pragma once
// Test support for the update helper: scratch folders, a key pair and signed packages of a
// small application folder.
#include <filesystem>
#include <optional>
#include <string>

#include "common/crypto/ed25519.hpp"

namespace update_helper {

struct Scratch {
  Scratch();
  ~Scratch();
  std::filesystem::path path;
};

// A fixed key of the tests (made once per process).
common::crypto::PrivateKey test_key();
// Another signer's key.
common::crypto::PrivateKey other_key();
std::string public_key_base64(const common::crypto::PrivateKey& key);

// Lays out an application folder of `version` in `<work>/kestrova` (bin/app prints the version,
// share/kestrova/version states `stated`, none: the version; "": no such file), seals it with
// `key` and zips it to `package`; returns `package`.
std::filesystem::path make_package(const std::filesystem::path& work, const std::string& version,
                                   const common::crypto::PrivateKey& key, const std::filesystem::path& package,
                                   const std::optional<std::string>& stated = std::nullopt);
// The same folder, unsealed, at `folder` (an installed version).
void make_app_folder(const std::filesystem::path& folder, const std::string& version,
                     const std::optional<std::string>& stated = std::nullopt);

}  // namespace update_helper
