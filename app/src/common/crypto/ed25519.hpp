#pragma once
// Ed25519 signatures and the Base64 text they travel in (OpenSSL 3). Signed runtime
// manifests, the telemetry install key and update packages all sign and check through here,
// so every signature in the program is made and verified one way.
//
//   auto pair = common::crypto::generate_key_pair();                      // a fresh key (tests, install keys)
//   auto sig = common::crypto::sign(pair->private_key, body);    // 64 bytes over the exact body
//   bool ok = common::crypto::verify(pair->public_key, body, *sig);
//
// Keys are the raw 32-byte forms of RFC 8032 (the private key is the seed). A key or
// signature of the wrong length never verifies; verify() never throws.
#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace common::crypto {

using PublicKey = std::array<unsigned char, 32>;
using PrivateKey = std::array<unsigned char, 32>;
using Signature = std::array<unsigned char, 64>;

struct KeyPair {
  PublicKey public_key{};
  PrivateKey private_key{};
};

// A new key pair from the system's random source; the error (failed) names what failed.
std::expected<KeyPair, common::Error> generate_key_pair();
// The public key that belongs to `private_key`.
std::expected<PublicKey, common::Error> public_key_of(const PrivateKey& private_key);
// The signature of `message` (the exact bytes) under `private_key`.
std::expected<Signature, common::Error> sign(const PrivateKey& private_key, std::string_view message);
// True when `signature` is `public_key`'s signature of exactly `message`.
bool verify(const PublicKey& public_key, std::string_view message, const Signature& signature);
// verify() for a signature and key given as Base64 text (standard alphabet, padded); false
// when either does not decode to the right length.
bool verify_base64(std::string_view public_key_base64, std::string_view message, std::string_view signature_base64);

}  // namespace common::crypto

namespace common::crypto {

// Standard alphabet with padding (RFC 4648 section 4), no line breaks.
std::string base64_encode(std::string_view bytes);
// The bytes of standard padded Base64 text; nothing for any other text (a wrong character,
// a wrong length, misplaced padding, line breaks).
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace common::crypto
