#include "common/crypto/sha256.hpp"

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "common/text/text.hpp"

namespace common::crypto {

struct Hasher::Context {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

Hasher::Hasher() : context_(std::make_unique<Context>()) {
  EVP_DigestInit_ex(context_->ctx.get(), EVP_sha256(), nullptr);
}

Hasher::~Hasher() = default;

void Hasher::update(const void* data, size_t size) { EVP_DigestUpdate(context_->ctx.get(), data, size); }

Digest Hasher::finish() {
  Digest out{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_->ctx.get(), out.data(), &length);
  return out;
}

std::string Hasher::finish_hex() {
  const Digest d = finish();
  return common::text::hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

Digest sha256_digest(std::string_view bytes) {
  Hasher h;
  h.update(bytes);
  return h.finish();
}

std::string sha256_hex(std::string_view bytes) {
  Hasher h;
  h.update(bytes);
  return h.finish_hex();
}

std::expected<std::string, common::Error> file_sha256_hex(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  auto failure = [&] {
    return std::unexpected(common::Error::failed("Cannot read " + path.string() + ": " + std::strerror(errno)));
  };
  if (!in) return failure();
  Hasher h;
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (in.gcount() > 0) h.update(buffer.data(), static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) return failure();
  return h.finish_hex();
}

}  // namespace common::crypto
