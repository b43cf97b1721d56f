#include "common/crypto/ed25519.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct DigestFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using DigestPtr = std::unique_ptr<EVP_MD_CTX, DigestFree>;

std::string openssl_error(const char* what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return std::string(what) + ": " + text;
}

KeyPtr private_key(const common::crypto::PrivateKey& seed) {
  return KeyPtr(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

}  // namespace

namespace common::crypto {

std::expected<KeyPair, common::Error> generate_key_pair() {
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                  EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
    return std::unexpected(common::Error::failed(openssl_error("Ed25519 key generation failed")));
  KeyPtr key(raw);
  KeyPair pair;
  size_t private_size = pair.private_key.size();
  size_t public_size = pair.public_key.size();
  if (EVP_PKEY_get_raw_private_key(key.get(), pair.private_key.data(), &private_size) != 1 ||
      EVP_PKEY_get_raw_public_key(key.get(), pair.public_key.data(), &public_size) != 1 ||
      private_size != pair.private_key.size() || public_size != pair.public_key.size())
    return std::unexpected(common::Error::failed(openssl_error("Ed25519 key export failed")));
  return pair;
}

std::expected<PublicKey, common::Error> public_key_of(const PrivateKey& seed) {
  KeyPtr key = private_key(seed);
  PublicKey out{};
  size_t size = out.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), out.data(), &size) != 1 || size != out.size())
    return std::unexpected(common::Error::failed(openssl_error("Ed25519 public key derivation failed")));
  return out;
}

std::expected<Signature, common::Error> sign(const PrivateKey& seed, std::string_view message) {
  KeyPtr key = private_key(seed);
  DigestPtr ctx(EVP_MD_CTX_new());
  Signature out{};
  size_t size = out.size();
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), out.data(), &size, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1 ||
      size != out.size())
    return std::unexpected(common::Error::failed(openssl_error("Ed25519 signing failed")));
  return out;
}

bool verify(const PublicKey& public_key, std::string_view message, const Signature& signature) {
  KeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  DigestPtr ctx(EVP_MD_CTX_new());
  bool ok = key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  ERR_clear_error();
  return ok;
}

bool verify_base64(std::string_view public_key_base64, std::string_view message, std::string_view signature_base64) {
  auto key_bytes = common::crypto::base64_decode(public_key_base64);
  auto signature_bytes = common::crypto::base64_decode(signature_base64);
  PublicKey key{};
  Signature signature{};
  if (!key_bytes || !signature_bytes || key_bytes->size() != key.size() || signature_bytes->size() != signature.size())
    return false;
  std::copy(key_bytes->begin(), key_bytes->end(), key.begin());
  std::copy(signature_bytes->begin(), signature_bytes->end(), signature.begin());
  return verify(key, message, signature);
}

}  // namespace common::crypto

namespace common::crypto {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value_of(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    size_t left = bytes.size() - i;
    uint32_t block = static_cast<unsigned char>(bytes[i]) << 16;
    if (left > 1) block |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (left > 2) block |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(block >> 18) & 63];
    out += kAlphabet[(block >> 12) & 63];
    out += left > 1 ? kAlphabet[(block >> 6) & 63] : '=';
    out += left > 2 ? kAlphabet[block & 63] : '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    size_t padding = 0;
    if (last && text[i + 3] == '=') padding = text[i + 2] == '=' ? 2 : 1;
    uint32_t block = 0;
    for (size_t k = 0; k < 4; ++k) {
      int v = k >= 4 - padding ? 0 : value_of(text[i + k]);
      if (v < 0) return std::nullopt;
      block = block << 6 | static_cast<uint32_t>(v);
    }
    // Bits below the last whole byte must be zero, so each text has one decoding.
    if ((padding == 1 && (block & 0xff) != 0) || (padding == 2 && (block & 0xffff) != 0)) return std::nullopt;
    out += static_cast<char>(block >> 16);
    if (padding < 2) out += static_cast<char>((block >> 8) & 0xff);
    if (padding < 1) out += static_cast<char>(block & 0xff);
  }
  return out;
}

}  // namespace common::crypto
