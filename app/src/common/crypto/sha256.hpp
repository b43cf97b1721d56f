#pragma once
// SHA-256 digests (OpenSSL's EVP interface). Fingerprints of artifacts, input files and the
// hardware identity all go through here, so every digest in the program is computed one way.
#include <array>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace common::crypto {

using Digest = std::array<unsigned char, 32>;

// A digest fed in pieces; the pieces are hashed as if joined.
class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void update(const void* data, size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

  // The digest of everything fed so far. Call once; the hasher is spent afterwards.
  Digest finish();
  // finish() as 64 lower-case hex digits.
  std::string finish_hex();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// The digest of `bytes`.
Digest sha256_digest(std::string_view bytes);
// The digest of `bytes` as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);
// The digest of a whole file (links followed), read in 1 MiB pieces, as 64 lower-case hex
// digits; failed with the reason ("Cannot read <path>: ...") when it cannot be read. Callers that must
// stop for a pause or an exit between pieces use resource_manager::file_sha256 instead.
std::expected<std::string, common::Error> file_sha256_hex(const std::filesystem::path& path);

}  // namespace common::crypto
