#include "common/crypto/ed25519.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string bytes_of(const auto& array) { return std::string(array.begin(), array.end()); }

std::string from_hex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// RFC 8032 section 7.1, test 2: a one-byte message.
TEST(Ed25519, MatchesTheRfcVectorAndRefusesAnyChange) {
  common::crypto::PrivateKey seed{};
  std::string seed_bytes = from_hex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
  std::copy(seed_bytes.begin(), seed_bytes.end(), seed.begin());
  auto public_key = common::crypto::public_key_of(seed);
  ASSERT_TRUE(public_key.has_value()) << public_key.error();
  EXPECT_EQ(bytes_of(*public_key), from_hex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"));
  std::string message = from_hex("72");
  auto signature = common::crypto::sign(seed, message);
  ASSERT_TRUE(signature.has_value()) << signature.error();
  EXPECT_EQ(bytes_of(*signature), from_hex("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
                                           "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"));
  EXPECT_TRUE(common::crypto::verify(*public_key, message, *signature));

  auto flipped = *signature;
  flipped[10] ^= 1;
  EXPECT_FALSE(common::crypto::verify(*public_key, message, flipped));
  EXPECT_FALSE(common::crypto::verify(*public_key, "r ", *signature));
  auto other = common::crypto::generate_key_pair();
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(common::crypto::verify(other->public_key, message, *signature));
}

TEST(Ed25519, GeneratedKeysSignAndVerifyThroughBase64) {
  auto pair = common::crypto::generate_key_pair();
  ASSERT_TRUE(pair.has_value()) << pair.error();
  auto derived = common::crypto::public_key_of(pair->private_key);
  ASSERT_TRUE(derived.has_value());
  EXPECT_EQ(*derived, pair->public_key);
  std::string body = "{\"a\":1}\n";
  auto signature = common::crypto::sign(pair->private_key, body);
  ASSERT_TRUE(signature.has_value());
  std::string key_text = common::crypto::base64_encode(bytes_of(pair->public_key));
  std::string signature_text = common::crypto::base64_encode(bytes_of(*signature));
  EXPECT_TRUE(common::crypto::verify_base64(key_text, body, signature_text));
  EXPECT_FALSE(common::crypto::verify_base64(key_text, body + " ", signature_text));
  EXPECT_FALSE(common::crypto::verify_base64(key_text.substr(4), body, signature_text));
  EXPECT_FALSE(common::crypto::verify_base64(key_text, body, "not base64"));
}

TEST(Base64, RoundTripsAndRefusesNonCanonicalText) {
  struct Case {
    std::string bytes, text;
  };
  for (const Case& c :
       {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"}, Case{"foob", "Zm9vYg=="},
        Case{"fooba", "Zm9vYmE="}, Case{"foobar", "Zm9vYmFy"}, Case{std::string("\0\xff\xfe", 3), "AP/+"}}) {
    EXPECT_EQ(common::crypto::base64_encode(c.bytes), c.text);
    EXPECT_EQ(common::crypto::base64_decode(c.text), c.bytes) << c.text;
  }
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zh==", "Zm9=", "Zm9v\n", "Zm-v", "=Zm9", "Zg==Zg=="})
    EXPECT_EQ(common::crypto::base64_decode(bad), std::nullopt) << bad;
}

}  // namespace
