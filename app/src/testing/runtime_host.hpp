#pragma once
// Test support for the runtime packages: ZIP archives made with libzip, a signing key pair
// made for the test, and a loopback runtime host (cpp-httplib on an ephemeral port) that
// serves a signed manifest and package archives and logs every request.
//
//   testing_support::RuntimeHost host;
//   host.put("/linux-x86_64/pkg.zip", testing_support::zip_bytes({{"bin/llama-server", script}}));
//   host.publish_manifest(manifest_text);          // serves it with a valid ".sig" beside it
//   ... fetch.public_key_base64 = host.public_key_base64(); base = host.base_url();
//   EXPECT_EQ(host.count("/linux-x86_64/pkg.zip"), 1);
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto/ed25519.hpp"

namespace httplib {
class Server;
}

namespace testing_support {

// One ZIP entry. `unix_mode` (type and permission bits) is stored as Unix external attributes;
// `dos_attributes` as DOS ones; neither: the entry carries no mode.
struct ZipEntry {
  std::string name;
  std::string data;
  uint32_t unix_mode = 0;
  uint32_t dos_attributes = 0;
  bool directory = false;  // a folder entry (`name` should end with "/")
};

// The archive's bytes, entries in the order given (stored, uncompressed).
std::string zip_bytes(const std::vector<ZipEntry>& entries);
void write_file(const std::filesystem::path& path, const std::string& bytes);
std::string read_file(const std::filesystem::path& path);

// A stand-in server executable: a shell script that prints its name.
std::string stand_in_server(const std::string& name);

class RuntimeHost {
 public:
  RuntimeHost();
  ~RuntimeHost();
  RuntimeHost(const RuntimeHost&) = delete;
  RuntimeHost& operator=(const RuntimeHost&) = delete;

  // "http://127.0.0.1:<port>", the runtime base address of the host.
  std::string base_url() const;
  std::string public_key_base64() const;
  const common::crypto::KeyPair& keys() const { return keys_; }

  // Serves `body` at `path` (replacing what was there); remove() stops serving it (404).
  void put(const std::string& path, std::string body);
  void remove(const std::string& path);
  // Serves the manifest of linux-x86_64 and, when `sign`, its ".sig" made with the host's key
  // (without: no signature is served); or signed with another key.
  void publish_manifest(const std::string& manifest, bool sign = true);
  void publish_manifest_signed_by(const std::string& manifest, const common::crypto::PrivateKey& key);

  // While held, requests for `path` are logged and then wait until release() before answering.
  void hold(const std::string& path);
  void release();

  // How many GET requests asked for `path` so far.
  int count(const std::string& path) const;
  std::vector<std::string> requests() const;

 private:
  common::crypto::KeyPair keys_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> files_;  // guarded by mutex_
  std::vector<std::string> log_;              // guarded by mutex_
  std::string held_;                          // guarded by mutex_
  std::condition_variable released_;
};

}  // namespace testing_support
