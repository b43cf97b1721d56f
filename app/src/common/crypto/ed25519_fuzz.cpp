// Fuzz target: Base64 text and signature checks on arbitrary input (signatures and keys come
// from manifests and service answers). Properties: no crash; text that decodes encodes back
// to exactly itself (one decoding per text); no input verifies under a fixed key.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/crypto/ed25519.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto bytes = common::crypto::base64_decode(text))
    FUZZ_CHECK(common::crypto::base64_encode(*bytes) == text, std::string(text));

  // The first line as a Base64 signature of the rest under the all-zero seed's public key:
  // forging one is out of reach, so nothing may verify.
  static const common::crypto::PublicKey key = *common::crypto::public_key_of(common::crypto::PrivateKey{});
  size_t newline = text.find('\n');
  if (newline != std::string_view::npos) {
    FUZZ_CHECK(!common::crypto::verify_base64(common::crypto::base64_encode(std::string(key.begin(), key.end())),
                                              text.substr(newline + 1), text.substr(0, newline)),
               std::string(text));
  }
  return 0;
}
