#include "state/credential_store.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "common/crypto/uuid.hpp"
#include "testing/private_keyring.hpp"

namespace {

using testing_support::PrivateKeyring;

class CredentialStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& keyring = PrivateKeyring::instance();
    ASSERT_TRUE(keyring.start_keyring()) << keyring.error();
  }
  // A fresh scope per test, so tests never see each other's items.
  std::string scope_ = "/tmp/credential-test-" + common::crypto::uuid_v4();
};

bool tree_contains(const std::filesystem::path& root, const std::string& needle) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.find(needle) != std::string::npos) return true;
  }
  return false;
}

TEST_F(CredentialStoreTest, KeepsReplacesAndForgetsValues) {
  auto store = state::secret_service(scope_);
  auto missing = store->lookup("providerApiKey");
  ASSERT_TRUE(missing.has_value()) << missing.error();
  EXPECT_FALSE(missing->has_value());

  ASSERT_TRUE(store->store("providerApiKey", "sk-first").has_value());
  ASSERT_TRUE(store->store("providerApiKey", "sk-second").has_value());
  ASSERT_TRUE(store->store("channel:abc:accessToken", "tok-1").has_value());
  auto got = store->lookup("providerApiKey");
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->value_or(""), "sk-second");
  EXPECT_EQ(store->lookup("channel:abc:accessToken")->value_or(""), "tok-1");

  ASSERT_TRUE(store->remove("providerApiKey").has_value());
  EXPECT_FALSE(store->lookup("providerApiKey")->has_value());
  EXPECT_TRUE(store->remove("providerApiKey").has_value()) << "removing a missing item is no error";
  EXPECT_EQ(store->lookup("channel:abc:accessToken")->value_or(""), "tok-1");
}

TEST_F(CredentialStoreTest, ScopesKeepDataFoldersApart) {
  auto first = state::secret_service(scope_ + "/a");
  auto second = state::secret_service(scope_ + "/b");
  ASSERT_TRUE(first->store("providerApiKey", "key-a").has_value());
  EXPECT_FALSE(second->lookup("providerApiKey")->has_value());
  ASSERT_TRUE(second->store("providerApiKey", "key-b").has_value());
  EXPECT_EQ(first->lookup("providerApiKey")->value_or(""), "key-a");
  EXPECT_EQ(second->lookup("providerApiKey")->value_or(""), "key-b");
}

TEST_F(CredentialStoreTest, ValuesOutliveTheDaemonAndAreNotOnDiskInClearText) {
  auto& keyring = PrivateKeyring::instance();
  const std::string secret = "sk-outlives-" + common::crypto::uuid_v4();
  ASSERT_TRUE(state::secret_service(scope_)->store("providerApiKey", secret).has_value());
  keyring.stop_keyring();
  ASSERT_TRUE(keyring.start_keyring()) << keyring.error();
  auto got = state::secret_service(scope_)->lookup("providerApiKey");
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->value_or(""), secret);
  EXPECT_FALSE(tree_contains(keyring.home(), secret));
}

TEST_F(CredentialStoreTest, MissingServiceRefusesWithAMessageAndRecovers) {
  auto& keyring = PrivateKeyring::instance();
  auto store = state::secret_service(scope_);
  ASSERT_TRUE(store->store("providerApiKey", "kept").has_value());
  keyring.stop_keyring();
  auto refused = store->store("providerApiKey", "new-value");
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(refused.error().message().empty());
  EXPECT_FALSE(store->lookup("providerApiKey").has_value());
  EXPECT_FALSE(store->remove("providerApiKey").has_value());

  ASSERT_TRUE(keyring.start_keyring()) << keyring.error();
  EXPECT_EQ(store->lookup("providerApiKey")->value_or(""), "kept");
}

}  // namespace
